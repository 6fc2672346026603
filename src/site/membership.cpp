// Group membership commands.
#include "site/membership.h"

#include "accounts/rights.h"
#include "accounts/state.h"
#include "accounts/userfile.h"
#include "base/reply.h"
#include "base/sitecall.h"
#include "base/strutil.h"
#include "site/messages.h"

#include <cstring>

// XXX: membership commands come with the group list and the user-file writer.
int setgroup(const site_call&)
{
    nack("GROUP");
    return 1;
}

void list_groups(int)
{
    nack("GROUP");
}

int sgroup(const site_call&)
{
    nack("CHGRP");
    return 1;
}

int chpgroup(const site_call&)
{
    nack("CHPGRP");
    return 1;
}

int changegroupadmin(const site_call&)
{
    nack("CHGADMIN");
    return 1;
}

int list_available_groups(const site_call&)
{
    nack("GROUPS");
    return 1;
}

void groupinfo(int, const char*)
{
    nack("GINFO");
}

int sitecmd_group(const site_call& call)
{
    list_groups(call.code);
    stringreply(call.code, str::done, 0);
    return 0;
}

// The help of SITE GINFO, as the dispatch answers a bare form with its help.
static int ginfo_help(const site_call& call)
{
    show_help(call.code, "site.ginfo");
    stringreply(call.code, str::done, 0);
    return 0;
}

// A name longer than a group name can be is no group; refused before any lookup.
int ginfo_check(const site_call& call)
{
    char group[24];
    if (!call.arg)
        return has_type(uf.flags, FLAG_TYPE_GADMIN) && first_gadmin_group(group) ? -1 : ginfo_help(call);
    if (strlen(call.arg) < sizeof(group))
        return -1;
    stringreply(call.code, str::not_a_group, 0, call.arg);
    return 1;
}

int sitecmd_ginfo(const site_call& call)
{
    char group[24];
    if (!call.arg) {
        if (has_type(uf.flags, FLAG_TYPE_GADMIN) && first_gadmin_group(group)) {
            groupinfo(call.code, group);
            return 0;
        }
        return ginfo_help(call);
    }
    qv_strcpy(group, call.arg, sizeof(group));
    if (has_type(uf.flags, FLAG_TYPE_GADMIN) && isgroup(group, 0, 0, 0)) {
        if (isgadmin(&uf, group))
            groupinfo(call.code, group);
        else
            stringreply(call.code, str::not_admin_of_group, 0, group);
        return 0;
    }
    groupinfo(call.code, call.arg);
    return 0;
}
