// The statistics lists the top lists print from: one entry per user with the
// counters of one period of one section (or his nukes), one accumulator per
// group summing its members, filled by walking every user file, and the sorts.
#pragma once

#include <cstdint>

// One listed user.
struct stats_user {
    char name[24];
    char tagline[64];
    uint64_t up;                     // KiB in the period; in the nuke list: times nuked
    uint64_t down;                   // KiB
    uint32_t files_up;
    uint32_t files_down;
    int64_t seconds_up;
    int64_t seconds_down;
    float up_speed;                  // KiB/s, 0 without upload time
    float down_speed;
    uint64_t nuked;                  // MiB, nuke list only
    char group[15];                  // primary group, empty when none
    char sort_mark;                  // '0' not yet placed, '1' placed
    stats_user* next;
};

// One group's sums over its members.
struct stats_group {
    char name[24];
    char description[30];
    int32_t members;
    int32_t files_up;
    uint64_t up;                     // KiB
    int32_t files_down;
    uint64_t down;                   // KiB
    char sort_mark;
    stats_group* next;
};

// Periods of build_info.
enum stats_period : int {
    STATS_PERIOD_ALL = 1,
    STATS_PERIOD_WEEK = 2,
    STATS_PERIOD_DAY = 3,
    STATS_PERIOD_MONTH = 4,
    STATS_PERIOD_NUKES = 5,
};
// Periods of accum_stats and update_group: the order differs for day and month.
enum group_period : int {
    GROUP_PERIOD_ALL = 1,
    GROUP_PERIOD_WEEK = 2,
    GROUP_PERIOD_MONTH = 3,
    GROUP_PERIOD_DAY = 4,
};

// --- Building (section must be set first) ---

// Calls each for every user file that invaliduser with the walk flag accepts
// and load_userfile loads (the record in ug), in directory order. 0, or -1
// when the users directory cannot be opened.
int walk_user_files(int walk, void (*each)(void* ctx), void* ctx);

// The user list from every user file, in directory order; with a group, only
// the users who hold it as a group or private group. uptr is left at the head.
void build_info(int period, const char* group);
// The group list: one accumulator per entry of the group list held in memory,
// in file order, then every user added into his primary group's.
void accum_stats(int period);
// Fill the entry at uptr from ug, for section.
void uf_into_user();
void uf_into_user_wk();
void uf_into_user_day();
void uf_into_user_month();
void uf_into_user_nuke();
// Adds ug to its primary group's accumulator ("NoGroup" without a group);
// a user whose group has none is not counted.
void update_group(int period);

// --- Sorting: descending, equal keys keep their list order ---

void qs_list_up();
void qs_list_down();
void qs_list_gup();
void qs_list_gdn();

// --- Entries and lists ---

void clear_user(stats_user* u);
void clear_group(stats_group* g);
// Frees both lists and clears their heads and cursors.
void free_stats_lists();
