// The in-memory user record and the user files "<datapath>/users/<name>".
#pragma once

#include <cstdint>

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

struct userfile {
    char name[24];
    int16_t allotment_section;
    uint64_t wkly_allotment;     // KiB
    int32_t idle_time;           // seconds, -1 the server's default
    uint64_t max_dlspeed;        // bytes per second, 0 none
    uint64_t max_ulspeed;
    int16_t timeframe[2];        // first and last hour of login
    char flags[50];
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
    user_ip* ip_list;
    char comment[50];
    int32_t max_sim_down;        // -1 unlimited
    int32_t max_sim_up;
};

void init_user(userfile* u);
void clear_user_struct(userfile* u);
// dest becomes a copy of src with its own mask list.
void copy_user(userfile* dest, const userfile* src);
// 0 usable; 1 bad characters; 2 reserved name; 3 owned by HIDDEN_USERFILE_ID
// in both ids in a walk; 4 no such file; 5 not a regular file.
int invaliduser(const char* name, int walk);
// Walks over the user files pass by the files owned by this user and group id.
constexpr unsigned HIDDEN_USERFILE_ID = 99;
// Loads the user's file into ug. 0 success, 1 failure.
int load_userfile(const char* name);

// A read-modify-write of a user file: lock_userfile (or lockload_userfile),
// load, change ug, then update_user, which releases the lock, or
// unlock_userfile when nothing is written. 0 locked (and loaded), 1 not.
int lock_userfile(const char* name);
void unlock_userfile(const char* name);
int lockload_userfile(const char* name);
// Writes the record to its user file and releases its lock. 0 written, 1 not.
int update_user(userfile* record);

// Flag characters and their types. The types with a meaning of their own are
// named; the others mean what the site's access rules make of them.
enum user_flag_type {
    FLAG_TYPE_SITEOP = 0,
    FLAG_TYPE_GADMIN = 1,
    FLAG_TYPE_GLOCK = 2,
    FLAG_TYPE_EXEMPT = 3,        // from the site-wide limits of logins and transfers
    FLAG_TYPE_COLOR = 4,         // colour replies
    FLAG_TYPE_DELETED = 5,
    FLAG_TYPE_IDLER = 9,         // no idle limit
    FLAG_TYPE_USEREDIT = 14,
    FLAG_TYPE_ANONYMOUS = 16,
};
// The type of a flag character, -1 for one without a type.
int flag_type(char c);
// 1 when some character of the flag string has the type.
int has_type(const char* flags, int type);
// Applies a change such as "+1A-6" (flags before the first sign are ignored)
// and sorts the string; the number of flags added or removed.
int change_flags(char* flags, const char* change);
