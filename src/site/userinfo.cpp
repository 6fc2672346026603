// User information commands.
#include "site/userinfo.h"

#include "base/reply.h"

// XXX: the user pages come with the user-file reader and the templates; the
// commands answer as unimplemented, the listing helper lists nobody.
void display_time()
{
    nack("TIME");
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

void showuser(int, const char*)
{
    nack("USER");
}

void list_detail(int, const char*)
{
    nack("USERS");
}

void showgroup(int, const char*)
{
    nack("GRP");
}

void display_flags(const char*)
{
    nack("FLAGS");
}

void seen_user(int, const char*)
{
    nack("SEEN");
}

int list_deleted_users(int)
{
    return 0;
}
