// Client paths resolved inside the user's root, path joining and display,
// and removal of a directory's contents.
#pragma once

// Absolute path inside the user's root with "//", "/./" and ".." folded; the
// result never climbs above home. result must hold 4096 bytes.
char* qv_real_path(const char* path, char* result, int resolve_links);
// Writes dir, "/" and name into result; returns the position of the terminator.
char* attach(char* result, const char* dir, const char* name);
// The path without the user's home directory in front, for display.
const char* strip_homedir(const char* path);
// Removes everything inside dir, recursively. 0 success, 1 failure.
int delete_files(const char* dir);
