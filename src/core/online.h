// The shared online table: one slot per connection in System V shared memory
// that every daemon of the site reads, its extension table, the site lock
// (a semaphore, in a set with one more per slot that its owner holds up while
// it runs), privileged sections, the counts over the slots and the speed
// limits computed from them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <type_traits>
#include <vector>

// --- The records ---

enum online_ssl : int16_t {
    ONLINE_SSL_NONE = 0,
    ONLINE_SSL_CTRL = 1,             // control connection protected
    ONLINE_SSL_CTRL_DATA = 2,        // control and data connections protected
};

// Read by every process of the site and by outside tools that map the
// segment: host byte order, the 64-bit counters on 4-byte boundaries, two
// bytes of padding before groupid. Slots are zeroed whole, padding included.
#pragma pack(push, 4)
struct online_slot {
    char tagline[64];
    char username[24];               // "-NEW-" until login
    char status[256];                // the current command line
    online_ssl ssl_flag;
    char host[256];                  // "ident@host"
    char currentdir[256];            // during a binary transfer the file's path
    int32_t groupid;
    int32_t login_time;              // connection time plus zonecorr
    int32_t tstart_sec;              // last command or transfer start, no correction
    int32_t tstart_usec;
    int32_t txfer_sec;               // start of the current rate window
    int32_t txfer_usec;
    uint64_t bytes_xfer;             // moved by the running transfer
    uint64_t bytes_txfer;            // moved in the current rate window
    int32_t procid;                  // the owner's process id; 0 free
};
#pragma pack(pop)
static_assert(sizeof(online_slot) == 904);
static_assert(offsetof(online_slot, tagline) == 0);
static_assert(offsetof(online_slot, username) == 64);
static_assert(offsetof(online_slot, status) == 88);
static_assert(offsetof(online_slot, ssl_flag) == 344);
static_assert(offsetof(online_slot, host) == 346);
static_assert(offsetof(online_slot, currentdir) == 602);
static_assert(offsetof(online_slot, groupid) == 860);
static_assert(offsetof(online_slot, login_time) == 864);
static_assert(offsetof(online_slot, tstart_sec) == 868);
static_assert(offsetof(online_slot, tstart_usec) == 872);
static_assert(offsetof(online_slot, txfer_sec) == 876);
static_assert(offsetof(online_slot, txfer_usec) == 880);
static_assert(offsetof(online_slot, bytes_xfer) == 884);
static_assert(offsetof(online_slot, bytes_txfer) == 892);
static_assert(offsetof(online_slot, procid) == 900);
static_assert(sizeof(online_ssl) == 2);
static_assert(std::is_trivially_copyable_v<online_slot>);
static_assert(std::is_standard_layout_v<online_slot>);

// The kind of the connection's last data connection.
enum online_ext_kind : int32_t {
    ONLINE_EXT_KIND_NONE = 0,
    ONLINE_EXT_KIND_PASSIVE = 1,
    ONLINE_EXT_KIND_ACTIVE = 2,
};

// One per slot, same index; the active-address choice of other processes reads it.
struct online_ext_slot {
    online_ext_kind kind;
    char addr[48];                   // local address text of that data connection
};
static_assert(sizeof(online_ext_slot) == 52);
static_assert(offsetof(online_ext_slot, kind) == 0);
static_assert(offsetof(online_ext_slot, addr) == 4);
static_assert(std::is_trivially_copyable_v<online_ext_slot>);
static_assert(std::is_standard_layout_v<online_ext_slot>);

// --- Start and end of the connection ---

// Attaches the shared objects and claims this connection's slot; ends
// the connection on failure or when every slot is taken.
void init_shm();
// The hexadecimal key of a keyword ("ipc_key", "ipc_key_dirlog"), or def
// when the line is missing. The key and the span - 1 keys after it must lie
// in 1..INT_MAX; a value that does not parse or leaves that range is
// refused with a reply and an error-log line, and the connection ends.
int read_ipc_key(const char* keyword, int def, int span);
// Gets and attaches a segment that another service keeps beside the table;
// the caller holds the site lock. Ends the connection as init_shm() does on
// failure; *created tells whether this process made it.
void* attach_site_segment(int key, size_t size, int* shmid, int* created);
// Frees the own slot and detaches; the last process attached removes the
// online and extension tables and the semaphore.
void clear_pid();

// --- The site lock ---

// Both end the connection when the semaphore operation fails; locking twice or
// unlocking without the lock is an assertion report.
void qorvex_lock();
void qorvex_unlock();
int is_qorvex_locked();

// The site lock from construction to the end of the scope. Inside a
// privileged section the section comes first, so it is declared first.
struct site_lock {
    site_lock() { qorvex_lock(); }
    ~site_lock()
    {
        if (is_qorvex_locked())
            qorvex_unlock();
    }
    site_lock(const site_lock&) = delete;
    site_lock& operator=(const site_lock&) = delete;
};


// --- Writes to the own slot ---

// Each writes only while the slot still carries this process's id: a slot
// that KILL or KICK took away and another connection claimed stays theirs.
void online_set_status(const char* text);          // cut to the field
void online_mark_tstart();                         // tstart = now: idle or transfer start
void online_set_ssl(online_ssl state);
void online_set_user(const char* name, const char* tagline);
void online_set_tagline(const char* tagline);
void online_set_groupid(int gid);
void online_set_currentdir(const char* dir);
void online_start_rate_window();                   // window start = now, its bytes 0
void online_set_bytes(uint64_t bytes);             // bytes of the running transfer
void online_add_bytes(uint64_t bytes);             // to the transfer and the window
void online_set_ext(online_ext_kind kind, const char* addr);
// The own slot's current command, or null when no slot is held; for the crash report.
const char* online_own_status();

// --- Counts over the slots (read without the site lock) ---

// Whether the slots' owners still run, for one walk over the table. A
// process killed outright never frees its slot: until a start-up claims it
// again, it counts for nothing and is shown nowhere. The slots' semaphores
// are read all at once when the walk first needs one; a slot whose
// semaphore is not up is asked with a signal-0 probe.
class slot_liveness {
public:
    // 1 when slot i is held by a process that still exists.
    int live(int i);
    // 1 when slot i's semaphore says its owner runs; 0 tells nothing.
    int up(int i);

private:
    std::vector<unsigned short> values;
    bool read = false;
};

int howmanytimes(const char* name);
// The counts a login is refused at, each over the slots whose processes
// still exist. The table and the slots' semaphores are read once; a
// question then probes only the slots of its own count that no semaphore
// vouches for, each slot at most once for all questions, and only until the
// answer is certain: a count whose occupied slots fall short of the limit
// needs none.
class login_census {
public:
    enum kind { SITE, ADDRESS, ACCOUNT, GROUP, KINDS };
    // SITE: every occupied slot, the own one included; ACCOUNT: the slots
    // of the name; ADDRESS: those of them whose host is remote.host; GROUP:
    // the slots of the group id.
    login_census(const char* name, int gid);
    // 1 when the count of the kind is at least the limit (always when the
    // limit is 0 or less).
    int reaches(kind k, long long limit);

private:
    struct counted {
        pid_t pid;
        unsigned kinds;
        int live;                    // -1 not probed yet
    };
    std::vector<counted> slots;
};
int howmanygrp(int gid);
// 1 when the slots of the name whose host part equals remote.host number at
// least the limit.
int check_simul(const char* name, int limit);
// 1 when at least the limit of other slots (of the user, of anyone when name
// is null) are transferring: direction 1 uploads (STOR, APPE), else downloads
// (RETR). Limit 0 gives 1.
int check_simul_xfers(const char* name, int limit, int direction);
// 1 when another slot whose process still runs is uploading the path (a
// slot shows the file's path during a transfer).
int upload_running(const char* path);
// Occupied slots; with visible_only, those the logged-in user may see.
int users_online(int visible_only);
// 1 when the logged-in user may see slot i in the user listings. Under a
// "hideuser" rule, loads the slot's user file into ug to check it.
int online_visible(int i);

// --- Speed limits ---

// The "speed_limit" value for the path, 0 when none applies.
long long get_global_rate(const char* path, int download);
// Throttles the running transfer by sleeping, through rate_sleep_usec, until
// the own slot keeps the site limit of the path and the user limit (bytes
// per second, 0 none).
void check_rate(const char* path, uint64_t user_limit, int download);
// The "speed_limit" line for the path (null when none), for a transfer that
// looks it up once and then throttles each chunk with check_rate_rule.
struct config_entry;
config_entry* speed_limit_rule(const char* path);
void check_rate_rule(const config_entry* line, uint64_t user_limit, int download);
// The system's clock (microseconds since the epoch) and a sleep that signals
// do not cut short: the start values of rate_clock_usec and rate_sleep_usec.
int64_t real_clock_usec();
void real_sleep_usec(int64_t usec);

// --- Ending other connections (SITE KILL, KICK, ghost logins) ---

// Frees slot i and sends SIGTERM to its process when that is still a daemon
// of this site (same program); a slot whose process is gone or runs another
// program is only freed. Call inside a privileged section. 1 signalled, 0
// only freed, -1 /proc could not tell (nothing changed).
int end_slot_process(int i);
