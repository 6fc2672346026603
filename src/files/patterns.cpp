// Path patterns and globbing.
#include "files/patterns.h"

#include <fnmatch.h>

// XXX: brace alternatives and the matcher's own set rules come with the
// pattern engine; until then the C library's matcher stands in.
int glob_pattern_match(const char* name, const char* pattern)
{
    return fnmatch(pattern, name, 0) == 0 ? 1 : 0;
}
