// Nuke log and nuke listings.
#include "site/nukelog.h"

#include "base/reply.h"
#include "base/sitecall.h"
#include "site/messages.h"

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

int sitecmd_nukes(const site_call& call)
{
    show_text(call.code, "nukes.head");
    list_nukes(call.code, call.arg ? call.arg : "10");
    show_text(call.code, "nukes.foot");
    stringreply(call.code, str::done, 0);
    return 0;
}

int sitecmd_unnukes(const site_call& call)
{
    show_text(call.code, "unnukes.head");
    list_unnukes(call.code, call.arg ? call.arg : "10");
    show_text(call.code, "unnukes.foot");
    stringreply(call.code, str::done, 0);
    return 0;
}
