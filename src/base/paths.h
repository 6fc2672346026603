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
// Opens an absolute path one component at a time without following any
// symbolic link: a link anywhere on it, also one put there after the path
// was checked, makes the open fail (ELOOP or ENOTDIR) instead of leading
// elsewhere. flags apply to the last component. A descriptor, or -1 with errno.
int open_no_links(const char* path, int flags);
// Removes everything inside dir, recursively. 0 success, 1 failure.
int delete_files(const char* dir);
