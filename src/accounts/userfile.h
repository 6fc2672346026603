// The in-memory user record and the user files "<datapath>/users/<name>".
#pragma once

#include <cstdint>

struct user_ip {
    char text[256];              // ident@host mask
    int32_t kind;                // 0 address mask ("IP"), 1 host-name mask ("DNS")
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
// 0 usable; 1 bad characters; 2 reserved name; 3 owned 99:99 in a walk;
// 4 no such file; 5 not a regular file.
int invaliduser(const char* name, int walk);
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

// Flag characters and their types: 0 siteop, 1 gadmin, 2 glock, 3 exempt,
// 4 colour replies, 5 deleted, 9 idler, 14 useredit, 16 anonymous.
int flag_type(char c);
// 1 when some character of the flag string has the type.
int has_type(const char* flags, int type);
// Applies a change such as "+1A-6" (flags before the first sign are ignored)
// and sorts the string; the number of flags added or removed.
int change_flags(char* flags, const char* change);
