// Nuke log and nuke listings.
#include "site/nukelog.h"

#include "base/reply.h"

// XXX: the nuke log comes with the nuke commands; the listings answer as
// unimplemented.
void list_nukes(int, const char*)
{
    nack("NUKES");
}

void list_unnukes(int, const char*)
{
    nack("UNNUKES");
}
