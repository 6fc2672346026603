// The record of a change of user files in progress, and the settling of a
// change that an ended process left half written.
#include "accounts/creditmove.h"

#include "accounts/lockfile.h"
#include "accounts/state.h"
#include "accounts/userfile.h"
#include "base/fileio.h"
#include "base/log.h"
#include "base/privsec.h"
#include "base/self.h"
#include "base/state.h"
#include "base/strutil.h"
#include "base/unique_fd.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <initializer_list>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr char MOVE_MAGIC[8] = "QVMOVE2";
constexpr char MOVE_BASE[] = "creditmove";
// A process's upload record ("upload.<pid>"), and the magic it bears
// between uploads, when it stands for nothing.
constexpr char UPLOAD_BASE[] = "upload";
constexpr char IDLE_MAGIC[8] = "QVIDLE";

// The record of an earlier build: the magic and two GIVE parts of 64
// bytes, laid out as the first 64 bytes of today's part. A site upgraded
// while such a GIVE was cut short still has it finished.
constexpr char OLD_MAGIC[8] = "QVMOVE1";
constexpr size_t OLD_PART = 64;
constexpr uint32_t OLD_PARTS = 2;

// Registered once at start by the layers that own the kinds' other records.
credit_move_settler settlers[CREDIT_MOVE_KINDS];

void move_path(char* out, size_t size, const char* base, long pid)
{
    qv_sprintf(out, size, "%s/logs/%s.%ld", datapath, base, pid);
}

// This process's upload record, kept open from the first upload it
// records to the process's end (pid: the process that made it; a child
// made by fork() leaves it alone).
struct kept_record {
    unique_fd fd;
    long pid = 0;
    int idle = 1;
};
kept_record upload_record;

int upload_record_open()
{
    return upload_record.fd && upload_record.pid == own_pid();
}

// This process's change record while it stands (begin_credit_move to
// end_credit_move): by the identity of the file it made.
struct made_record {
    long pid = 0;
    dev_t dev = 0;
    ino_t ino = 0;
};
made_record own_move;

// 1 when st is the record of base that this process made. Another file
// named with this process's id was there before it made any: an ended
// process of the same id left it.
int made_here(const char* base, const struct stat& st)
{
    if (strcmp(base, UPLOAD_BASE) == 0) {
        struct stat own;
        return upload_record_open() && fstat(upload_record.fd.get(), &own) == 0 && own.st_dev == st.st_dev &&
               own.st_ino == st.st_ino;
    }
    return own_move.pid == own_pid() && own_move.dev == st.st_dev && own_move.ino == st.st_ino;
}

// The record whose change a settler is finishing, open: the settler's
// notes go to it, whatever its name.
struct settling_record {
    long pid = 0;
    int fd = -1;
};
settling_record settling;

// Marks the record of process pid, open as fd, as the one being settled
// while it lives.
class settling_scope {
public:
    settling_scope(long pid, int fd) : saved_(settling) { settling = {pid, fd}; }
    ~settling_scope() { settling = saved_; }
    settling_scope(const settling_scope&) = delete;
    settling_scope& operator=(const settling_scope&) = delete;

private:
    settling_record saved_;
};

// A record as read: where its parts lie in the file, for marking them.
struct move_record {
    unique_fd fd;
    const char* base = MOVE_BASE;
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
// cut short while it was written (before any write of its change), and an
// upload record whose last upload was over, are removed.
int read_move(const char* base, long pid, move_record* r)
{
    r->base = base;
    char path[4096];
    move_path(path, sizeof(path), base, pid);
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
        if (memcmp(h.magic, IDLE_MAGIC, sizeof(h.magic)) == 0) {
            // Its last upload was over: removed as a torn record is.
        } else if (memcmp(h.magic, OLD_MAGIC, sizeof(h.magic)) == 0) {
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
int settle_part(const move_record& r, const credit_move_part& p, long pid)
{
    const credit_move_head& head = r.head;
    if (head.kind != CREDIT_MOVE_GIVE && !settlers[head.kind])
        return 1;
    userfile saved;
    init_user(&saved);
    copy_user(&saved, &ug);
    if (load_userfile(p.name) == 0 && p.section >= 0 && p.section < MAX_SECTIONS) {
        if (head.kind != CREDIT_MOVE_GIVE) {
            settling_scope scope(pid, r.fd.get());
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
    move_path(path, sizeof(path), r.base, pid);
    priv_section root;
    (void) unlink(path);
}

// Settles what the ended process pid left in its record of base, when it
// is of the kind (any: any kind) and bears the note (nullptr: any).
constexpr int ANY_KIND = -1;
void settle_left_record(const char* base, long pid, int kind, const char* note)
{
    move_record r;
    if (read_move(base, pid, &r) != 0 || (kind != ANY_KIND && r.head.kind != kind) ||
        (note && strcmp(r.head.note, note) != 0))
        return;
    if (r.parts.empty()) {
        // Nobody's lock stands for it: settled here, by one of the
        // processes that may find it at once, while it is still there,
        // from the head as it stands then: a settler killed before this
        // one had the flock may have noted how far it got. The flock is
        // waited for: only root can open a record (read_move).
        credit_move_kind k = r.head.kind;
        struct stat st;
        if (settlers[k] && flock(r.fd.get(), LOCK_EX) == 0 && fstat(r.fd.get(), &st) == 0 && st.st_nlink > 0 &&
            read_record_at(r.fd.get(), &r.head, sizeof(r.head), 0) == 1 && r.head.kind == k) {
            r.head.note[sizeof(r.head.note) - 1] = '\0';
            settling_scope scope(pid, r.fd.get());
            (void) settlers[k](r.head, nullptr, pid);
            end_if_settled(r, pid);
        }
        return;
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

// 1 when a record of base named with this process's id stands that this
// process did not make.
int left_by_earlier(const char* base)
{
    char path[4096];
    move_path(path, sizeof(path), base, own_pid());
    struct stat st;
    priv_section root(priv_section::WHEN_NEEDED);
    return lstat(path, &st) == 0 && !made_here(base, st);
}

// Settles what every ended process left of the kind in the records named
// "<base>.<pid>" in the logs folder (see settle_credit_moves_left).
void settle_left_in(const char* base, folder_watch* watch, credit_move_kind kind, const char* note)
{
    char logs[4096];
    qv_sprintf(logs, sizeof(logs), "%s/logs", datapath);
    if (!watch->needs_look(logs))
        return;
    std::vector<long> ended;
    {
        priv_section root;
        DIR* d = opendir(logs);
        if (!d) {
            watch->looked(-1);
            return;
        }
        // This process's own records stand while it runs: they need no
        // look again. One of its id that it did not make is an ended
        // process's, as any other.
        int found = 0;
        while (dirent* e = readdir(d)) {
            long pid;
            struct stat st;
            if (dead_temporary(e->d_name, base, "", &pid))
                ended.push_back(pid);
            else if (long id = temporary_id(e->d_name, base, ""); id == 0)
                continue;
            else if (id != own_pid())
                ++found;
            else if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !made_here(base, st))
                ended.push_back(id);
        }
        closedir(d);
        watch->looked(found + static_cast<int>(ended.size()));
    }
    for (long pid : ended)
        settle_left_record(base, pid, kind, note);
}

// This process's record of base made anew at path, never opened where it
// stands: a file of this name that this process did not make is one
// another account planted and may hold open, or an ended process's of this
// id. The ended process's is kept, and nothing made (errno EEXIST): its
// settler may need locks that this process holds now, so it is left to
// the looks, which settle it as any ended process's.
unique_fd make_record(const char* base, const char* path)
{
    unique_fd fd(open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd || errno != EEXIST)
        return fd;
    move_record r;
    if (left_by_earlier(base) && read_move(base, own_pid(), &r) == 0) {
        errno = EEXIST;
        return fd;
    }
    if (unlink(path) == 0 || errno == ENOENT)
        fd.reset(open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    return fd;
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
    move_path(path, sizeof(path), MOVE_BASE, own_pid());
    priv_section root;
    unique_fd fd = make_record(MOVE_BASE, path);
    struct stat st;
    int bad = !fd || h.parts > CREDIT_MOVE_MAX_PARTS || fstat(fd.get(), &st) != 0 ||
              write_full(fd.get(), &h, sizeof(h)) != 0 ||
              (h.parts && write_full(fd.get(), parts, h.parts * sizeof(credit_move_part)) != 0);
    int made = static_cast<bool>(fd);
    bad |= fd && close(fd.release()) != 0;
    if (bad) {
        errorlog("Could not record a change of user files in %s: %s", path, strerror(errno));
        // Only a record made here goes: one left unsettled stays.
        if (made) {
            (void) unlink(path);
            own_move = {};
        }
        return 1;
    }
    own_move = {own_pid(), st.st_dev, st.st_ino};
    return 0;
}

int write_upload_move(const credit_move_head& head, const credit_move_part* parts)
{
    if (head.parts > CREDIT_MOVE_MAX_PARTS)
        return 1;
    std::string record(sizeof(head) + head.parts * sizeof(credit_move_part), '\0');
    memcpy(record.data(), &head, sizeof(head));
    memcpy(record.data(), MOVE_MAGIC, sizeof(MOVE_MAGIC));
    if (head.parts)
        memcpy(record.data() + sizeof(head), parts, head.parts * sizeof(credit_move_part));
    char path[4096];
    move_path(path, sizeof(path), UPLOAD_BASE, own_pid());
    if (!upload_record_open()) {
        priv_section root(priv_section::WHEN_NEEDED);
        upload_record.fd = make_record(UPLOAD_BASE, path);
        upload_record.pid = own_pid();
    }
    // One write over the record as it stands, never shorter: a kill leaves
    // the one before or this one whole.
    if (!upload_record.fd || write_record_at(upload_record.fd.get(), record.data(), record.size(), 0) != 0) {
        errorlog("Could not record an upload in %s: %s", path, strerror(errno));
        // It must not stand for an upload it does not describe: marked
        // over, or else removed (and made anew at the next upload).
        if (upload_record.fd && write_record_at(upload_record.fd.get(), IDLE_MAGIC, sizeof(IDLE_MAGIC), 0) != 0) {
            priv_section root(priv_section::WHEN_NEEDED);
            (void) unlink(path);
            upload_record.fd.reset();
        }
        upload_record.idle = 1;
        return 1;
    }
    upload_record.idle = 0;
    return 0;
}

void end_upload_move()
{
    if (!upload_record_open() || upload_record.idle)
        return;
    if (write_record_at(upload_record.fd.get(), IDLE_MAGIC, sizeof(IDLE_MAGIC), 0) == 0) {
        upload_record.idle = 1;
        return;
    }
    // Left standing for an upload that is over, it would be booked again.
    char path[4096];
    move_path(path, sizeof(path), UPLOAD_BASE, own_pid());
    priv_section root(priv_section::WHEN_NEEDED);
    if (unlink(path) == 0) {
        upload_record.fd.reset();
        upload_record.idle = 1;
    } else {
        errorlog("Could not end the record of an upload in %s: %s", path, strerror(errno));
    }
}

void remove_upload_move()
{
    // One standing for an upload is left to the next touch.
    if (!upload_record_open() || !upload_record.idle)
        return;
    char path[4096];
    move_path(path, sizeof(path), UPLOAD_BASE, own_pid());
    priv_section root(priv_section::WHEN_NEEDED);
    (void) unlink(path);
    upload_record.fd.reset();
}

int credit_move_stage(int32_t stage)
{
    if (own_move.pid != own_pid())
        return -1;
    char path[4096];
    move_path(path, sizeof(path), MOVE_BASE, own_pid());
    priv_section root;
    unique_fd fd(open(path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    return fd ? write_record_at(fd.get(), &stage, sizeof(stage), offsetof(credit_move_head, stage)) : -1;
}

int credit_move_note_write(long pid, size_t offset, const void* data, size_t len)
{
    if (offset > sizeof(credit_move_head::note) || len > sizeof(credit_move_head::note) - offset)
        return -1;
    auto at = static_cast<off_t>(offsetof(credit_move_head, note) + offset);
    if (pid == CREDIT_MOVE_OWN_UPLOAD)
        return upload_record_open() ? write_record_at(upload_record.fd.get(), data, len, at) : -1;
    if (settling.fd >= 0 && settling.pid == pid)
        return write_record_at(settling.fd, data, len, at);
    // This process's change that went on unrecorded has no record here: the
    // file of its name is an ended process's.
    if (pid == own_pid() && own_move.pid != own_pid())
        return -1;
    char path[4096];
    move_path(path, sizeof(path), MOVE_BASE, pid);
    // A journal of writes made as root may note its steps from inside
    // their section.
    priv_section root(priv_section::WHEN_NEEDED);
    unique_fd fd(open(path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    return fd ? write_record_at(fd.get(), data, len, at) : -1;
}

void end_credit_move()
{
    // Without a record of its own, the file of this name is not this
    // process's to remove.
    if (own_move.pid != own_pid())
        return;
    own_move = {};
    char path[4096];
    move_path(path, sizeof(path), MOVE_BASE, own_pid());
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
    for (const char* base : {MOVE_BASE, UPLOAD_BASE}) {
        move_record r;
        // A record without parts stands for no lock: it is settled where its
        // kind is touched (settle_credit_moves_left), never dropped here.
        // This process's own records are not an ended process's.
        if ((pid == own_pid() && !left_by_earlier(base)) || read_move(base, pid, &r) != 0 || r.parts.empty())
            continue;
        for (size_t i = 0; i < r.parts.size(); ++i) {
            credit_move_part& p = r.parts[i];
            if (p.section < 0 || strncmp(p.name, name, sizeof(p.name)) != 0 || p.lock_dev != dev ||
                p.lock_ino != ino)
                continue;
            if (settle_part(r, p, pid) == 0 && mark_settled(r, i) == 0)
                p.section = -1;
        }
        end_if_settled(r, pid);
    }
}

void settle_credit_moves_left(credit_move_kind kind, const char* note)
{
    // Asked at every upload's dupe check: the folder is looked through only
    // when a record may have been made there since a look that found none.
    // Uploads have records of their own, which the other kinds' looks pass
    // over; one an earlier build left bears the name of the others.
    static folder_watch changes, uploads;
    if (kind == CREDIT_MOVE_UPLOAD)
        settle_left_in(UPLOAD_BASE, &uploads, kind, note);
    settle_left_in(MOVE_BASE, &changes, kind, note);
}

void settle_own_id_left()
{
    for (const char* base : {MOVE_BASE, UPLOAD_BASE}) {
        if (left_by_earlier(base))
            settle_left_record(base, own_pid(), ANY_KIND, nullptr);
    }
}
