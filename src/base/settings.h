// Settings read once at start-up into globals that the rest of the daemon
// uses; a configuration reload does not read them again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

extern char datapath[4096];
extern char pwd_path[4096];
extern char grp_path[4096];
extern time_t zonecorr;          // seconds added to every stored time

extern char botscript_path[4096];
extern int botscript_all_characters;
extern int mmap_amount;
extern int sendfile_size;
extern int ul_buffered_write_size;
extern int min_freespace;
extern int use_dir_size;         // 0 off; 1 B, 2 K, 3 M, 4 G
extern int speedindex;           // into speedunits
extern int sizeindex;            // into sizeunits
extern long long hide_user;      // -1 none
extern long long hide_group;
extern int ul_buffer_size;
extern char* ul_buffer;
extern int dl_buffer_size;
extern char* dl_buffer;
extern int ignore_recursive_dirlist;
extern char switches[30];
extern int maxstars;
extern int file_dl_count;
extern int total_sim_downloads;  // -1 no limit
extern int total_sim_uploads;

extern const char* const speedunits[];
extern const char* const sizeunits[];
constexpr int UNIT_COUNT = 8;

// Right after the change of root: "datapath"; the caller then sets
// logging_initialized and calls read_path_settings().
void read_datapath_setting();
// "pwd_path", "grp_path" and "timezone".
void read_path_settings();
// The settings read after the online table is attached, in two steps that the
// caller separates by the banner (unless implicit TLS holds it back). A value
// out of range or a buffer that cannot be allocated ends the connection.
void read_limit_settings();
void read_remaining_settings();
// The entry of the unit table whose first letter is that of text (any case).
int unit_index(const char* text, const char* const* units, int fallback);
