// Dupe databases and X-DUPE mode.
#include "files/dupe.h"

#include "base/reply.h"
#include "base/sitecall.h"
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

int set_xdupemode(const site_call&)
{
    nack("XDUPE");
    return 1;
}

int get_xdupemode(const site_call& call)
{
    if (send_xdupe)
        stringreply(call.code, str::xdupe_mode_shown, 0, send_xdupe);
    else
        stringreply(call.code, str::xdupe_off_shown, 0);
    return 0;
}

int sitecmd_dupe(const site_call& call)
{
    sitedupe(call.code, call.arg);
    stringreply(call.code, str::done, 0);
    return 0;
}

int sitecmd_fdupe(const site_call& call)
{
    sitefdupe(call.code, call.arg);
    stringreply(call.code, str::done, 0);
    return 0;
}

int sitecmd_undupe(const site_call& call)
{
    delete_dupe(call.arg, 1);
    stringreply(call.code, str::done, 0);
    return 0;
}

int sitecmd_predupe(const site_call& call)
{
    if (add_dupe(call.arg)) {
        stringreply(call.code, str::done, 0);
        return 0;
    }
    stringreply(call.code, str::predupe_failed, 0, call.arg);
    return 0;
}
