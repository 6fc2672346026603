// Group administration commands.
#include "site/groupadmin.h"

#include "base/reply.h"

// XXX: group administration comes with the group list and the group files.
int groupadd(int, const char*)
{
    nack("GRPADD");
    return 1;
}

int groupdel(int, const char*)
{
    nack("GRPDEL");
    return 1;
}

int groupdesc(int, const char*)
{
    nack("GRPNFO");
    return 1;
}

int group_rename(int, const char*)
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
