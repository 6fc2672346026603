// Turns at the site's shared files: the dupe file, the log files and the
// other files that many daemons append to or rewrite.
//
// The daemons take turns among themselves through locks on one file that
// only root can open, "<datapath>/logs/writers.lock": no local account can
// hold such a lock, so no daemon ever waits on one. The locks the files
// themselves carry for outside tools (a record lock on the dupe file and the
// log files, a flock on a mailbox) are still taken, but they can be held by
// any account that can open the file, so they are waited for only while the
// holder is one that may write the file (see lock_record_or_pass), or only
// tried (flock).
#pragma once

#include <cstdint>
#include <sys/types.h>

// The turn at one file, named by its path as this process names it, held
// for the object's lifetime. Inside a privileged section, or as root before
// login: the lock file is root's. A turn that cannot be had (the lock file
// cannot be opened) lets the caller go on without: the writes are still
// appends of whole lines and records. Never a local of a function that a
// long jump can cross (see STYLE.md).
class file_turn {
public:
    explicit file_turn(const char* path);
    // The turn waited for at most limit_ms: 0 only tries it, -1 waits as
    // long as it takes. Past the limit it is not held. The wait sleeps
    // until the holder lets go (or ends); signals that arrive meanwhile do
    // not end it.
    file_turn(const char* path, int limit_ms);
    ~file_turn();
    file_turn(const file_turn&) = delete;
    file_turn& operator=(const file_turn&) = delete;

    bool held() const { return slot != NO_SLOT; }
    // No turns can be had here at all (the lock file cannot be opened):
    // whoever waits for what the turn guards must look for itself.
    bool unreachable() const { return !reached; }

private:
    static constexpr uint64_t NO_SLOT = ~uint64_t{0};
    uint64_t slot = NO_SLOT;
    bool reached = false;
};

// Before the change of root the lock file is reached from the site root,
// opened by the caller and resolved as inside it, under that data path; the
// descriptor of the lock file, once open, serves after the change of root too.
void turns_before_root(int root_fd, const char* datapath);

// The whole-file write record lock of an open file, as outside tools that
// follow the files' convention take it. It is waited for while its holder
// holds a write lock, which only those who may write the file can take,
// and only while the file is root's and nobody else may write it, for at most
// limit_ms (-1: as long as it takes); a read lock, which any account that
// can read the file can take, is never waited for. 0 with the lock held; 1
// going on without it; -1 with errno on another failure.
int lock_record_or_pass(int fd, int limit_ms = -1);
// Releases the record lock; closing the descriptor releases it too.
void unlock_record(int fd);
