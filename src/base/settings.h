// Settings read once at start-up into the globals of base/state.h, which the
// rest of the daemon uses; a configuration reload does not read them again.
#pragma once

extern const char* const speedunits[];
extern const char* const sizeunits[];
constexpr int UNIT_COUNT = 8;

// The longest "datapath": paths below it (logs, users, texts) are built in
// 4096-byte buffers, and the rest is left for the names under it.
constexpr int DATAPATH_MAX = 1024;
// Right after the change of root: "datapath"; the caller then sets
// logging_initialized and calls read_path_settings(). A longer value is
// refused with a reply and a syslog line, and the connection ends.
void read_datapath_setting();
// "pwd_path", "grp_path" and "timezone".
void read_path_settings();
// The settings read after the online table is attached, in two steps that the
// caller separates by the banner (unless implicit TLS holds it back). A value
// out of range or a buffer that cannot be allocated ends the connection.
void read_limit_settings();
void read_remaining_settings();
