// Directory database rebuild and searches.
#include "files/search.h"

#include "base/reply.h"

// XXX: the rebuild and the searches come with the directory-database code;
// each command answers as unimplemented.
void show_newx(int, const char*, const char*)
{
    nack("NEW");
}

void update(const char*, int)
{
    nack("UPDATE");
}

void slocate(int, const char*)
{
    nack("SEARCH");
}
