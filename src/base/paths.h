// Client paths resolved inside the user's root, path joining and display,
// and removal of a directory's contents.
#pragma once

#include "base/strutil.h"

#include <dirent.h>

// A path as the system takes it: at most PATH_MAX - 1 characters.
constexpr size_t PATH_BUF_SIZE = 4096;
using path_buf = text_buf<PATH_BUF_SIZE>;

// Absolute path inside the user's root with "//", "/./" and ".." folded; the
// result never climbs above home. 1, or 0 with errno ENAMETOOLONG and result
// empty when the path, folded or with its links resolved, is too long for
// the system: the caller answers as for a name the system refused.
int qv_real_path(const char* path, path_buf& result, int resolve_links);
// Writes dir, "/" and name into result; returns the position of the terminator.
char* attach(char* result, const char* dir, const char* name);
// The path without the user's home directory in front, for display.
const char* strip_homedir(const char* path);
// Opens an absolute path one component at a time without following any
// symbolic link: a link anywhere on it, also one put there after the path
// was checked, makes the open fail (ELOOP or ENOTDIR) instead of leading
// elsewhere. flags apply to the last component. A descriptor, or -1 with errno.
int open_no_links(const char* path, int flags);
// The directory that holds the absolute path, opened read-only the same way,
// and in *name the path's last component. The way a change as root reaches
// an entry of a tree that others can write: through this descriptor, by the
// *at calls, never following a link at the entry. -1 with errno.
int open_parent_no_links(const char* path, const char** name);
// A stream over the open directory from its first entry, on an open file of
// its own, so no other reader of dirfd is moved. Null with errno.
DIR* reopen_dir(int dirfd);
// Removes everything inside the open directory, recursively, by descriptor:
// a link is left in place and never followed, and a directory that turns
// into a link is not entered. 0 success, 1 failure (something is left).
int delete_files(int dirfd);
