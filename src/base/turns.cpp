// Turns at the site's shared files, and the record locks outside tools take.
#include "base/turns.h"

#include "base/self.h"
#include "base/state.h"
#include "base/strutil.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <csignal>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The lock file, opened once for the process (as root) and kept: its
// descriptor serves after the change of root and whatever the effective id.
// A child made by fork() shares the open file, and with it the locks, so it
// opens its own; so does a process whose data path changed.
int turns_fd = -1;
pid_t turns_pid = 0;
char turns_datapath[4096];

// The turns this process holds, with how often each is held: a second turn
// at the same slot (a nested writer, or two names of one slot) must not
// give the first up when it ends.
struct held_turn {
    uint64_t slot;
    int count;
};
constexpr int HELD_MAX = 16;
held_turn held_turns[HELD_MAX];

// A slot per file: one byte of the lock file at the name's hash. Two names
// of one slot only take turns with each other.
constexpr uint64_t SLOTS = uint64_t{1} << 30;

// A lock file that root alone can open: one any other account could open
// would let it hold the turns.
bool root_only(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & 077) == 0;
}

int open_in(int dir_fd, const char* path, int flags)
{
    if (dir_fd < 0)
        return ::open(path, flags, 0600);
    struct open_how how {};
    how.flags = static_cast<uint64_t>(flags);
    how.mode = flags & O_CREAT ? 0600 : 0;
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(syscall(SYS_openat2, dir_fd, path, &how, sizeof(how)));
}

// Opens the lock file under the data path, from the root dir_fd (or the
// process's own with -1). One that another account made or may open is
// removed and made anew; a repair of that kind is possible only after the
// change of root, where the path names it.
void open_turns(int dir_fd, const char* data)
{
    if (!data || !data[0])
        return;
    if (turns_fd >= 0 && turns_pid == own_pid() && strcmp(turns_datapath, data) == 0)
        return;
    if (turns_fd >= 0) {
        ::close(turns_fd);
        turns_fd = -1;
    }
    char path[4096 + 32];
    if (snprintf(path, sizeof(path), "%s/logs/writers.lock", data) >= static_cast<int>(sizeof(path)))
        return;
    for (int tries = 0; tries < 3; ++tries) {
        int fd = open_in(dir_fd, path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return;
        if (root_only(fd)) {
            turns_fd = fd;
            turns_pid = own_pid();
            bounded_copy(turns_datapath, data, sizeof(turns_datapath));
            return;
        }
        ::close(fd);
        if (dir_fd >= 0 || (unlink(path) != 0 && errno != ENOENT))
            return;
    }
}

held_turn* find_held(uint64_t slot)
{
    for (auto& h : held_turns)
        if (h.count > 0 && h.slot == slot)
            return &h;
    return nullptr;
}

struct flock slot_lock(uint64_t slot, short type)
{
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(slot);
    fl.l_len = 1;
    fl.l_pid = 0;
    return fl;
}

// The waits below are safe only because turns_fd is a file root alone can
// open (open_turns keeps no other): no other account can hold a slot.
int ofd_lock(uint64_t slot, short type)
{
    struct flock fl = slot_lock(slot, type);
    for (;;) {
        if (fcntl(turns_fd, type == F_UNLCK ? F_OFD_SETLK : F_OFD_SETLKW, &fl) == 0)
            return 0;
        if (errno != EINTR)
            return -1;
    }
}

// A wait for a turn that has a bound sleeps in the lock call all the same:
// a one-shot timer of the process rings with a signal of its own at the
// bound, whose handler does nothing but end the call. The signal is let in
// only for the wait, and a ring that came too late to end it is taken back
// before the process goes on: nothing else ever sees it.
timer_t wake_timer;
pid_t wake_pid = 0;                // the process that made the timer: a child makes its own

void wake_up(int) {}

int wake_signal()
{
    return SIGRTMIN;
}

bool wake_timer_ready()
{
    if (wake_pid == own_pid())
        return true;
    struct sigaction sa {};
    sa.sa_handler = wake_up;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;                 // no restart: the ring must end the wait
    struct sigevent ev {};
    ev.sigev_notify = SIGEV_SIGNAL;
    ev.sigev_signo = wake_signal();
    if (sigaction(wake_signal(), &sa, nullptr) != 0 || timer_create(CLOCK_MONOTONIC, &ev, &wake_timer) != 0)
        return false;
    wake_pid = own_pid();
    return true;
}

bool past(const struct timespec& deadline)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

// The write lock of the slot, waited for at most limit_ms (-1: as long as
// it takes). 0 taken, -1 not.
int ofd_lock_within(uint64_t slot, int limit_ms)
{
    if (limit_ms < 0)
        return ofd_lock(slot, F_WRLCK);
    struct flock fl = slot_lock(slot, F_WRLCK);
    if (fcntl(turns_fd, F_OFD_SETLK, &fl) == 0)
        return 0;
    if ((errno != EAGAIN && errno != EACCES) || limit_ms == 0 || !wake_timer_ready())
        return -1;
    struct itimerspec ring {};
    clock_gettime(CLOCK_MONOTONIC, &ring.it_value);
    ring.it_value.tv_sec += limit_ms / 1000;
    ring.it_value.tv_nsec += static_cast<long>(limit_ms % 1000) * 1000000;
    if (ring.it_value.tv_nsec >= 1000000000) {
        ring.it_value.tv_sec += 1;
        ring.it_value.tv_nsec -= 1000000000;
    }
    const struct timespec deadline = ring.it_value;
    sigset_t wake, was;
    sigemptyset(&wake);
    sigaddset(&wake, wake_signal());
    sigprocmask(SIG_UNBLOCK, &wake, &was);
    int rc = -1;
    if (timer_settime(wake_timer, TIMER_ABSTIME, &ring, nullptr) == 0) {
        // Another signal ends the call too: it is made again until the bound.
        while ((rc = fcntl(turns_fd, F_OFD_SETLKW, &fl)) != 0 && errno == EINTR && !past(deadline)) {
        }
        struct itimerspec off {};
        (void) timer_settime(wake_timer, 0, &off, nullptr);
    }
    int saved = errno;
    sigprocmask(SIG_BLOCK, &wake, nullptr);
    struct timespec none {};
    while (sigtimedwait(&wake, nullptr, &none) > 0) {
    }
    sigprocmask(SIG_SETMASK, &was, nullptr);
    errno = saved;
    return rc == 0 ? 0 : -1;
}

} // namespace

void turns_before_root(int root_fd, const char* data)
{
    open_turns(root_fd, data);
}

file_turn::file_turn(const char* path) : file_turn(path, -1) {}

file_turn::file_turn(const char* path, int limit_ms)
{
    // Before the change of root the data path would name a host folder.
    if (logging_initialized)
        open_turns(-1, datapath);
    if (turns_fd < 0)
        return;
    reached = true;
    uint64_t want = fnv1a_64(path, strlen(path)) % SLOTS;
    if (held_turn* h = find_held(want)) {
        ++h->count;
        slot = want;
        return;
    }
    held_turn* free_entry = nullptr;
    for (auto& h : held_turns)
        if (h.count == 0) {
            free_entry = &h;
            break;
        }
    // More nested turns than any writer takes: the innermost goes without.
    if (!free_entry || ofd_lock_within(want, limit_ms) != 0)
        return;
    *free_entry = {want, 1};
    slot = want;
}

file_turn::~file_turn()
{
    if (slot == NO_SLOT)
        return;
    held_turn* h = find_held(slot);
    // A child made by fork() since shares the parent's open lock file: it
    // must not let go of the parent's turn.
    if (h && --h->count == 0 && turns_pid == own_pid()) {
        int saved = errno;
        (void) ofd_lock(slot, F_UNLCK);   // closing at exit drops it anyway
        errno = saved;
    }
}

// --- The files' own record locks ---

namespace {

int record_lock(int fd, short type, int cmd)
{
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    return fcntl(fd, cmd, &fl);
}

// How long a writer's hold is looked at again: holds last a write or a
// rewrite in place, and a tool that holds longer is waited for all the same.
constexpr long LOOK_AGAIN_NSEC = 10 * 1000 * 1000;

} // namespace

int lock_record_or_pass(int fd, int limit_ms)
{
    struct timespec started;
    clock_gettime(CLOCK_MONOTONIC, &started);
    for (;;) {
        if (record_lock(fd, F_WRLCK, F_SETLK) == 0)
            return 0;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EACCES)
            return -1;
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        if (fcntl(fd, F_GETLK, &fl) != 0)
            return -1;
        if (fl.l_type == F_UNLCK)
            continue;                  // given up since: asked again
        struct stat st;
        if (fstat(fd, &st) != 0)
            return -1;
        // Only root may write a file of root's that no one else may
        // write: any other owner could hold the lock as long as he likes.
        if (fl.l_type != F_WRLCK || st.st_uid != 0 || (st.st_mode & 022) != 0)
            return 1;
        if (limit_ms >= 0) {
            struct timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            if ((now.tv_sec - started.tv_sec) * 1000 + (now.tv_nsec - started.tv_nsec) / 1000000 >= limit_ms)
                return 1;
        }
        struct timespec pause {0, LOOK_AGAIN_NSEC};
        (void) nanosleep(&pause, nullptr);
    }
}

void unlock_record(int fd)
{
    int saved = errno;
    (void) record_lock(fd, F_UNLCK, F_SETLK);
    errno = saved;
}
