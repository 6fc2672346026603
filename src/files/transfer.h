// RETR and STOR, and the statistics line they and SITE STAT show.
#pragma once

#include <cstdint>

struct site_call;

// What the running transfer is, kept in transflag.
enum transflag_t : int32_t {
    TRANSFLAG_EMPTY = 0,
    TRANSFLAG_DOWNLOAD = 1,
    TRANSFLAG_UPLOAD = 2,
    TRANSFLAG_LIST = 3,
};

// TYPE's code, kept in transfer_type; the grammar hands TYPE's codes over
// in the same values.
enum transfer_type_code : std::uint8_t { TYPE_A = 1, TYPE_E = 2, TYPE_I = 3, TYPE_L = 4 };

// 0 after a transfer was attempted, 1 when refused before it.
int retrieve(const char* name);
// mode "w" (STOR) or "a" (APPE); unique is always 0 from the parser.
int store(const char* name, const char* mode, int unique);
// The statistics line: the final 226 reply, or a continued line.
void show_stats(int continued);
// SITE STAT: the statistics line as the final reply.
int sitecmd_stat(const site_call& call);

// Measures the file system of path ("." when null) into free_space and
// free_space_gib; both 0 when it cannot be measured.
void get_free_space(const char* path);
// Settles a transfer the logout cut short: the upload check of a partial
// upload, the charge of a partial download.
void settle_cut_transfer();

// The current speed of online slot i in KiB/s: 0 below 500 bytes, never
// exactly 0 above.
double calc_time(int i);
