// The directory database rebuilt from the disk (SITE UPDATE) and the
// searches over it (SITE SEARCH, SITE NEW).
#pragma once

#include <cstdint>

struct site_call;

// CWD 1 to 99: the number-th newest directory that is neither nuked nor
// deleted and lies in the user's root. cwd's result, or 1 after its own
// refusal. The first text is not used.
int cwdx(const char* ignored, const char* number);
// Adds up the regular files below the directory name of the open directory
// dirfd, at most 64 levels down, each level opened through the one above:
// no link is followed; ".message" files are not counted.
void get_dir_size(int dirfd, const char* name, uint16_t* files, uint64_t* bytes);
// Sends one row of SITE NEW: its number and its five texts (path, name,
// files and size, uploader, age). The site services' send_new_row, handed in
// by the callers above, which own the row template.
using new_row_fn = void (*)(int code, int row, const char* const fields[5]);
// SITE NEW: up to count (a number text) of the newest directories, below path
// or anywhere when path is null, each through send_row.
void show_newx(int code, const char* path, const char* count, new_row_fn send_row);
// SITE UPDATE: records the subdirectories of the current directory whose
// names match the pattern; quiet 0 also names those left out. Ends the reply.
void update(const char* pattern, int quiet);
// SITE UPDATE [-v ]pattern; "-v" alone is the dispatch's help.
int sitecmd_update(const site_call& call);
// SITE SEARCH: the directories whose paths hold every word of the text.
int slocate(const site_call& call);
