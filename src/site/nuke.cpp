// SITE NUKE and UNNUKE.
#include "site/nuke.h"

#include "base/reply.h"
#include "base/sitecall.h"

// XXX: nukes come with the nuke log and the directory database.
int nuke(const site_call&)
{
    nack("NUKE");
    return 1;
}

int unnuke(const site_call&)
{
    nack("UNNUKE");
    return 1;
}
