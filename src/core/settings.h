// Settings read once at start-up into globals that the rest of the daemon uses.
#pragma once

#include <ctime>

extern char datapath[4096];
extern char pwd_path[4096];
extern char grp_path[4096];
extern time_t zonecorr;          // seconds added to every stored time

// Right after the change of root: "datapath"; the caller then sets
// logging_initialized and calls read_path_settings().
void read_datapath_setting();
// "pwd_path", "grp_path" and "timezone".
void read_path_settings();
// The settings read after the online table is attached; may end the connection.
void read_remaining_settings();
