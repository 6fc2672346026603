// Online table, site lock and privileged sections: the System V objects every
// daemon of the site shares, the own slot's writers, the counts over the
// slots and the speed limits. The only file that talks to System V IPC.
#include "core/online.h"

#include "accounts/state.h"
#include "accounts/userfile.h"
#include "base/config.h"
#include "base/ending.h"
#include "base/log.h"
#include "base/patterns.h"
#include "base/reply.h"
#include "base/self.h"
#include "base/state.h"
#include "base/strutil.h"
#include "accounts/acl.h"
#include "base/unique_fd.h"
#include "core/state.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

// The site lock and the extension table's segment; online.cpp alone uses them.
static int online_semid = -1;
// Semaphores in the site's set: 0 is the site lock, 1 + i tells whether slot
// i's owner still runs. A set of an older layout, or one the kernel would
// not make that large, holds fewer; the slots past its end are judged by a
// signal-0 probe alone.
static int online_nsems = 0;
static int online_ext_shmid = -1;
// 1 while this process holds the site lock.
static int site_lock_held = 0;

// The caller defines it, as semctl(2) says.
union semun {
    int val;
    struct semid_ds* buf;
    unsigned short* array;
};

// --- Start-up: keys, sizes, the semaphore and the segments ---

int read_ipc_key(const char* keyword, int def, int span)
{
    const char* v = get_from_acl(keyword, nullptr);
    if (!v)
        return def;
    // Base 16 takes an optional "0x" itself, but also blanks and a sign.
    errno = 0;
    char* end = nullptr;
    unsigned long key = strtoul(v, &end, 16);
    // 0 is IPC_PRIVATE: every process would get a table of its own, and the
    // site's limits would silently stop working.
    if (errno == 0 && end != v && *end == '\0' && isxdigit(static_cast<unsigned char>(v[0])) && key >= 1 &&
        key <= static_cast<unsigned long>(INT_MAX - (span - 1)))
        return static_cast<int>(key);
    stringreply(550, str::shm_unavailable, 0);
    errorlog("%s %s: not a hexadecimal key from 1 to %x", keyword, v, static_cast<unsigned>(INT_MAX - (span - 1)));
    dologout(0);
}

static void read_max_users()
{
    config_entry* cursor = nullptr;
    config_entry* e = getaclentry("max_users", &cursor);
    if (!e || !e->args[0])
        return;
    long n = strtol(e->args[0], nullptr, 10);
    if (n < 1) {
        errorlog("max_users %s: not a number of 1 or more", e->args[0]);
        dologout(0);
    }
    long extra = e->args[1] ? strtol(e->args[1], nullptr, 10) : 0;
    // Kept where the slot count times the slot size still fits an int; a
    // table that large could not be had anyway and fails at shmget.
    const long most = INT_MAX / static_cast<long>(sizeof(online_slot));
    n = std::min(n, most);
    extra = std::clamp(extra, -most, most);
    max_users = non_exempt = static_cast<int>(n);
    max_users += static_cast<int>(extra);
    if (max_users < 1) {
        errorlog("max_users %s %s: no slot left", e->args[0], e->args[1]);
        dologout(0);
    }
}

// Objects found under the site's keys are used only when root made them and
// nobody else may write them: another local user could otherwise plant a
// table or a lock that every daemon of the site trusts.
static int ipc_trusted(const struct ipc_perm& p)
{
    return p.uid == 0 && p.cuid == 0 && (p.mode & 022) == 0;
}

// How often an object another account planted under a site key is removed
// for one start-up before the start-up gives up: an account that makes it
// anew each time races root's removal and creation.
constexpr int IPC_REPLACE_TRIES = 5;

static void log_foreign_object(const char* what, key_t key, const struct ipc_perm& p, int removed)
{
    errorlog("%s of key 0x%x belongs to uid %u (creator %u) with mode %03o: "
             "not owned by root or writable by others, %s",
             what, static_cast<unsigned>(key), static_cast<unsigned>(p.uid), static_cast<unsigned>(p.cuid),
             static_cast<unsigned>(p.mode & 0777), removed ? "removed and made anew" : "refused");
}

[[noreturn]] static void semaphore_failure()
{
    stringreply(550, str::semaphore_value_failed, 0);
    errorlog("semctl() failed");
    dologout(0);
}

// A new set for the key: the site lock and one semaphore per slot, or the
// lock alone when the kernel's limits refuse that many. -1 with errno.
static int create_semaphores(key_t key)
{
    // read_max_users keeps max_users far below INT_MAX; no slot past the
    // numbers an operation can name gets a semaphore.
    int wanted = std::min(max_users + 1, USHRT_MAX + 1);
    int id = semget(key, wanted, IPC_CREAT | IPC_EXCL | 0644);
    if (id >= 0 || (errno != EINVAL && errno != ENOSPC && errno != ENOMEM)) {
        online_nsems = wanted;
        return id;
    }
    online_nsems = 1;
    return semget(key, 1, IPC_CREAT | IPC_EXCL | 0644);
}

// Opens the site lock of the key, creating it free (value 1) when missing.
// Ends the connection on failure. Repeats when the last process of the site
// removes the set between our look and our use.
static void open_semaphore(key_t key)
{
    for (int tries = 0;; ++tries) {
        online_semid = create_semaphores(key);
        if (online_semid >= 0) {
            semun arg{};
            arg.val = 1;
            if (semctl(online_semid, 0, SETVAL, arg) < 0)
                semaphore_failure();
            return;
        }
        // Whatever its size: an older daemon's set holds the lock alone.
        if (errno == EEXIST)
            online_semid = semget(key, 0, 0);
        if (online_semid < 0) {
            if (errno == ENOENT && tries < 3)
                continue;
            stringreply(550, str::semaphore_create_failed, 0);
            errorlog("semget() failed");
            dologout(0);
        }
        struct semid_ds ds {};
        semun arg{};
        arg.buf = &ds;
        if (semctl(online_semid, 0, IPC_STAT, arg) < 0) {
            if ((errno == EIDRM || errno == EINVAL) && tries < 3)
                continue;
            semaphore_failure();
        }
        if (!ipc_trusted(ds.sem_perm)) {
            // The key is in the configuration, which every account may read:
            // a set another account made first would otherwise shut the site.
            // Root removes it and makes the site's own.
            int removed = tries < IPC_REPLACE_TRIES && semctl(online_semid, 0, IPC_RMID) == 0;
            log_foreign_object("semaphore set", key, ds.sem_perm, removed);
            if (removed)
                continue;
            stringreply(550, str::semaphore_value_failed, 0);
            dologout(0);
        }
        online_nsems = static_cast<int>(std::min<unsigned long>(ds.sem_nsems, INT_MAX));
        int value = semctl(online_semid, 0, GETVAL);
        if (value < 0)
            semaphore_failure();
        // A lock above 1 would let two processes in at once.
        if (value >= 2) {
            errorlog("site lock semaphore had value %d, reset to 1", value);
            arg = semun{};
            arg.val = 1;
            if (semctl(online_semid, 0, SETVAL, arg) < 0)
                semaphore_failure();
        }
        return;
    }
}

// One operation on the site lock with undo on exit; interrupted calls are
// repeated. With a limit in seconds, a wait that outlasts it fails with
// EAGAIN; the limit counts from the first call, so signals do not stretch it.
// 0, or the errno of the failure.
static int semaphore_op(int delta, int limit = 0)
{
    struct sembuf op {};
    op.sem_num = 0;
    op.sem_op = static_cast<short>(delta);
    op.sem_flg = SEM_UNDO;
    struct timespec deadline {};
    if (limit > 0) {
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += limit;
    }
    for (;;) {
        struct timespec left {};
        if (limit > 0) {
            struct timespec now {};
            clock_gettime(CLOCK_MONOTONIC, &now);
            left.tv_sec = deadline.tv_sec - now.tv_sec;
            left.tv_nsec = deadline.tv_nsec - now.tv_nsec;
            if (left.tv_nsec < 0) {
                left.tv_nsec += 1000000000L;
                --left.tv_sec;
            }
            if (left.tv_sec < 0)
                return EAGAIN;
        }
        if (semtimedop(online_semid, &op, 1, limit > 0 ? &left : nullptr) == 0)
            return 0;
        if (errno != EINTR)
            return errno;
    }
}

// The longest wait for the site lock. A holder keeps it for a few system
// calls, so a lock still taken after the login time-out has a stuck holder:
// the connection is better ended with a reply than left without one, and a
// new client would get no greeting at all, since the login alarm is not
// armed yet.
static int site_lock_limit()
{
    return std::max(logintimeout, 1);
}

// Answers a wait for the site lock that ran out (EAGAIN) or failed.
[[noreturn]] static void lock_failure(int err)
{
    if (err == EAGAIN) {
        stringreply(421, str::site_lock_timeout, 0, site_lock_limit());
        errorlog("site lock not free within %d seconds, connection closed", site_lock_limit());
    } else {
        stringreply(550, str::site_lock_failed, 0, err);
        errorlog("semop() failed with errno %d", err);
    }
    dologout(0);
}

constexpr int SEGMENT_REFUSED = -2;

// Segments another account had planted under a site key, found by
// get_segment under the site lock and logged once it is released.
struct foreign_segment {
    key_t key;
    struct ipc_perm perm;
    int removed;
};
static foreign_segment foreign_segments[3 * IPC_REPLACE_TRIES];
static int foreign_segment_count;

static void log_foreign_segments()
{
    for (int i = 0; i < foreign_segment_count; ++i)
        log_foreign_object("shared memory segment", foreign_segments[i].key, foreign_segments[i].perm,
                           foreign_segments[i].removed);
    foreign_segment_count = 0;
}

// The segment of the key with the size, created exclusively with mode 0644
// when missing (*created set). One that another account made or may write
// is removed and made anew (noted for log_foreign_segments), a few times at
// most. The id; -1 with errno when unavailable; SEGMENT_REFUSED when a
// foreign segment is still there.
static int get_segment(key_t key, size_t size, int* created)
{
    *created = 0;
    int id = -1;
    struct shmid_ds ds {};
    for (int tries = 0;; ++tries) {
        id = shmget(key, size, IPC_CREAT | IPC_EXCL | 0644);
        if (id >= 0) {
            *created = 1;
            return id;
        }
        if (errno != EEXIST)
            return -1;
        id = shmget(key, 0, 0);
        if (id < 0) {
            if (errno == ENOENT && tries < IPC_REPLACE_TRIES)
                continue;            // removed since the look
            return -1;
        }
        if (shmctl(id, IPC_STAT, &ds) < 0)
            return -1;
        if (ipc_trusted(ds.shm_perm))
            break;
        int removed = tries < IPC_REPLACE_TRIES && shmctl(id, IPC_RMID, nullptr) == 0;
        if (foreign_segment_count < static_cast<int>(sizeof(foreign_segments) / sizeof(foreign_segments[0])))
            foreign_segments[foreign_segment_count++] = {key, ds.shm_perm, removed};
        if (!removed)
            return SEGMENT_REFUSED;
    }
    // A table made for another "max_users" would be read with the wrong bounds.
    if (ds.shm_segsz != size) {
        errno = EINVAL;
        return -1;
    }
    return id;
}

// Gets and attaches the segment; on failure releases the site lock and ends
// the connection (the assertion report for a system failure, a plain refusal
// for a segment that is not trusted). Nothing is logged under the lock: the
// log writer may wait for its file, and every new connection for us.
static void* attach_segment(key_t key, size_t size, int lock_in_memory, int* shmid, int* created)
{
    int id = get_segment(key, size, created);
    if (id == SEGMENT_REFUSED) {
        qorvex_unlock();
        stringreply(550, str::shm_unavailable, 0);
        dologout(0);
    }
    if (id < 0) {
        qorvex_unlock();
        stringreply(550, str::shm_unavailable, 0);
        my_assert_fail("0", __FILE__, __LINE__, "init_shm");
    }
    if (lock_in_memory)
        (void) shmctl(id, SHM_LOCK, nullptr);   // a wish, not a need: the table works when swapped too
    void* p = shmat(id, nullptr, 0);
    if (p == reinterpret_cast<void*>(-1)) {
        qorvex_unlock();
        stringreply(550, str::shm_attach_failed, 0);
        my_assert_fail("0", __FILE__, __LINE__, "init_shm");
    }
    *shmid = id;
    return p;
}

void* attach_site_segment(int key, size_t size, int* shmid, int* created)
{
    qv_assert(is_qorvex_locked());
    return attach_segment(key, size, 0, shmid, created);
}

int64_t real_clock_usec()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

static int process_exists(pid_t pid);
static int field_is(const char* field, size_t size, const char* text);

// The rate window starts when the slot is claimed and moves only with
// transfers, which need a login: before it, the window is the connection's
// start, to the microsecond.
static bool connected_before(const online_slot& a, const online_slot& b)
{
    return a.txfer_sec != b.txfer_sec ? a.txfer_sec < b.txfer_sec : a.txfer_usec < b.txfer_usec;
}

// A slot's semaphore is up while its owner runs: the claim raises it with
// undo, so the kernel takes it down when the process ends, however it ends.
// Down, it tells nothing (a slot of an older daemon, or past the set's end):
// the owner is then asked with a probe.
static void raise_slot_semaphore(int i)
{
    // A semaphore's number is 16 bits wide in an operation: past that a
    // slot's would wrap onto the site lock's, and an undo there would let
    // two processes hold the lock. Such slots are probed.
    if (online_semid < 0 || i + 1 >= online_nsems || i + 1 > USHRT_MAX)
        return;
    struct sembuf op {};
    op.sem_num = static_cast<unsigned short>(i + 1);
    op.sem_op = 1;
    op.sem_flg = SEM_UNDO;
    (void) semop(online_semid, &op, 1);   // not raised, the slot is probed instead
}

// Takes slot i's semaphore down before the slot is freed, and with it the
// owner's undo: the owner may still run for a while, and its hold must not
// carry over to whoever claims the slot next.
static void lower_slot_semaphore(int i)
{
    if (online_semid < 0 || i + 1 >= online_nsems || i + 1 > USHRT_MAX)
        return;
    semun arg{};
    arg.val = 0;
    (void) semctl(online_semid, i + 1, SETVAL, arg);
}

// The slot a new connection may take, under the site lock; -1 when none.
// Where "max_users" keeps a reserve for exempt users, connections that have
// not logged in hold at most the other slots: past that, or with no slot
// free, the newcomer takes the slot of the one that has waited longest
// without logging in, whose process is ended. Idle connections then cannot
// keep an exempt user from reaching the login that admits him.
static int claimable_slot()
{
    pid_t self = own_pid();
    int free = -1, waiting = 0, oldest = -1;
    slot_liveness owners;
    for (int i = 0; i < max_users; ++i) {
        pid_t owner = online[i].procid;
        // A slot left with our own id was a dead process's whose id came back.
        if (owner == 0 || owner == self || !owners.live(i)) {
            if (free < 0)
                free = i;
            continue;
        }
        if (field_is(online[i].username, sizeof(online[i].username), "-NEW-")) {
            ++waiting;
            if (oldest < 0 || connected_before(online[i], online[oldest]))
                oldest = i;
        }
    }
    bool reserve = max_users > non_exempt;
    if (free >= 0 && (!reserve || waiting < non_exempt))
        return free;
    if (!reserve || oldest < 0)
        return -1;
    // The slot is freed before the signal, and the ended process leaves it
    // alone; one whose end cannot be told keeps its slot.
    if (end_slot_process(oldest) < 0)
        return -1;
    return online[oldest].procid == 0 ? oldest : -1;
}

void init_shm()
{
    // The online table takes the key, the directory cache by default the next
    // and the extension table the one after.
    key_t key = read_ipc_key("ipc_key", 0xDEAD, 3);
    online_ipc_key = key;
    read_max_users();

    online_slot slot;
    memset(&slot, 0, sizeof(slot));   // padding too: other processes read the bytes
    bounded_copy(slot.username, "-NEW-", sizeof(slot.username));
    bounded_copy(slot.status, "Connecting...", sizeof(slot.status));
    qv_trunc_sprintf(slot.host, sizeof(slot.host), "%s@%s", remote.authuser, remote.host);
    slot.procid = own_pid();
    slot.login_time = static_cast<int32_t>(time(nullptr) + zonecorr);
    int64_t now = real_clock_usec();
    slot.tstart_sec = slot.txfer_sec = static_cast<int32_t>(now / 1000000);
    slot.tstart_usec = slot.txfer_usec = static_cast<int32_t>(now % 1000000);
    online_ext_slot ext;
    memset(&ext, 0, sizeof(ext));

    // The last process of the site removes the set while holding it; whoever
    // waited on it then starts over with a new one.
    for (int tries = 0;; ++tries) {
        open_semaphore(key);
        qv_assert(!is_qorvex_locked());
        int err = semaphore_op(-1, site_lock_limit());
        if (err == 0)
            break;
        if ((err == EIDRM || err == EINVAL) && tries < 3)
            continue;
        lock_failure(err);
    }
    site_lock_held = 1;

    if (max_users < 1) {
        qorvex_unlock();
        stringreply(550, str::shm_unavailable, 0);
        my_assert_fail("0", __FILE__, __LINE__, "init_shm");
    }
    int created;
    online = static_cast<online_slot*>(
        attach_segment(key, static_cast<size_t>(max_users) * sizeof(online_slot), 1, &online_shmid, &created));
    online_ext = static_cast<online_ext_slot*>(attach_segment(
        key + 2, static_cast<size_t>(max_users) * sizeof(online_ext_slot), 1, &online_ext_shmid, &created));

    int claim = claimable_slot();
    if (claim >= 0) {
        memcpy(&online[claim], &slot, sizeof(slot));
        memcpy(&online_ext[claim], &ext, sizeof(ext));
        own_slot = claim;
        raise_slot_semaphore(claim);
    }
    qorvex_unlock();

    if (own_slot < 0) {
        char path[4096];
        qv_sprintf(path, sizeof(path), "%s/text/sitefull", datapath);
        show_message_file(550, path);
        reply(550, "%s", "");
        dologout(0);
    }
}

static int last_attached(int shmid)
{
    struct shmid_ds ds {};
    return shmctl(shmid, IPC_STAT, &ds) == 0 && ds.shm_nattch == 1;
}

void clear_pid()
{
    if (own_slot < 0)
        return;
    // Under the site lock, so that no start-up attaches between the count of
    // attached processes and the removal. Without it (the set is gone, or a
    // holder is stuck: logout must not hang) the slot is still freed.
    int locked = online_semid >= 0 && semaphore_op(-1, 10) == 0;

    if (online && online[own_slot].procid == own_pid()) {
        // Only under the lock, where no start-up claims the slot meanwhile:
        // lowered later, the semaphore could be a newcomer's.
        if (locked)
            lower_slot_semaphore(own_slot);
        memset(&online[own_slot], 0, sizeof(online_slot));
        if (online_ext)
            memset(&online_ext[own_slot], 0, sizeof(online_ext_slot));
    }
    int removed = 0;
    if (online) {
        if (last_attached(online_shmid)) {
            int res = shmctl(online_shmid, IPC_RMID, nullptr);
            qv_assert(res != -1);
            removed = 1;
        }
        (void) shmdt(online);   // the process ends right after; nothing to do about a failure
        online = nullptr;
    }
    if (online_ext) {
        if (last_attached(online_ext_shmid)) {
            int res = shmctl(online_ext_shmid, IPC_RMID, nullptr);
            qv_assert(res != -1);
        }
        (void) shmdt(online_ext);
        online_ext = nullptr;
    }
    // Removing the set releases our hold and sends waiting start-ups back to
    // make a new one.
    if (removed)
        (void) semctl(online_semid, 0, IPC_RMID);   // gone already is as good
    else if (locked)
        (void) semaphore_op(1);                     // undo releases it at exit anyway
    own_slot = -1;
}

// --- The site lock ---

void qorvex_lock()
{
    qv_assert(!is_qorvex_locked());
    int err = semaphore_op(-1, site_lock_limit());
    if (err != 0)
        lock_failure(err);
    site_lock_held = 1;
}

void qorvex_unlock()
{
    qv_assert(is_qorvex_locked());
    int err = semaphore_op(1);
    if (err != 0) {
        // Cleared first: the logout would try to release it again.
        site_lock_held = 0;
        reply(550, "Server Error: (SEMOP) Failed: %d!", err);
        errorlog("semop() failed with errno %d", err);
        dologout(0);
    }
    site_lock_held = 0;
    log_foreign_segments();
}

int is_qorvex_locked()
{
    return site_lock_held;
}

// --- Writes to the own slot ---

static online_slot* held_slot()
{
    if (!online || own_slot < 0 || own_slot >= max_users)
        return nullptr;
    online_slot* s = &online[own_slot];
    return s->procid == own_pid() ? s : nullptr;
}

// Slot fields are read by other processes and tools as text padded with
// NULs: a shorter value must not leave the tail of a longer one behind.
static void set_slot_field(char* field, const char* text, size_t size)
{
    memset(field, 0, size);
    bounded_copy(field, text, size);
}

void online_set_status(const char* text)
{
    if (online_slot* s = held_slot())
        set_slot_field(s->status, text, sizeof(s->status));
}

void online_mark_tstart()
{
    if (online_slot* s = held_slot()) {
        int64_t now = real_clock_usec();
        s->tstart_sec = static_cast<int32_t>(now / 1000000);
        s->tstart_usec = static_cast<int32_t>(now % 1000000);
    }
}

void online_set_ssl(online_ssl state)
{
    if (online_slot* s = held_slot())
        s->ssl_flag = state;
}

void online_set_user(const char* name, const char* tagline)
{
    if (online_slot* s = held_slot()) {
        set_slot_field(s->username, name, sizeof(s->username));
        set_slot_field(s->tagline, tagline, sizeof(s->tagline));
    }
}

void online_set_tagline(const char* tagline)
{
    if (online_slot* s = held_slot())
        set_slot_field(s->tagline, tagline, sizeof(s->tagline));
}

void online_set_groupid(int gid)
{
    if (online_slot* s = held_slot())
        s->groupid = gid;
}

void online_set_currentdir(const char* dir)
{
    if (online_slot* s = held_slot())
        set_slot_field(s->currentdir, dir, sizeof(s->currentdir));
}

void online_start_rate_window()
{
    if (online_slot* s = held_slot()) {
        int64_t now = rate_clock_usec();
        s->txfer_sec = static_cast<int32_t>(now / 1000000);
        s->txfer_usec = static_cast<int32_t>(now % 1000000);
        s->bytes_txfer = 0;
    }
}

void online_set_bytes(uint64_t bytes)
{
    if (online_slot* s = held_slot())
        s->bytes_xfer = bytes;
}

void online_add_bytes(uint64_t bytes)
{
    if (online_slot* s = held_slot()) {
        s->bytes_xfer += bytes;
        s->bytes_txfer += bytes;
    }
}

void online_set_ext(online_ext_kind kind, const char* addr)
{
    if (held_slot() && online_ext) {
        online_ext[own_slot].kind = kind;
        set_slot_field(online_ext[own_slot].addr, addr, sizeof(online_ext[own_slot].addr));
    }
}

const char* online_own_status()
{
    return online && own_slot >= 0 ? online[own_slot].status : nullptr;
}

// --- Counts over the slots ---

// Slot texts are compared within their fields: another process may be
// writing the one being read.
static int field_is(const char* field, size_t size, const char* text)
{
    return strlen(text) < size && strncmp(field, text, size) == 0;
}

static int is_upload(const online_slot& s)
{
    return strncasecmp(s.status, "STOR", 4) == 0 || strncasecmp(s.status, "APPE", 4) == 0;
}

static int is_download(const online_slot& s)
{
    return strncasecmp(s.status, "RETR", 4) == 0;
}

// A process gone is the only answer that frees the slot: a process of
// another owner (EPERM) is alive. The slot is not zeroed here, outside the
// site lock, since a start-up may be claiming it at this moment.
static int process_exists(pid_t pid)
{
    return pid > 0 && !(kill(pid, 0) < 0 && errno == ESRCH);
}

int slot_liveness::up(int i)
{
    if (!read) {
        read = true;
        if (online_semid >= 0 && online_nsems > 1) {
            values.resize(static_cast<size_t>(online_nsems));
            semun arg{};
            arg.array = values.data();
            if (semctl(online_semid, 0, GETALL, arg) < 0)
                values.clear();   // every slot is probed then
        }
    }
    return static_cast<size_t>(i) + 1 < values.size() && values[static_cast<size_t>(i) + 1] > 0;
}

int slot_liveness::live(int i)
{
    if (!online || i < 0 || i >= max_users || online[i].procid == 0)
        return 0;
    return up(i) || process_exists(online[i].procid);
}

int howmanytimes(const char* name)
{
    int n = 0;
    slot_liveness owners;
    for (int i = 0; online && i < max_users; ++i)
        if (field_is(online[i].username, sizeof(online[i].username), name) && owners.live(i))
            ++n;
    return n;
}

// The host part of a slot's "ident@host": the text after the last "@".
static int slot_host_is(const online_slot& s, const char* host)
{
    char text[sizeof(s.host) + 1];
    memcpy(text, s.host, sizeof(s.host));
    text[sizeof(s.host)] = '\0';
    const char* at = strrchr(text, '@');
    return strcmp(at ? at + 1 : text, host) == 0;
}

login_census::login_census(const char* name, int gid)
{
    slot_liveness owners;
    for (int i = 0; online && i < max_users; ++i) {
        const online_slot& s = online[i];
        if (s.procid == 0)
            continue;
        unsigned kinds = 1u << SITE;
        if (field_is(s.username, sizeof(s.username), name)) {
            kinds |= 1u << ACCOUNT;
            if (slot_host_is(s, remote.host))
                kinds |= 1u << ADDRESS;
        }
        if (s.groupid == gid)
            kinds |= 1u << GROUP;
        slots.push_back({s.procid, kinds, owners.up(i) ? 1 : -1});
    }
}

int login_census::reaches(kind k, long long limit)
{
    // Slots known alive, and slots not known dead.
    long long alive = 0, held = 0;
    for (const counted& c : slots)
        if ((c.kinds >> k) & 1) {
            alive += c.live == 1;
            held += c.live != 0;
        }
    for (size_t j = 0; j < slots.size() && alive < limit && held >= limit; ++j) {
        counted& c = slots[j];
        if (!((c.kinds >> k) & 1) || c.live != -1)
            continue;
        c.live = process_exists(c.pid);
        if (c.live)
            ++alive;
        else
            --held;
    }
    return alive >= limit;
}

int howmanygrp(int gid)
{
    int n = 0;
    slot_liveness owners;
    for (int i = 0; online && i < max_users; ++i)
        if (online[i].groupid == gid && owners.live(i))
            ++n;
    return n;
}

int check_simul(const char* name, int limit)
{
    return login_census(name, 0).reaches(login_census::ADDRESS, limit);
}

int check_simul_xfers(const char* name, int limit, int direction)
{
    if (limit == 0)
        return 1;
    int n = 0;
    slot_liveness owners;
    for (int i = 0; online && i < max_users; ++i) {
        const online_slot& s = online[i];
        if (i == own_slot || s.bytes_xfer == 0 || !owners.live(i))
            continue;
        if (name && !field_is(s.username, sizeof(s.username), name))
            continue;
        if (direction == 1 ? is_upload(s) : is_download(s))
            ++n;
    }
    return n >= limit;
}

int upload_running(const char* path)
{
    slot_liveness owners;
    for (int i = 0; online && i < max_users; ++i) {
        const online_slot& s = online[i];
        if (i == own_slot || !is_upload(s) || !field_is(s.currentdir, sizeof(s.currentdir), path))
            continue;
        if (owners.live(i))
            return 1;
    }
    return 0;
}

int users_online(int visible_only)
{
    int n = 0;
    slot_liveness owners;
    for (int i = 0; online && i < max_users; ++i)
        if (owners.live(i) && (!visible_only || online_visible(i)))
            ++n;
    return n;
}

int online_visible(int i)
{
    if (has_access("-showhiddenusers", 1, 0, nullptr))
        return 1;
    const online_slot& s = online[i];
    if (s.procid == own_pid())
        return 1;
    char dir[sizeof(s.currentdir) + 1];
    memcpy(dir, s.currentdir, sizeof(s.currentdir));
    dir[sizeof(s.currentdir)] = '\0';
    if (rights_check("hideinwho", dir, RIGHTS_PATH_AS_DIRECTORY))
        return 0;
    // Only a "hideuser" rule needs the slot's user file; without one a count
    // over the table (a cookie of every welcome text) reads no file per slot.
    config_entry* cursor = nullptr;
    if (!getaclentry("hideuser", &cursor))
        return 1;
    char name[sizeof(s.username) + 1];
    memcpy(name, s.username, sizeof(s.username));
    name[sizeof(s.username)] = '\0';
    if (invaliduser(name, 0) == 0 && load_userfile(name) == 0 && has_access_ug("hideuser", 1, 0, nullptr))
        return 0;
    return 1;
}

// --- Speed limits ---

void real_sleep_usec(int64_t usec)
{
    struct timespec left {};
    left.tv_sec = static_cast<time_t>(usec / 1000000);
    left.tv_nsec = static_cast<long>(usec % 1000000) * 1000;
    // A signal whose handler returns (the watchdog's tick) must not cut the wait.
    while (nanosleep(&left, &left) < 0 && errno == EINTR) {
    }
}

// The first "speed_limit" line that applies to the path; null when none.
static config_entry* speed_limit_line(const char* path)
{
    config_entry* cursor = nullptr;
    for (config_entry* e = getaclentry("speed_limit", &cursor); e; e = getaclentry("speed_limit", &cursor)) {
        if (!e->args[0])
            return nullptr;
        if (e->args[3] && !has_access("speed_limit", 1, 3, e))
            continue;
        if (!compare(e->args[0], path, 0))
            continue;
        return e;
    }
    return nullptr;
}

long long get_global_rate(const char* path, int download)
{
    config_entry* e = speed_limit_line(path);
    if (!e)
        return 0;
    const char* v = download ? (e->args[1] ? e->args[1] : e->args[2]) : e->args[2];
    return v ? strtoll(v, nullptr, 10) : 0;
}

static double window_elapsed(const online_slot& s, int64_t now)
{
    return static_cast<double>(now - (static_cast<int64_t>(s.txfer_sec) * 1000000 + s.txfer_usec));
}

static void rate_sleep(double usec)
{
    if (usec >= 1)
        rate_sleep_usec(static_cast<int64_t>(usec));
}

// All times in microseconds. A slot takes part in the site limit while its
// rate window holds more than 1023 bytes; the own slot waits until it keeps
// its share of the limit among the slots under the same line.
config_entry* speed_limit_rule(const char* path)
{
    return speed_limit_line(path);
}

void check_rate(const char* path, uint64_t user_limit, int download)
{
    check_rate_rule(speed_limit_line(path), user_limit, download);
}

void check_rate_rule(const config_entry* line, uint64_t user_limit, int download)
{
    if (!online || own_slot < 0)
        return;
    const char* site_arg = line ? line->args[download ? 1 : 2] : nullptr;
    double site_limit = site_arg ? static_cast<double>(strtoull(site_arg, nullptr, 10)) : 0;
    double limit = static_cast<double>(user_limit);
    if (site_limit == 0 && limit == 0)
        return;

    int64_t now = rate_clock_usec();
    const online_slot& own = online[own_slot];
    double elapsed = 0;
    if (site_limit > 0) {
        double target = 0, sum_elapsed = 0, sum_bytes = 0;
        int taking_part = 0;
        for (int i = 0; i < max_users; ++i) {
            const online_slot& s = online[i];
            if (s.bytes_txfer <= 1023 || s.procid == 0 || is_download(s) != (download != 0))
                continue;
            double slot_elapsed = window_elapsed(s, now);
            if (i == own_slot) {
                elapsed = std::max(slot_elapsed, 1000.0);
                if (limit > 0)
                    target = static_cast<double>(s.bytes_txfer) / limit * 1000000;
            }
            char dir[sizeof(s.currentdir) + 1];
            memcpy(dir, s.currentdir, sizeof(s.currentdir));
            dir[sizeof(s.currentdir)] = '\0';
            if (compare(line->args[0], dir, 0)) {
                sum_elapsed = std::max(sum_elapsed + slot_elapsed, 1000.0);
                sum_bytes += static_cast<double>(s.bytes_txfer);
                ++taking_part;
            }
        }
        if (limit > 0 && elapsed < target) {
            rate_sleep(target - elapsed);
            sum_elapsed += target - elapsed;
            elapsed = target;
        }
        if (taking_part > 0 && sum_bytes / site_limit * 1000000 >= sum_elapsed) {
            double share = static_cast<double>(own.bytes_txfer) / (site_limit / taking_part) * 1000000;
            if (elapsed < share)
                rate_sleep(share - elapsed);
        }
    } else {
        double bytes = static_cast<double>(own.bytes_txfer);
        if (bytes < 1024)
            return;
        elapsed = window_elapsed(own, now);
        double target = bytes / limit * 1000000;
        double waited = std::max(elapsed, 1000.0);
        if (waited < target)
            rate_sleep(target - waited);
    }
    if (elapsed > 1000000)
        online_start_rate_window();
}

// --- Ending other connections ---

// /proc as it is before the change of root, which leaves no /proc inside the
// site. Opened before main() runs, above the standard descriptors so that
// one closed at start stays closed for main's checks.
static int proc_dir = -1;

[[gnu::constructor]] static void open_proc_dir()
{
    unique_fd fd(open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (fd.fd < 0)
        return;
    proc_dir = fcntl(fd.fd, F_DUPFD_CLOEXEC, 3);
}

// 1 when the process runs the same program as this one, 0 when it runs
// another or is gone, -1 when /proc cannot tell.
static int same_program(pid_t pid)
{
    if (proc_dir < 0)
        return -1;
    char self[PATH_MAX], other[PATH_MAX], name[32];
    ssize_t n = readlinkat(proc_dir, "self/exe", self, sizeof(self));
    if (n < 0)
        return -1;
    snprintf(name, sizeof(name), "%d/exe", static_cast<int>(pid));
    ssize_t m = readlinkat(proc_dir, name, other, sizeof(other));
    if (m < 0)
        return errno == ENOENT || errno == ESRCH ? 0 : -1;
    return n == m && memcmp(self, other, static_cast<size_t>(n)) == 0;
}

static void free_slot(int i, pid_t pid)
{
    if (online[i].procid != pid)
        return;   // its process ended meanwhile and the slot is someone else's now
    lower_slot_semaphore(i);
    memset(&online[i], 0, sizeof(online_slot));
    if (online_ext)
        memset(&online_ext[i], 0, sizeof(online_ext_slot));
}

int end_slot_process(int i)
{
    pid_t pid = online[i].procid;
    if (pid <= 0)
        return 0;
    // The descriptor pins the process: should it end and its id be reused
    // while we look, the signal below fails instead of reaching the newcomer.
    unique_fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    if (pidfd.fd < 0 && errno == ESRCH) {
        free_slot(i, pid);
        return 0;
    }
    int same = same_program(pid);
    if (same <= 0) {
        if (same == 0)
            free_slot(i, pid);
        else
            errorlog("cannot tell whether process %d is a daemon of this site: %m", static_cast<int>(pid));
        return same;
    }
    // Freed before the signal: the victim's own logout leaves a slot alone
    // that is no longer its, and a start-up may claim it at once.
    free_slot(i, pid);
    long rc = pidfd.fd >= 0 ? syscall(SYS_pidfd_send_signal, pidfd.fd, SIGTERM, nullptr, 0) : kill(pid, SIGTERM);
    return rc == 0 ? 1 : 0;
}
