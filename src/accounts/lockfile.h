// Lock files that name their holder by process id: the lock of a user or
// group file, "<datapath>/<folder>/<name>.lock", and the lock of the passwd
// or group database, "<path>.lock". Outside tools follow the same
// convention, so a lock is whichever file of that name exists, and it
// holds its taker's process id and nothing else (the databases' add a NUL).
//
// A lock is judged by the process it names, never by a flock: the lock
// files can be opened by any local account, and whatever such an account
// holds on them must not make anyone wait. A lock is taken by linking a
// file of this process's own, which already holds the id, to the name, so
// that nobody ever finds a lock without its id.
#pragma once

#include "base/privsec.h"

#include <optional>
#include <sys/types.h>

// --- The account files' locks ---
//
// A waiter waits while the process a lock names is alive, whether or not
// it is one of ours. The site's daemons also take turns at each lock
// (base/turns.h), held from before the lock file is made until after it is
// removed: a daemon that finds another at the turn sleeps until it lets go
// (or ends), and only one daemon at a time looks at the lock file. It breaks the lock at once when that process is gone,
// a lock that names no process once it is older than any creation takes,
// and a live holder's only once it is older than any hold lasts; each break
// is logged as " --> WARNING: Forcing unlock for <what><name>! <--- ".
// what is "" or "group ". All of them run outside a privileged section.

// 0 taken, 1 after five failed creations, or at once when the disk is full.
// Taking a lock this process holds already succeeds.
int take_pid_lock(const char* lock_path, const char* what, const char* name);
// As take_pid_lock, and on success the privileged section that took the
// lock is left open in raised (which must be empty), so that the work under
// the lock that needs root shares its raise: the caller keeps raised for as
// long as that work takes, which must not wait on anything, and declares it
// before whatever releases the lock at the end of its scope. Every wait for
// the lock is outside the section; a failed take leaves raised empty.
int take_pid_lock_raised(const char* lock_path, const char* what, const char* name,
                         std::optional<priv_section>& raised);
// As take_pid_lock, but the lock is let go again in the privileged section
// that took it, unless the take broke the lock of an ended process: then
// took_from_ended tells so, and the lock stays held until remove_pid_lock,
// for the caller to finish what that process left. A lock this process
// held already stays held.
int probe_pid_lock(const char* lock_path, const char* what, const char* name);
// Returns once the lock is free, or this process's.
void wait_for_pid_lock(const char* lock_path, const char* what, const char* name);
// Removes the lock file when this process holds it; another's stays.
void remove_pid_lock(const char* lock_path);
// As remove_pid_lock, inside a privileged section. 1 when a file was removed.
int release_pid_lock(const char* lock_path);
// 1 with the identity of the lock file when this process holds the lock.
int held_lock_identity(const char* lock_path, dev_t* dev, ino_t* ino);
// 1, once, after a take of the lock that broke the lock of an ended
// process: that process's id and the identity of its lock file.
int took_from_ended(const char* lock_path, long* pid, dev_t* dev, ino_t* ino);
// Which of this process's takes of the lock it is in, 0 when it holds none:
// one hold of a name is told from the next.
unsigned long pid_lock_hold(const char* lock_path);

// --- The databases' locks ---

// One attempt, as effective id 0, without waiting: the temporary file
// "<db_path>.<pid>" (mode 0600) is linked to "<db_path>.lock". 1 taken;
// 0 with errno EEXIST while a live process holds the lock, EINVAL when the
// lock names no process, else the cause. A lock whose process is gone is
// broken first; nothing is logged. The caller tells a lock this process
// holds already.
int take_database_lock(const char* db_path);
// Removes "<db_path>.lock" when this process holds it. 1 when removed.
int release_database_lock(const char* db_path);
