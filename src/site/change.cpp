// SITE CHANGE, TAGLINE and COLOR.
#include "site/change.h"

#include "accounts/acl.h"
#include "accounts/state.h"
#include "accounts/userfile.h"
#include "base/log.h"
#include "base/reply.h"
#include "base/sitecall.h"
#include "base/state.h"
#include "base/strutil.h"
#include "core/online.h"

#include <cctype>
#include <cstring>
#include <strings.h>

// XXX: SITE CHANGE comes with the user-file writer.
int ufchange(int, const char*, int)
{
    nack("CHANGE");
    return 1;
}

int ufchange_grp(const char*)
{
    nack("CHANGE");
    return 1;
}

int ufchange_all(const char*)
{
    nack("CHANGE");
    return 1;
}

int ufchange_mult(const char*)
{
    nack("CHANGE");
    return 1;
}

int sitecmd_change(const site_call& call)
{
    if (strncmp(call.arg, "{ ", 2) == 0)
        return ufchange_mult(call.arg);
    if (strncmp(call.arg, "* ", 2) == 0)
        return ufchange_all(call.arg + 2);
    if (call.arg[0] == '=')
        return ufchange_grp(call.arg + 1);
    return ufchange(call.code, call.arg, 0);
}

int tagline(const site_call& call)
{
    const char* text = call.arg;
    if (!text) {
        stringreply(call.code, str::tagline_shown, 0, uf.tagline);
        return 0;
    }
    if (!has_access("-user", 0, 0, nullptr))
        return 0;
    // "#" would start a remark in the user file and cut the tagline there.
    for (const char* p = text; *p; ++p) {
        if (!isprint(static_cast<unsigned char>(*p)) || strchr("!\"%#", *p)) {
            stringreply(call.code, str::tagline_bad_character, 0);
            return 0;
        }
    }
    if (strlen(text) >= sizeof(uf.tagline)) {
        stringreply(call.code, str::tagline_too_long, 0);
        return 0;
    }
    if (lock_userfile(uf.name) != 0 || load_userfile(uf.name) != 0) {
        unlock_userfile(uf.name);
        stringreply(call.code, str::account_load_failed, 0, uf.name);
        return 0;
    }
    qv_strcpy(ug.tagline, text, sizeof(ug.tagline));
    // Not answered as set when the write failed.
    if (update_user(&ug) != 0) {
        stringreply(call.code, str::account_load_failed, 0, uf.name);
        return 0;
    }
    online_set_tagline(text);
    stringreply(call.code, str::tagline_set, 0, text);
    if (logging)
        log_wtmp("TAGLINE: \"%.23s\" \"%s\" \"%s\"", uf.name, uf.groups[0], text);
    return 0;
}

// The flag "5" keeps the choice for later logins. The record is written
// before the reply, so that a failed write is not answered as a change.
int sitecmd_color(const site_call& call)
{
    if (lockload_userfile(uf.name) != 0) {
        unlock_userfile(uf.name);
        stringreply(call.code, str::account_load_failed, 0, uf.name);
        return 0;
    }
    int on;
    if (!call.arg) {
        on = !usecolor;
    } else if (strcasecmp(call.arg, "on") == 0) {
        on = 1;
    } else if (strcasecmp(call.arg, "off") == 0) {
        on = 0;
    } else {
        unlock_userfile(uf.name);    // nothing changed
        stringreply(call.code, usecolor ? str::color_on : str::color_off, 0);
        return 0;
    }
    change_flags(ug.flags, on ? "+5" : "-5");
    if (update_user(&ug) != 0) {
        stringreply(call.code, str::account_load_failed, 0, uf.name);
        return 0;
    }
    usecolor = on;
    stringreply(call.code, on ? str::color_on : str::color_off, 0);
    return 0;
}
