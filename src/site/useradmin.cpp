// User account commands.
#include "site/useradmin.h"

#include "accounts/acl.h"
#include "accounts/rights.h"
#include "base/reply.h"
#include "base/sitecall.h"
#include "base/strutil.h"
#include "site/messages.h"
#include "site/userinfo.h"

#include <cstring>

// XXX: the account commands come with the user-file writer and the passwd
// database; each answers as unimplemented.
int adduser(int, const char* group, const char*)
{
    nack(group ? "GADDUSER" : "ADDUSER");
    return 1;
}

int deluser(const site_call&)
{
    nack("DELUSER");
    return 1;
}

int readd(const site_call&)
{
    nack("READD");
    return 1;
}

int renuser(const site_call&)
{
    nack("RENUSER");
    return 1;
}

void addip(int, const char*)
{
    nack("ADDIP");
}

int delip(const site_call&)
{
    nack("DELIP");
    return 1;
}

int purge_users(const site_call&)
{
    nack("PURGE");
    return 1;
}

int sitecmd_adduser(const site_call& call)
{
    return adduser(call.code, nullptr, call.arg);
}

// "group user rest": the words of SITE GADDUSER. 0 when there is no user word.
static int gadduser_words(const char* arg, char* group, char* text, size_t size)
{
    const char* p = arg + strspn(arg, " ");
    size_t n = strcspn(p, " ");
    bounded_copy(group, p, n + 1 < size ? n + 1 : size);
    p += n;
    p += strspn(p, " ");
    if (*p == '\0')
        return 0;
    n = strcspn(p, " ");
    const char* rest = p + n;
    rest += strspn(rest, " ");
    qv_trunc_sprintf(text, size, "%.*s %s", static_cast<int>(n), p, rest);
    return 1;
}

int gadduser_check(const site_call& call)
{
    char group[1024], text[1024];
    if (!call.arg || gadduser_words(call.arg, group, text, sizeof(text)))
        return -1;
    stringreply(530, str::gadduser_usage, 0);
    return 1;
}

int sitecmd_gadduser(const site_call& call)
{
    char group[1024], text[1024];
    gadduser_words(call.arg, group, text, sizeof(text));
    return adduser(call.code, group, text);
}

int sitecmd_readd(const site_call& call)
{
    show_help(call.code, "site.readd.top");
    if (list_deleted_users(call.code) == 0)
        stringreply(call.code, str::no_deleted_users, 1);
    show_help(call.code, "site.readd.bottom");
    stringreply(call.code, str::done, 0);
    return 0;
}

int sitecmd_renuser(const site_call& call)
{
    stringreply(call.code, str::renuser_usage, 0);
    return 1;
}

int sitecmd_addip(const site_call& call)
{
    addip(call.code, call.arg);
    stringreply(call.code, str::done, 0);
    return 0;
}

// delip itself tells the users of "-delownip" apart.
int delip_access(const site_call&)
{
    if (has_access("-delip", 1, 0, nullptr) || has_access("-delownip", 1, 0, nullptr))
        return 1;
    nareply("-delip");
    return 0;
}
