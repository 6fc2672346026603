// Private paths and hidden files of the logged-in user.
#pragma once

// 1 when the logged-in user may see the path ("privpath").
int check_gpath(const char* path);
// 0 when the name is hidden in the directory ("hidden_files").
int check_lfile(const char* name, const char* dir);
