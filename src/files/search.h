// The directory database rebuilt from the disk (SITE UPDATE) and the
// searches over it (SITE SEARCH, SITE NEW).
#pragma once

#include <cstdint>

struct site_call;

// CWD 1 to 99: the number-th newest directory that is neither nuked nor
// deleted and lies in the user's root. cwd's result, or 1 after its own
// refusal. The first text is not used.
int cwdx(const char* ignored, const char* number);
// Adds up the regular files below the directory, links not followed and at
// most 64 levels down; ".message" files are not counted.
void get_dir_size(const char* path, uint16_t* files, uint64_t* bytes);
// SITE NEW: up to count (a number text) of the newest directories, below path
// or anywhere when path is null.
void show_newx(int code, const char* path, const char* count);
// SITE NEW [. ][count] between the head and foot texts; ends the reply.
int sitecmd_new(const site_call& call);
// SITE UPDATE: records the subdirectories of the current directory whose
// names match the pattern; quiet 0 also names those left out. Ends the reply.
void update(const char* pattern, int quiet);
// SITE UPDATE [-v ]pattern; "-v" alone is the dispatch's help.
int sitecmd_update(const site_call& call);
// SITE SEARCH: the directories whose paths hold every word of the text.
int slocate(const site_call& call);
