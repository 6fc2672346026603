// The record of a change of user files in progress, and the settling of a
// change that an ended process left half written.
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
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr char MOVE_MAGIC[8] = "QVMOVE2";
constexpr char MOVE_BASE[] = "creditmove";

// The record of an earlier build: the magic and two GIVE parts of 64
// bytes, laid out as the first 64 bytes of today's part. A site upgraded
// while such a GIVE was cut short still has it finished.
constexpr char OLD_MAGIC[8] = "QVMOVE1";
constexpr size_t OLD_PART = 64;
constexpr uint32_t OLD_PARTS = 2;

// Registered once at start by the layers that own the kinds' other records.
credit_move_settler settlers[CREDIT_MOVE_KINDS];

void move_path(char* out, size_t size, long pid)
{
    qv_sprintf(out, size, "%s/logs/%s.%ld", datapath, MOVE_BASE, pid);
}

// A record as read: where its parts lie in the file, for marking them.
struct move_record {
    unique_fd fd;
    credit_move_head head;
    std::vector<credit_move_part> parts;
    size_t parts_at = sizeof(credit_move_head);
    size_t stride = sizeof(credit_move_part);
};

int read_parts(move_record* r)
{
    r->parts.assign(r->head.parts, credit_move_part{});
    for (uint32_t i = 0; i < r->head.parts; ++i) {
        if (read_record_at(r->fd.get(), &r->parts[i], r->stride, static_cast<off_t>(r->parts_at + i * r->stride)) !=
            1)
            return 1;
    }
    return 0;
}

// The record of a process, read whole. 0, or 1 when there is none; a record
// cut short while it was written (before any write of its change) is
// removed.
int read_move(long pid, move_record* r)
{
    char path[4096];
    move_path(path, sizeof(path), pid);
    {
        priv_section root;
        r->fd.reset(open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    }
    // Records are root's alone. Another account that may write in the logs
    // folder could plant one, to have a change made in its name or to hold
    // the flock its settlers wait for: such a file is no record.
    struct stat st;
    if (r->fd && (fstat(r->fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 077) != 0))
        r->fd.reset();
    if (!r->fd)
        return 1;
    int whole = 0;
    credit_move_head& h = r->head;
    memset(&h, 0, sizeof(h));
    if (read_full(r->fd.get(), h.magic, sizeof(h.magic)) == static_cast<ssize_t>(sizeof(h.magic))) {
        if (memcmp(h.magic, OLD_MAGIC, sizeof(h.magic)) == 0) {
            h.kind = CREDIT_MOVE_GIVE;
            h.parts = OLD_PARTS;
            r->parts_at = sizeof(h.magic);
            r->stride = OLD_PART;
            whole = read_parts(r) == 0;
            // A siteop's GIVE left its second part unnamed: nothing to settle.
            for (credit_move_part& p : r->parts) {
                if (!p.name[0])
                    p.section = -1;
            }
        } else if (memcmp(h.magic, MOVE_MAGIC, sizeof(h.magic)) == 0 &&
                   read_record_at(r->fd.get(), &h, sizeof(h), 0) == 1 && h.kind >= 0 && h.kind < CREDIT_MOVE_KINDS &&
                   h.parts <= CREDIT_MOVE_MAX_PARTS) {
            h.note[sizeof(h.note) - 1] = '\0';
            whole = read_parts(r) == 0;
        }
    }
    if (!whole) {
        priv_section root;
        (void) unlink(path);
        r->fd.reset();
        return 1;
    }
    return 0;
}

// Settles one part with the user's lock held: the lock has been the ended
// process's, and is now this process's, so nobody else has written the
// file in between and it is as that process left it. 0, or 1 when the kind
// has no settler here, and the part is left to one that has.
int settle_part(const credit_move_head& head, const credit_move_part& p, long pid)
{
    if (head.kind != CREDIT_MOVE_GIVE && !settlers[head.kind])
        return 1;
    userfile saved;
    init_user(&saved);
    copy_user(&saved, &ug);
    if (load_userfile(p.name) == 0 && p.section >= 0 && p.section < MAX_SECTIONS) {
        if (head.kind != CREDIT_MOVE_GIVE) {
            if (settlers[head.kind](head, &p, pid) && write_user(&ug) != 0)
                errorlog("Could not write the user file of %.24s to settle what process %ld left", p.name, pid);
        } else if (int64_t& credits = ug.sections[p.section].credits; credits == p.before && p.before != p.after) {
            credits = p.after;
            if (write_user(&ug) == 0)
                errorlog("Finished a move of credits that process %ld left: %.24s from %lldK to %lldK", pid, p.name,
                         static_cast<long long>(p.before), static_cast<long long>(p.after));
        } else if (credits != p.after) {
            errorlog("A move of credits that process %ld left does not fit the credits of %.24s: left alone", pid,
                     p.name);
        }
    }
    copy_user(&ug, &saved);
    clear_user_struct(&saved);
    return 0;
}

// Marks part i settled in the record; 0 done.
int mark_settled(const move_record& r, size_t i)
{
    int32_t settled = -1;
    auto at = static_cast<off_t>(r.parts_at + i * r.stride + offsetof(credit_move_part, section));
    return write_record_at(r.fd.get(), &settled, sizeof(settled), at);
}

// 1 when the sysop log holds the line as process pid wrote it.
int sysop_log_holds(long pid, const char* line)
{
    char wanted[sizeof(credit_move_head::note) + 32];
    int len = snprintf(wanted, sizeof(wanted), "[%-8u] %s\n", static_cast<unsigned>(pid), line);
    if (len <= 0 || static_cast<size_t>(len) >= sizeof(wanted))
        return 0;
    char path[4096];
    qv_sprintf(path, sizeof(path), "%s/logs/sysop.log", datapath);
    unique_fd fd;
    {
        priv_section root;
        fd.reset(open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!fd)
        return 0;
    // Read in pieces that overlap by the line's length, so that a line cut
    // by a piece's end is met whole in the next.
    std::string window;
    char buf[65536];
    ssize_t n;
    while ((n = read_full(fd.get(), buf, sizeof(buf))) > 0) {
        window.append(buf, static_cast<size_t>(n));
        if (window.find(wanted) != std::string::npos)
            return 1;
        if (window.size() > static_cast<size_t>(len))
            window.erase(0, window.size() - static_cast<size_t>(len));
    }
    return 0;
}

// Removes the record once every part is settled; a GIVE's line goes to the
// sysop log then, as the move it stands for is done: unless the ended
// process was appending it when it was killed and it is there already.
void end_if_settled(const move_record& r, long pid)
{
    for (const credit_move_part& p : r.parts) {
        if (p.section >= 0)
            return;
    }
    const credit_move_head& h = r.head;
    if (h.kind == CREDIT_MOVE_GIVE && h.note[0] &&
        (h.stage != CREDIT_MOVE_GIVE_LOGGING || !sysop_log_holds(pid, h.note)))
        sysoplog("%s", h.note);
    char path[4096];
    move_path(path, sizeof(path), pid);
    priv_section root;
    (void) unlink(path);
}

} // namespace

void set_credit_move_settler(credit_move_kind kind, credit_move_settler settler)
{
    settlers[kind] = settler;
}

int credit_move_part_of(credit_move_part* part, const char* name, int section, int64_t before, int64_t after)
{
    char lock[4096];
    qv_sprintf(lock, sizeof(lock), "%s/users/%s.lock", datapath, name);
    dev_t dev;
    ino_t ino;
    if (!held_lock_identity(lock, &dev, &ino))
        return 1;
    memset(part, 0, sizeof(*part));
    bounded_copy(part->name, name, sizeof(part->name));
    part->section = section;
    part->before = before;
    part->after = after;
    part->lock_dev = dev;
    part->lock_ino = ino;
    return 0;
}

int begin_credit_move(const credit_move_head& head, const credit_move_part* parts)
{
    credit_move_head h = head;
    memcpy(h.magic, MOVE_MAGIC, sizeof(h.magic));
    char path[4096];
    move_path(path, sizeof(path), getpid());
    priv_section root;
    // Made anew, never opened where it stands: a file of this name is an
    // ended process's of this id, or one another account planted and may
    // hold open.
    unique_fd fd(open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd && errno == EEXIST && unlink(path) == 0)
        fd.reset(open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    int bad = !fd || h.parts > CREDIT_MOVE_MAX_PARTS || write_full(fd.get(), &h, sizeof(h)) != 0 ||
              (h.parts && write_full(fd.get(), parts, h.parts * sizeof(credit_move_part)) != 0);
    bad |= fd && close(fd.release()) != 0;
    if (bad) {
        errorlog("Could not record a change of user files in %s: %s", path, strerror(errno));
        (void) unlink(path);
        return 1;
    }
    return 0;
}

int rewrite_credit_move(const credit_move_head& head, const credit_move_part* parts)
{
    std::string record(sizeof(head) + head.parts * sizeof(credit_move_part), '\0');
    memcpy(record.data(), &head, sizeof(head));
    memcpy(record.data(), MOVE_MAGIC, sizeof(MOVE_MAGIC));
    if (head.parts)
        memcpy(record.data() + sizeof(head), parts, head.parts * sizeof(credit_move_part));
    char path[4096];
    move_path(path, sizeof(path), getpid());
    priv_section root(priv_section::WHEN_NEEDED);
    unique_fd fd(open(path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd || write_record_at(fd.get(), record.data(), record.size(), 0) != 0) {
        errorlog("Could not record a change of user files in %s: %s", path, strerror(errno));
        return 1;
    }
    return 0;
}

int credit_move_stage(int32_t stage)
{
    char path[4096];
    move_path(path, sizeof(path), getpid());
    priv_section root;
    unique_fd fd(open(path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    return fd ? write_record_at(fd.get(), &stage, sizeof(stage), offsetof(credit_move_head, stage)) : -1;
}

int credit_move_note_write(long pid, size_t offset, const void* data, size_t len)
{
    if (offset > sizeof(credit_move_head::note) || len > sizeof(credit_move_head::note) - offset)
        return -1;
    char path[4096];
    move_path(path, sizeof(path), pid);
    // A journal of writes made as root may note its steps from inside
    // their section.
    priv_section root(priv_section::WHEN_NEEDED);
    unique_fd fd(open(path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    return fd ? write_record_at(fd.get(), data, len, static_cast<off_t>(offsetof(credit_move_head, note) + offset))
              : -1;
}

void end_credit_move()
{
    char path[4096];
    move_path(path, sizeof(path), getpid());
    priv_section root;
    (void) unlink(path);
}

void end_credit_move_logged(const char* line)
{
    // A kill before the stage is written leaves the line to the settler; one
    // after it, to the settler unless the log holds it.
    (void) credit_move_stage(CREDIT_MOVE_GIVE_LOGGING);
    sysoplog("%s", line);
    end_credit_move();
}

void settle_credit_move(const char* name, long pid, dev_t dev, ino_t ino)
{
    move_record r;
    // A record without parts stands for no lock: it is settled where its
    // kind is touched (settle_credit_moves_left), never dropped here.
    if (read_move(pid, &r) != 0 || r.parts.empty())
        return;
    for (size_t i = 0; i < r.parts.size(); ++i) {
        credit_move_part& p = r.parts[i];
        if (p.section < 0 || strncmp(p.name, name, sizeof(p.name)) != 0 || p.lock_dev != dev || p.lock_ino != ino)
            continue;
        if (settle_part(r.head, p, pid) == 0 && mark_settled(r, i) == 0)
            p.section = -1;
    }
    end_if_settled(r, pid);
}

void settle_credit_moves_left(credit_move_kind kind, const char* note)
{
    char logs[4096];
    qv_sprintf(logs, sizeof(logs), "%s/logs", datapath);
    // Asked at every upload's dupe check: the folder is looked through only
    // when a record may have been made there since a look that found none.
    static folder_watch records;
    if (!records.needs_look(logs))
        return;
    std::vector<long> ended;
    {
        priv_section root;
        DIR* d = opendir(logs);
        if (!d) {
            records.looked(-1);
            return;
        }
        int found = 0;
        while (dirent* e = readdir(d)) {
            long pid;
            if (dead_temporary(e->d_name, MOVE_BASE, "", &pid))
                ended.push_back(pid);
            else if (temporary_id(e->d_name, MOVE_BASE, "") != 0)
                ++found;
        }
        closedir(d);
        records.looked(found + static_cast<int>(ended.size()));
    }
    for (long pid : ended) {
        move_record r;
        if (read_move(pid, &r) != 0 || r.head.kind != kind || (note && strcmp(r.head.note, note) != 0))
            continue;
        if (r.parts.empty()) {
            // Nobody's lock stands for it: settled here, by one of the
            // processes that may find it at once, while it is still there,
            // from the head as it stands then: a settler killed before this
            // one had the flock may have noted how far it got. The flock is
            // waited for: only root can open a record (read_move).
            struct stat st;
            if (settlers[kind] && flock(r.fd.get(), LOCK_EX) == 0 && fstat(r.fd.get(), &st) == 0 && st.st_nlink > 0 &&
                read_record_at(r.fd.get(), &r.head, sizeof(r.head), 0) == 1) {
                r.head.note[sizeof(r.head.note) - 1] = '\0';
                (void) settlers[kind](r.head, nullptr, pid);
                end_if_settled(r, pid);
            }
            continue;
        }
        std::vector<std::string> names;
        for (const credit_move_part& p : r.parts) {
            if (p.section >= 0)
                names.emplace_back(p.name, strnlen(p.name, sizeof(p.name)));
        }
        r.fd.reset();
        // Taking the lock settles the part while it is still the ended
        // process's; a part whose lock another process took first was
        // settled by that process.
        for (const std::string& name : names) {
            char lock[4096];
            qv_sprintf(lock, sizeof(lock), "%s/users/%s.lock", datapath, name.c_str());
            dev_t dev;
            ino_t ino;
            if (!held_lock_identity(lock, &dev, &ino) && lock_userfile(name.c_str()) == 0)
                unlock_userfile(name.c_str());
        }
    }
}
