// The directory database rebuilt from the disk (SITE UPDATE) and the
// searches over it (SITE SEARCH, SITE NEW).
#pragma once

struct site_call;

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
