// Dupe databases and X-DUPE mode.
#include "files/dupe.h"

#include "base/reply.h"
#include "files/state.h"

// XXX: the dupe file and the dupe log come with the dupe code. The searches
// and SITE XDUPE with an argument answer as unimplemented; the helpers of
// other commands record and delete nothing.
void sitedupe(int, const char*)
{
    nack("DUPE");
}

void sitefdupe(int, const char*)
{
    nack("FDUPE");
}

void delete_dupe(const char*, int) {}

int add_dupe(const char*)
{
    return 0;
}

void set_xdupemode(const char*)
{
    nack("XDUPE");
}

void get_xdupemode()
{
    if (send_xdupe)
        stringreply(200, str::xdupe_mode_shown, 0, send_xdupe);
    else
        stringreply(200, str::xdupe_off_shown, 0);
}
