// Group administration commands.
#include "site/groupadmin.h"

#include "base/reply.h"
#include "base/sitecall.h"

#include <cstring>

// XXX: group administration comes with the group list and the group files.
int groupadd(const site_call&)
{
    nack("GRPADD");
    return 1;
}

int groupdel(const site_call&)
{
    nack("GRPDEL");
    return 1;
}

int groupdesc(const site_call&)
{
    nack("GRPNFO");
    return 1;
}

int group_rename(const site_call&)
{
    nack("GRPREN");
    return 1;
}

int gfchange(int, const char*, int)
{
    nack("GRPCHANGE");
    return 1;
}

int gfchange_all(const char*)
{
    nack("GRPCHANGE");
    return 1;
}

int gfchange_mult(const char*)
{
    nack("GRPCHANGE");
    return 1;
}

int sitecmd_grpchange(const site_call& call)
{
    if (strncmp(call.arg, "{ ", 2) == 0)
        return gfchange_mult(call.arg);
    if (strncmp(call.arg, "* ", 2) == 0)
        return gfchange_all(call.arg + 2);
    return gfchange(call.code, call.arg, 0);
}
