// Group membership commands.
#include "site/membership.h"

#include "base/reply.h"

// XXX: membership commands come with the group list and the user-file writer.
void setgroup(int, const char*)
{
    nack("GROUP");
}

void list_groups(int)
{
    nack("GROUP");
}

void sgroup(int, const char*)
{
    nack("CHGRP");
}

void chpgroup(int, const char*)
{
    nack("CHPGRP");
}

void changegroupadmin(int, const char*)
{
    nack("CHGADMIN");
}

void list_available_groups(int)
{
    nack("GROUPS");
}

void groupinfo(int, const char*)
{
    nack("GINFO");
}
