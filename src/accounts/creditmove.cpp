// The record of a move of credits in progress, and the settling of a move
// that an ended process left half written.
#include "accounts/creditmove.h"

#include "accounts/lockfile.h"
#include "accounts/state.h"
#include "accounts/userfile.h"
#include "base/fileio.h"
#include "base/log.h"
#include "base/privsec.h"
#include "base/state.h"
#include "base/strutil.h"
#include "base/unique_fd.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

static constexpr char MOVE_MAGIC[8] = "QVMOVE1";

static void move_path(char* out, size_t size, long pid)
{
    qv_sprintf(out, size, "%s/logs/creditmove.%ld", datapath, pid);
}

int credit_move_part_of(credit_move_part* part, const char* name, int section, int64_t before, int64_t after)
{
    char lock[4096];
    qv_sprintf(lock, sizeof(lock), "%s/users/%s.lock", datapath, name);
    dev_t dev;
    ino_t ino;
    if (!held_lock_identity(lock, &dev, &ino))
        return 1;
    *part = credit_move_part{};
    bounded_copy(part->name, name, sizeof(part->name));
    part->section = section;
    part->before = before;
    part->after = after;
    part->lock_dev = dev;
    part->lock_ino = ino;
    return 0;
}

int begin_credit_move(const credit_move_record& record)
{
    credit_move_record r = record;
    memcpy(r.magic, MOVE_MAGIC, sizeof(r.magic));
    char path[4096];
    move_path(path, sizeof(path), getpid());
    priv_section root;
    unique_fd fd(open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    int bad = !fd || write_full(fd.get(), &r, sizeof(r)) != 0;
    bad |= fd && close(fd.release()) != 0;
    if (bad) {
        errorlog("Could not record a move of credits in %s: %s", path, strerror(errno));
        (void) unlink(path);
        return 1;
    }
    return 0;
}

void end_credit_move()
{
    char path[4096];
    move_path(path, sizeof(path), getpid());
    priv_section root;
    (void) unlink(path);
}

// Brings the user's credits to the part's after, when they still stand at
// its before: the lock has been the ended mover's, and is now this
// process's, so nobody else has written the file in between.
static void settle_part(const credit_move_part& p, long pid)
{
    userfile saved;
    init_user(&saved);
    copy_user(&saved, &ug);
    if (load_userfile(p.name) == 0 && p.section >= 0 && p.section < MAX_SECTIONS) {
        int64_t& credits = ug.sections[p.section].credits;
        if (credits == p.before && p.before != p.after) {
            credits = p.after;
            if (write_user(&ug) == 0)
                errorlog("Finished a move of credits that process %ld left: %s from %lldK to %lldK", pid, p.name,
                         static_cast<long long>(p.before), static_cast<long long>(p.after));
        } else if (credits != p.after) {
            errorlog("A move of credits that process %ld left does not fit the credits of %s: left alone", pid,
                     p.name);
        }
    }
    copy_user(&ug, &saved);
    clear_user_struct(&saved);
}

void settle_credit_move(const char* name, long pid, dev_t dev, ino_t ino)
{
    char path[4096];
    move_path(path, sizeof(path), pid);
    unique_fd fd;
    {
        priv_section root;
        fd.reset(open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!fd)
        return;
    credit_move_record r;
    ssize_t got = read_full(fd.get(), &r, sizeof(r));
    if (got != static_cast<ssize_t>(sizeof(r)) || memcmp(r.magic, MOVE_MAGIC, sizeof(r.magic)) != 0) {
        // Cut short while it was written: before any write of the move.
        priv_section root;
        (void) unlink(path);
        return;
    }
    int open_parts = 0;
    for (int i = 0; i < CREDIT_MOVE_PARTS; ++i) {
        credit_move_part& p = r.parts[i];
        if (!p.name[0] || p.section < 0)
            continue;
        if (strncmp(p.name, name, sizeof(p.name)) == 0 && p.lock_dev == dev && p.lock_ino == ino) {
            settle_part(p, pid);
            p.section = -1;
            off_t at = static_cast<off_t>(offsetof(credit_move_record, parts) + i * sizeof(credit_move_part) +
                                          offsetof(credit_move_part, section));
            if (write_record_at(fd.get(), &p.section, sizeof(p.section), at) == 0)
                continue;
        }
        ++open_parts;
    }
    if (open_parts == 0) {
        priv_section root;
        (void) unlink(path);
    }
}
