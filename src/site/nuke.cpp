// SITE NUKE and UNNUKE.
#include "site/nuke.h"

#include "base/reply.h"

// XXX: nukes come with the nuke log and the directory database.
int nuke(int, const char*)
{
    nack("NUKE");
    return 1;
}

int unnuke(int, const char*)
{
    nack("UNNUKE");
    return 1;
}
