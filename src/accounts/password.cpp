// Passwords and passwd-entry edits.
#include "accounts/password.h"

#include "accounts/state.h"
#include "base/reply.h"
#include "base/sitecall.h"
#include "base/strutil.h"

#include <cstring>

char defhomedir[255];

// XXX: password changes come with the passwd database writer.
int userpass(int, int siteop, const char*)
{
    nack(siteop ? "CHPASS" : "PASSWD");
    return 1;
}

int sitecmd_chpass(const site_call& call)
{
    if (!call.arg) {
        stringreply(call.code, str::chpass_usage, 0);
        return 0;
    }
    if (userpass(call.code, 1, call.arg))
        stringreply(call.code, str::password_not_changed, 0);
    else
        stringreply(call.code, str::done, 0);
    return 0;
}

int passwd_check(const site_call& call)
{
    if (!call.arg || strlen(call.arg) <= PASSWORD_MAX_LEN)
        return -1;
    stringreply(call.code, str::password_too_long, 0, PASSWORD_MAX_LEN);
    return 1;
}

int sitecmd_passwd(const site_call& call)
{
    if (!call.arg) {
        stringreply(call.code, str::passwd_usage, 0);
        return 0;
    }
    char text[8191];
    qv_sprintf(text, sizeof(text), "%s %s", uf.name, call.arg);
    int refused = userpass(call.code, 0, text);
    explicit_bzero(text, sizeof(text));
    if (refused)
        stringreply(call.code, str::password_not_changed, 0);
    else
        stringreply(call.code, str::done, 0);
    return 0;
}
