// User information commands.
#include "site/userinfo.h"

#include "accounts/state.h"
#include "base/reply.h"
#include "base/sitecall.h"

// XXX: the user pages come with the user-file reader and the templates; the
// commands answer as unimplemented, the listing helper lists nobody.
int display_time(const site_call&)
{
    nack("TIME");
    return 1;
}

void show_xferstats(int, const char*)
{
    nack("STATS");
}

int userlist(int)
{
    nack("USER");
    return 0;
}

int showuser(const site_call&)
{
    nack("USER");
    return 1;
}

void list_detail(int, const char*)
{
    nack("USERS");
}

int showgroup(const site_call&)
{
    nack("GRP");
    return 1;
}

void display_flags(const char*)
{
    nack("FLAGS");
}

int seen_user(const site_call&)
{
    nack("SEEN");
    return 1;
}

int list_deleted_users(int)
{
    return 0;
}

int sitecmd_stats(const site_call& call)
{
    show_xferstats(call.code, call.arg ? call.arg : uf.name);
    return 0;
}

int sitecmd_user(const site_call& call)
{
    stringreply(call.code, str::users_listed, 0, userlist(call.code));
    return 0;
}

int sitecmd_users(const site_call& call)
{
    list_detail(call.code, call.arg ? call.arg : "ALL");
    return 0;
}

int sitecmd_flags(const site_call& call)
{
    display_flags(call.arg ? call.arg : uf.name);
    return 0;
}

int sitecmd_seen(const site_call& call)
{
    stringreply(call.code, str::no_user_name, 0);
    return 0;
}
