// Private paths and hidden files of the logged-in user.
#pragma once

#include <type_traits>

// 1 when the logged-in user may see the path ("privpath").
int check_gpath(const char* path);
// 1 when a "privpath" entry covers the path, whoever it admits: what is made
// there is private to someone.
int privpath_covers(const char* path);
// 0 when the name is hidden in the directory ("hidden_files").
int check_lfile(const char* name, const char* dir);

// The entries behind both checks, gathered once for a walk over many names:
// the same answers without a scan of the whole configuration for each name.
// Valid until the configuration is read again.
struct config_entry;
constexpr int PATH_FILTERS_MAX = 64;
struct path_filters {
    config_entry* privpath[PATH_FILTERS_MAX];
    int nprivpath;               // -1: more than fit, each check scans the configuration
    config_entry* hidden[PATH_FILTERS_MAX];
    int nhidden;                 // likewise
};
static_assert(std::is_trivially_destructible_v<path_filters>);   // held across long jumps
void gather_path_filters(path_filters* f);
int check_gpath_in(const path_filters* f, const char* path);
int check_lfile_in(const path_filters* f, const char* name, const char* dir);
