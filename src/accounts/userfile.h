// The in-memory user record and the user files "<datapath>/users/<name>":
// the reader, the writer, the names a user file may have and its lock.
#pragma once

#include "accounts/flags.h"
#include "accounts/lockfile.h"

#include <cstddef>
#include <cstdint>
#include <sys/stat.h>

enum user_ip_kind : int32_t {
    USER_IP_ADDRESS = 0,         // an "IP" line: the host part matches the address
    USER_IP_HOST = 1,            // a "DNS" line: the host part matches the host name
};

struct user_ip {
    char text[256];              // ident@host mask
    user_ip_kind kind;
    user_ip* next;
};

struct xfer_stats {
    uint32_t files;
    uint64_t amount;             // KiB
    uint64_t seconds;            // transfer time
};

struct section_stats {
    int64_t credits;             // KiB
    int16_t ratio;               // 0 leech, -1 same as section 0
    xfer_stats allup, alldn, wkup, wkdn, dayup, daydn, monthup, monthdn;
    int64_t nuke_last;
    uint32_t nuke_count;
    uint64_t nuke_amount;        // MiB
};

constexpr int MAX_SECTIONS = 10;
constexpr int MAX_GROUPS = 10;

// The texts tagline and comment never hold "#": the reader takes it for the
// start of a remark, so the commands that set them refuse it.
struct userfile {
    char name[24];
    int16_t allotment_section;
    uint64_t wkly_allotment;     // KiB
    int32_t idle_time;           // seconds, -1 the server's default
    uint64_t max_dlspeed;        // bytes per second, 0 none
    uint64_t max_ulspeed;
    int16_t timeframe[2];        // first and last hour of login
    char flags[FLAGS_SIZE];
    char tagline[64];
    char startup_dir[65];
    int64_t added_time;
    int64_t expires;             // 0 never
    char added_by[24];
    int32_t num_logins[2];       // concurrent; per address (0 unlimited)
    section_stats sections[MAX_SECTIONS];
    int32_t login_count;
    int64_t last_login;
    int32_t time_limit;          // minutes, 0 none
    int64_t time_on_today;       // seconds
    char groups[MAX_GROUPS][15]; // slot 0 is the primary group; filled slots first
    int16_t group_gadmin[MAX_GROUPS];
    char private_groups[MAX_GROUPS][15];
    user_ip* ip_list;            // owned by the record
    char comment[50];
    int32_t max_sim_down;        // -1 unlimited
    int32_t max_sim_up;
    // The most section columns a statistics line of the file held when it
    // was loaded: the writer keeps them all, so that a configuration that
    // names fewer sections never drops another section's numbers.
    int32_t stored_sections;
};

// --- Records ---

// For a record never used: forgets the mask list without freeing it, then clears.
void init_user(userfile* u);
// Every field to its default; the mask list is freed.
void clear_user_struct(userfile* u);
// dest becomes a copy of src with its own mask list (empty masks left out).
// The two must differ. Returns 0.
int copy_user(userfile* dest, const userfile* src);

// --- Names ---

// 0 usable; 1 bad characters; 2 reserved name; 3 owned by HIDDEN_USERFILE_ID
// in both ids in a walk; 4 no such file; 5 not a regular file.
int invaliduser(const char* name, int walk);
// The same, with what stat said of the file, for 0, 3 and 5; a walk that
// holds the folder of user files open passes it (else -1).
int invaliduser_stat(const char* name, int walk, struct stat* out, int users_dir);
// Walks over the user files pass by the files owned by this user and group id.
constexpr unsigned HIDDEN_USERFILE_ID = 99;

// --- Reading and writing ---

// Loads the user's file (or a template, "default.user", "default.<group>")
// into ug; the user's own file also refreshes uf. 0 success, 1 failure, with
// an error-log line; ug then holds what was read. A template's HOMEDIR line
// sets defhomedir, which every template load empties first.
int load_userfile(const char* name);

// A read-modify-write of a user file: lock_userfile (or lockload_userfile),
// load, change ug, then update_user, which releases the lock, or
// unlock_userfile when nothing is written. 0 locked (and loaded), 1 not;
// after a failed load the lock is still held.
int lock_userfile(const char* name);
void unlock_userfile(const char* name);
// lock_userfile with the privileged section that took the lock left open
// in raised (take_pid_lock_raised): the load, the rewrite and the release
// that follow share its one raise.
int lock_userfile_raised(const char* name, std::optional<priv_section>& raised);
int lockload_userfile(const char* name);
// lock_userfile then unlock_userfile, the lock let go in the privileged
// section that took it: 0 when the lock could be taken, 1 not.
int probe_userfile(const char* name);
// lockload_userfile for a command: 0 locked and loaded; 1 after string 370
// (a continued line when continued is 1) with nothing held.
int lockload_userfile_answered(int code, const char* name, int continued);
// Waits while another process holds the name's lock; the lock of a process
// that has ended is broken at once, that of a stuck one after five minutes.
void wait_for_unlock(const char* name);
// Writes the record to its user file through a new file and a rename, and
// releases its lock. 0 written (or nothing to write), 1 not: the old file
// then stays whole.
int update_user(userfile* record);
// The same with the lock kept: a change of several files under their locks
// checks each write and can still put a written one back. 0 written.
int write_user(userfile* record);

// --- Shared with the group files ---

// Calls each for every line of the text, cut at its first "#"; the text is
// cut into lines in place.
void for_each_line(char* text, void (*each)(char* line));
// Keywords longer than this are nobody's: their lines are skipped.
constexpr size_t KEYWORD_MAX = 19;
// One line of a keyword file cut into pieces in place: the keyword, then
// either the rest of the line (the text keywords) or blank-separated values.
struct keyword_line {
    char* key;
    char* rest;                  // after the keyword and one separator
    char* values[30];
    int count;
};
// 0 for a line without a keyword.
int split_keyword_line(char* line, keyword_line* out);
// At most max_values (30 or fewer) values from rest into values and count.
void split_values(keyword_line* l, int max_values);

// The folder under the data path that holds one kind of account file and
// its locks, and what the log line of a forced unlock puts before the name.
struct account_files {
    const char* folder;
    const char* what;
};
inline constexpr account_files USER_FILES{"users", ""};
inline constexpr account_files GROUP_FILES{"groups", "group "};

// 1 for the names no account file may have: the directories themselves,
// and the forms of a lock, a template and a rewrite's temporary file.
int reserved_account_name(const char* name);
// 1 when a name may not be given to a new account or group, though a file
// could bear it: a control byte or a byte above ASCII, which would be stored
// as it is in the account files, listings and log lines; a leading "-",
// which the site programs that receive the name would read as an option, and
// the access rules as "-user"; the characters of the list forms ("{ a b }",
// "*", "=group", patterns, comma lists) and of a negated rule ("!"), which
// would make the name select others wherever names are listed. Names that
// exist already are still reached by the commands that act on them.
int forbidden_new_name(const char* name);
// "<datapath>/<folder>/<name>".
void account_file_path(const account_files& files, const char* name, char* path, size_t size);
// The lock of one account file, "<datapath>/<folder>/<name>.lock", as
// wait_for_pid_lock, take_pid_lock and remove_pid_lock (lockfile.h). The name must
// have passed its check.
void wait_for_account_unlock(const account_files& files, const char* name);
int lock_account_file(const account_files& files, const char* name);
void unlock_account_file(const account_files& files, const char* name);
// replace_account_file for the named account file and its lock.
int replace_locked_account_file(const account_files& files, const char* name, const char* text, size_t len,
                                const char* kind);

// Replaces the file at path by the text through "<path>.<pid>" and a rename,
// keeping owner, group and mode (at least 0644), and releases lock_path in
// every case. kind ("userfile", "groupfile") names the file in log lines.
// 0 replaced, 1 not: the old file then stays whole.
int replace_account_file(const char* path, const char* lock_path, const char* text, size_t len,
                         const char* kind);
// The same, keeping the lock when release is 0.
int replace_account_file_held(const char* path, const char* lock_path, const char* text, size_t len,
                              const char* kind, int release);
