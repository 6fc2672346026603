// Pid lock files: taking one by a link, judging a holder by its process,
// breaking a lock whose holder is gone, and waiting on the lock's directory
// for it to go.
#include "accounts/lockfile.h"

#include "base/ending.h"
#include "base/fileio.h"
#include "base/log.h"
#include "base/privsec.h"
#include "base/self.h"
#include "base/strutil.h"
#include "base/turns.h"
#include "base/unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <memory>
#include <optional>
#include <string>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// How one kind of lock file is written, as the outside tools of its
// convention write it.
struct lock_form {
    int nul;                     // the id is followed by a NUL
    mode_t mode;
    // A waiter breaks a live holder's lock and one that names no process
    // only when it is patient; the databases' lockers do not wait.
    int patient;
};
constexpr lock_form ACCOUNT_LOCK{0, 0644, 1};
constexpr lock_form DATABASE_LOCK{1, 0600, 0};

// A lock this process holds, by the identity of the file it took, with the
// daemons' turn at it (see take_pid_lock) where it had one.
struct held_lock {
    std::string path;
    dev_t dev;
    ino_t ino;
    unsigned long hold;
    std::unique_ptr<file_turn> turn;
};

// Counts this process's takes of a lock.
unsigned long takes;

// The lock of an ended process that the last attempt broke before it took
// the lock; emptied by every attempt.
struct broken_lock {
    std::string path;
    long pid;
    dev_t dev;
    ino_t ino;
};
broken_lock last_broken;

// The locks this process holds; a handful at most. Filled by the takes,
// emptied by the releases.
std::vector<held_lock> held_locks;

// No hold lasts this long: a live holder's lock older than this is taken to
// belong to a stuck process.
constexpr time_t LONGEST_HOLD = 300;
// A lock file whose creator has not written its id yet is left alone for
// this long.
constexpr time_t CREATION_GRACE = 10;
// Each change of the lock between a failed link and the look at its holder
// costs one more try; past these the lock counts as held.
constexpr int LOCK_TRIES = 8;
// A waiter looks at the holder again at least this often (milliseconds): a
// holder that ends without letting go leaves no event behind.
constexpr int LOOK_INTERVAL = 200;

held_lock* find_held(const char* path)
{
    for (auto& h : held_locks) {
        if (h.path == path)
            return &h;
    }
    return nullptr;
}

void forget_held(const char* path)
{
    for (auto it = held_locks.begin(); it != held_locks.end(); ++it) {
        if (it->path == path) {
            held_locks.erase(it);
            return;
        }
    }
}

int same_file(const struct stat& a, dev_t dev, ino_t ino)
{
    return a.st_dev == dev && a.st_ino == ino;
}

// The name still leads to the lock file this process took.
int still_named(const char* path, const held_lock& h)
{
    struct stat st;
    return lstat(path, &st) == 0 && same_file(st, h.dev, h.ino);
}

enum lock_state : int {
    LOCK_FREE,                   // no lock file
    LOCK_LIVE,                   // its process is alive
    LOCK_GONE,                   // its process has ended
    LOCK_UNNAMED,                // it names no process
    LOCK_UNREADABLE,             // it cannot be looked at (errno)
};

struct judged_lock {
    lock_state state;
    long pid;
    dev_t dev;
    ino_t ino;
    time_t mtime;
};

// Looks at the lock file and the process it names; the file stays open as
// fd, for a break.
judged_lock judge_lock(const char* path, unique_fd& fd)
{
    judged_lock j{};
    fd.reset(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0) {
        j.state = errno == ENOENT ? LOCK_FREE : LOCK_UNREADABLE;
        return j;
    }
    j.dev = st.st_dev;
    j.ino = st.st_ino;
    j.mtime = st.st_mtime;
    char text[50];
    ssize_t n = S_ISREG(st.st_mode) ? read_full(fd.get(), text, sizeof(text) - 1) : -1;
    text[n > 0 ? n : 0] = '\0';
    char* end = nullptr;
    errno = 0;
    long pid = strtol(text, &end, 10);
    // The id may be followed by the databases' NUL or by a line end.
    while (*end == '\n' || *end == '\r' || *end == ' ')
        ++end;
    if (end == text || *end != '\0' || errno != 0 || pid <= 0 || pid > INT_MAX) {
        j.state = LOCK_UNNAMED;
        return j;
    }
    j.pid = pid;
    // This process's own id in a lock it does not hold (those are found
    // before a lock is judged) was left by an earlier process of that id.
    if (pid == own_pid())
        j.state = LOCK_GONE;
    else
        j.state = process_running(static_cast<pid_t>(pid)) ? LOCK_LIVE : LOCK_GONE;
    return j;
}

// This process's own lock file, holding its id, to be linked to the lock's
// name. Made without a name (O_TMPFILE) where the file system allows: a
// process killed before the link then leaves nothing behind. Elsewhere it
// is the file at temp, which a kill leaves for the sweeps of dead
// processes' temporary files.
struct own_file {
    unique_fd fd;                // the unnamed file; closed for a named one
    const char* temp = nullptr;  // the named file, or null
    struct stat made;
};

// Writes the id into fd and closes it. 0, or -1 with errno. The identity
// of a file kept open is taken once it is linked (link_own_file).
int write_own_id(unique_fd& fd, const lock_form& form, struct stat* made, int keep_open)
{
    char own[24];
    int len = snprintf(own, sizeof(own), "%d", static_cast<int>(own_pid()));
    int bad = write_full(fd.get(), own, static_cast<size_t>(len) + (form.nul ? 1 : 0)) != 0 ||
              fchmod(fd.get(), form.mode) != 0 || (!keep_open && fstat(fd.get(), made) != 0);
    // Closed by hand: a failed close may have lost the id the lock must name.
    if (!keep_open)
        bad |= close(fd.release()) != 0;
    return bad ? -1 : 0;
}

// Creates the own file of the lock at path. 0, or -1 with errno.
int make_own_file(const char* path, const char* temp, const lock_form& form, own_file* own, int named)
{
    if (!named) {
        char dir[PATH_MAX];
        const char* slash = strrchr(path, '/');
        if (slash && slash != path && static_cast<size_t>(slash - path) < sizeof(dir)) {
            bounded_copy(dir, path, static_cast<size_t>(slash - path) + 1);
            own->fd.reset(open(dir, O_TMPFILE | O_WRONLY | O_CLOEXEC, form.mode));
            if (own->fd) {
                own->temp = nullptr;
                if (write_own_id(own->fd, form, &own->made, 1) == 0)
                    return 0;
                own->fd.reset();
            }
        }
    }
    // Only this process makes a file of this name: a leftover is an ended
    // process's of the same id.
    (void) unlink(temp);
    unique_fd fd(open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, form.mode));
    if (!fd)
        return -1;
    own->temp = temp;
    if (write_own_id(fd, form, &own->made, 0) != 0) {
        int saved = errno;
        (void) unlink(temp);
        errno = saved;
        return -1;
    }
    return 0;
}

// Links the own file to the lock's name. 0, or -1 with errno. A link that a
// server made but reported failed, or the reverse, shows in the count: the
// made link gives an unnamed file one, a named one two. The look at the
// unnamed file's count also gives its identity.
int link_own_file(own_file& own, const char* path)
{
    int rc = own.temp ? link(own.temp, path) : linkat(own.fd.get(), "", AT_FDCWD, path, AT_EMPTY_PATH);
    if (rc != 0)
        return -1;
    struct stat st;
    int counted = own.temp ? lstat(own.temp, &st) == 0 && st.st_nlink == 2
                           : fstat(own.fd.get(), &own.made) == 0 && own.made.st_nlink == 1;
    if (!counted) {
        errno = EIO;
        return -2;
    }
    return 0;
}

// The lock file whose break was last refused by another's flock, and when.
struct refused_break {
    dev_t dev;
    ino_t ino;
    struct timespec at;
};
refused_break last_refused;

long ms_since(const struct timespec& then)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - then.tv_sec) * 1000 + (now.tv_nsec - then.tv_nsec) / 1000000;
}

// Removes the judged lock file, open as fd. Breakers take turns through a
// flock on it, which none holds for longer than its look and its removal:
// the one whose turn it is finds out whether the name still leads to the
// file judged, so that no breaker removes the lock another has just taken.
// The flock is tried, never waited for: the file may be one that any
// account can open and flock. One still refused a look later is held by
// such an account, and the break goes ahead without the turn. 1 removed,
// 0 not now: the lock changed, or another breaker is at it.
int break_lock(const char* path, int fd, const judged_lock& j)
{
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK)
            return 0;
        if (last_refused.dev != j.dev || last_refused.ino != j.ino) {
            last_refused = {j.dev, j.ino, {}};
            clock_gettime(CLOCK_MONOTONIC, &last_refused.at);
            return 0;
        }
        if (ms_since(last_refused.at) < LOOK_INTERVAL)
            return 0;
    }
    struct stat st;
    if (lstat(path, &st) != 0 || !same_file(st, j.dev, j.ino))
        return 0;
    return unlink(path) == 0;
}

// The leftovers of a holder that ended: the rewrite file "<file>.<pid>" of
// the file the lock guards, and the holder's own lock file. An earlier
// process of this one's id left nothing that this one does not make anew.
void sweep_after(const char* path, long pid)
{
    size_t len = strlen(path);
    if (pid == own_pid() || len <= 5 || strcmp(path + len - 5, ".lock") != 0)
        return;
    char leftover[4096];
    qv_sprintf(leftover, sizeof(leftover), "%.*s.%ld", static_cast<int>(len - 5), path, pid);
    (void) unlink(leftover);
    qv_sprintf(leftover, sizeof(leftover), "%s.%ld", path, pid);
    (void) unlink(leftover);
}

enum attempt_result : int {
    ATTEMPT_TAKEN,
    ATTEMPT_HELD,                // by a live process, or too young to judge (EEXIST)
    ATTEMPT_UNNAMED,             // names no process (EINVAL)
    ATTEMPT_FAILED,              // errno
};

// One attempt to take the lock at path by a link from the own file at
// temp, as effective id 0, breaking the lock first where it may be broken.
// what and name make the log line of a break; without what, a break is not
// logged.
// With judge_first the lock file is looked at before the first link: a
// waiter that last found it held links only once it is let go or broken.
// A lock held by a live process names it in *holder.
attempt_result attempt_lock(const char* path, const char* temp, const lock_form& form, const char* what,
                            const char* name, int judge_first = 0, long* holder = nullptr)
{
    last_broken.path.clear();
    own_file own;
    if (make_own_file(path, temp, form, &own, 0) != 0)
        return ATTEMPT_FAILED;
    attempt_result result = ATTEMPT_HELD;
    int err = EEXIST;
    for (int tries = 0; tries < LOCK_TRIES; ++tries) {
        if (tries > 0 || !judge_first) {
            int linked = link_own_file(own, path);
            if (linked == 0) {
                if (own.temp)
                    (void) unlink(own.temp);
                held_locks.push_back({path, own.made.st_dev, own.made.st_ino, ++takes, nullptr});
                return ATTEMPT_TAKEN;
            }
            if (linked == -2) {
                result = ATTEMPT_FAILED;
                err = EIO;
                break;
            }
            if (errno != EEXIST && !own.temp) {
                // No link from an unnamed file here (a missing capability, a
                // file system without it): the named file is linked instead.
                own.fd.reset();
                if (make_own_file(path, temp, form, &own, 1) != 0)
                    return ATTEMPT_FAILED;
                --tries;
                continue;
            }
            if (errno != EEXIST) {
                result = ATTEMPT_FAILED;
                err = errno;
                break;
            }
        }
        unique_fd fd;
        judged_lock j = judge_lock(path, fd);
        if (j.state == LOCK_FREE)
            continue;                 // let go meanwhile
        if (j.state == LOCK_UNREADABLE) {
            result = ATTEMPT_FAILED;
            err = errno;
            break;
        }
        time_t age = time(nullptr) - j.mtime;
        int breakable = j.state == LOCK_GONE;
        if (j.state == LOCK_LIVE)
            breakable = form.patient && age > LONGEST_HOLD;
        if (j.state == LOCK_UNNAMED)
            breakable = form.patient && age > CREATION_GRACE;
        if (!breakable) {
            result = j.state == LOCK_UNNAMED && !form.patient ? ATTEMPT_UNNAMED : ATTEMPT_HELD;
            err = result == ATTEMPT_UNNAMED ? EINVAL : EEXIST;
            if (holder && j.state == LOCK_LIVE)
                *holder = j.pid;
            break;
        }
        if (!break_lock(path, fd.get(), j)) {
            // Another breaker's turn: it removes the lock, or finds it
            // changed. Looked at again after a wait.
            struct stat st;
            if (lstat(path, &st) == 0 && same_file(st, j.dev, j.ino))
                break;
            continue;
        }
        fd.reset();
        if (what)
            errorlog(" --> WARNING: Forcing unlock for %s%s! <--- ", what, name);
        if (j.state == LOCK_GONE) {
            sweep_after(path, j.pid);
            last_broken = {path, j.pid, j.dev, j.ino};
        }
    }
    if (own.temp)
        (void) unlink(own.temp);
    errno = err;
    return result;
}

// Sleeps until the lock file at path may have gone, or the process holding
// it has ended, or LOOK_INTERVAL has passed. The lock's directory is
// watched from the first call on, so that a lock let go between two looks
// wakes the next wait at once; an ended holder leaves its file, so it is
// watched through its process.
struct lock_waiter {
    int fd = -1;
    int tried = 0;
    char base[NAME_MAX + 1] = "";  // the lock file's name in its directory

    lock_waiter() = default;
    lock_waiter(const lock_waiter&) = delete;
    lock_waiter& operator=(const lock_waiter&) = delete;
    ~lock_waiter()
    {
        if (fd >= 0)
            close(fd);
    }

    void wait(const char* path, long holder)
    {
        if (!tried) {
            tried = 1;
            if (watch(path))
                return;               // set up after the last look: look again at once
        }
        unique_fd ended(holder > 0 ? process_end_fd(static_cast<pid_t>(holder)) : -1);
        if (holder > 0 && !ended && errno == ESRCH)
            return;                   // gone since the look
        if (fd < 0) {
            if (ended) {
                struct pollfd p {ended.get(), POLLIN, 0};
                (void) poll(&p, 1, LOOK_INTERVAL / 4);
            } else {
                usleep(LOOK_INTERVAL * 1000 / 4);
            }
            return;
        }
        struct timespec start;
        clock_gettime(CLOCK_MONOTONIC, &start);
        for (;;) {
            struct timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            long spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
            if (spent >= LOOK_INTERVAL)
                return;
            struct pollfd p[2] = {{fd, POLLIN, 0}, {ended ? ended.get() : -1, POLLIN, 0}};
            if (poll(p, 2, static_cast<int>(LOOK_INTERVAL - spent)) <= 0)
                return;               // a signal is a reason to look too
            if (p[1].revents || names_the_lock())
                return;
        }
    }

private:
    int watch(const char* path)
    {
        const char* slash = strrchr(path, '/');
        char dir[PATH_MAX];
        if (!slash)
            bounded_copy(dir, ".", sizeof(dir));
        else if (slash == path)
            bounded_copy(dir, "/", sizeof(dir));
        else
            bounded_copy(dir, path, std::min(sizeof(dir), static_cast<size_t>(slash - path) + 1));
        bounded_copy(base, slash ? slash + 1 : path, sizeof(base));
        fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd >= 0 && inotify_add_watch(fd, dir, IN_DELETE | IN_MOVED_FROM) < 0) {
            close(fd);
            fd = -1;
        }
        return fd >= 0;
    }

    // Drains the events read; 1 when one of them is about the lock file.
    int names_the_lock()
    {
        alignas(inotify_event) char buf[4096];
        int found = 0;
        for (;;) {
            ssize_t n = read(fd, buf, sizeof(buf));
            if (n <= 0)
                return found || n == 0;
            for (ssize_t at = 0; at < n;) {
                auto* ev = reinterpret_cast<inotify_event*>(buf + at);
                if (ev->len > 0 && strcmp(base, ev->name) == 0)
                    found = 1;
                if (ev->mask & IN_Q_OVERFLOW)
                    found = 1;
                at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            }
        }
    }
};


// How long a daemon that finds another at the turn of the lock at path may
// sleep on the turn: until the lock file it finds there may be broken. 0
// when it may be broken now, or cannot be looked at: an attempt decides.
int turn_wait_limit(const char* path)
{
    unique_fd fd;
    judged_lock j = judge_lock(path, fd);
    time_t age = time(nullptr) - j.mtime;
    time_t limit = 0;
    if (j.state == LOCK_FREE)
        limit = CREATION_GRACE;       // let go, or not yet linked: the turn's holder is at it
    else if (j.state == LOCK_LIVE)
        limit = LONGEST_HOLD - age + 1;
    else if (j.state == LOCK_UNNAMED)
        limit = CREATION_GRACE - age + 1;
    return limit > 0 ? static_cast<int>(std::min<time_t>(limit, LONGEST_HOLD + 1) * 1000) : 0;
}

} // namespace

// The daemons take turns at a lock through the turns of the site's daemons
// (base/turns.h): a daemon holds the turn from before it links the lock
// file until after it removes it, and one that finds the turn taken sleeps
// on it until the holder lets go, rather than waking at every change of
// the folder to try the link. Only the daemon whose turn it is, or one
// whose wait passed the time the lock may be broken, looks at the lock
// file; it waits for an outside tool's lock (which holds no turn) as
// before. The lock file alone says who holds the lock. With let_go, a take
// that broke no ended process's lock lets go in the section it took the
// lock in.
// With raised, a take ends with the section that took the lock still open
// in it (see take_pid_lock_raised).
static int take_lock(const char* lock_path, const char* what, const char* name, int let_go,
                     std::optional<priv_section>* raised)
{
    std::optional<priv_section> own_section;
    std::optional<priv_section>& root = raised ? *raised : own_section;
    qv_assert(!root);
    if (held_lock* h = find_held(lock_path)) {
        if (still_named(lock_path, *h)) {
            if (raised)
                root.emplace();
            return 0;
        }
        forget_held(lock_path);       // broken as stuck: taken anew below
    }
    char temp[4096];
    qv_sprintf(temp, sizeof(temp), "%s.%d", lock_path, static_cast<int>(own_pid()));
    lock_waiter waiter;
    std::unique_ptr<file_turn> turn;
    int failures = 0;
    int judge_first = 0;              // the lock file was found held at the last look
    for (;;) {
        attempt_result r = ATTEMPT_HELD;
        int err = 0;
        int turn_wait = 0;
        root.emplace();
        if (!turn) {
            auto tried = std::make_unique<file_turn>(lock_path, 0);
            if (tried->held())
                turn = std::move(tried);
            else if (!tried->unreachable())
                turn_wait = turn_wait_limit(lock_path);
        }
        long holder = 0;
        if (turn_wait == 0) {
            r = attempt_lock(lock_path, temp, ACCOUNT_LOCK, what, name, judge_first, &holder);
            err = errno;
            judge_first = r == ATTEMPT_HELD;
        }
        if (r == ATTEMPT_TAKEN) {
            held_locks.back().turn = std::move(turn);
            if (let_go && last_broken.path.empty())
                (void) release_pid_lock(lock_path);
        }
        if (r == ATTEMPT_TAKEN && raised)
            return 0;
        // Every wait is outside the section.
        root.reset();
        if (turn_wait > 0) {
            auto waited = std::make_unique<file_turn>(lock_path, turn_wait);
            if (waited->held())
                turn = std::move(waited);
            continue;
        }
        if (r == ATTEMPT_TAKEN)
            return 0;
        if (r == ATTEMPT_FAILED) {
            // No room for even a lock file: waiting does not make any.
            if (err == ENOSPC || err == EDQUOT || err == EROFS || ++failures >= 5)
                return 1;
            sleep(1);
            continue;
        }
        waiter.wait(lock_path, holder);
    }
}

int take_pid_lock(const char* lock_path, const char* what, const char* name)
{
    return take_lock(lock_path, what, name, 0, nullptr);
}

int take_pid_lock_raised(const char* lock_path, const char* what, const char* name,
                         std::optional<priv_section>& raised)
{
    return take_lock(lock_path, what, name, 0, &raised);
}

int probe_pid_lock(const char* lock_path, const char* what, const char* name)
{
    return take_lock(lock_path, what, name, 1, nullptr);
}

void wait_for_pid_lock(const char* lock_path, const char* what, const char* name)
{
    // The lock is free once this process could take it; a lock that could
    // not be made at all leaves nobody to wait for either.
    if (find_held(lock_path) || probe_pid_lock(lock_path, what, name) != 0)
        return;
    remove_pid_lock(lock_path);
}

int release_pid_lock(const char* lock_path)
{
    held_lock* h = find_held(lock_path);
    if (!h)
        return 0;                     // not ours: another process's lock stays
    int removed = still_named(lock_path, *h) && unlink(lock_path) == 0;
    forget_held(lock_path);
    return removed;
}

void remove_pid_lock(const char* lock_path)
{
    if (!find_held(lock_path))
        return;
    priv_section root;
    (void) release_pid_lock(lock_path);
}

int held_lock_identity(const char* lock_path, dev_t* dev, ino_t* ino)
{
    held_lock* h = find_held(lock_path);
    if (!h)
        return 0;
    *dev = h->dev;
    *ino = h->ino;
    return 1;
}

int took_from_ended(const char* lock_path, long* pid, dev_t* dev, ino_t* ino)
{
    if (last_broken.path != lock_path || !find_held(lock_path))
        return 0;
    *pid = last_broken.pid;
    *dev = last_broken.dev;
    *ino = last_broken.ino;
    last_broken.path.clear();
    return 1;
}

unsigned long pid_lock_hold(const char* lock_path)
{
    held_lock* h = find_held(lock_path);
    return h ? h->hold : 0;
}

int take_database_lock(const char* db_path)
{
    char temp[4096], lock_path[4096];
    qv_sprintf(temp, sizeof(temp), "%s.%d", db_path, static_cast<int>(own_pid()));
    qv_sprintf(lock_path, sizeof(lock_path), "%s.lock", db_path);
    // The caller knows whether this process holds it: an entry here may be
    // a parent's, inherited.
    forget_held(lock_path);
    return attempt_lock(lock_path, temp, DATABASE_LOCK, nullptr, nullptr) == ATTEMPT_TAKEN;
}

int release_database_lock(const char* db_path)
{
    char lock_path[4096];
    qv_sprintf(lock_path, sizeof(lock_path), "%s.lock", db_path);
    return release_pid_lock(lock_path);
}
