// Directory database rebuild and searches.
#include "files/search.h"

#include "base/reply.h"
#include "base/sitecall.h"
#include "base/state.h"
#include "base/strutil.h"

#include <cstring>

// A head or foot text of SITE NEW, through the site services' message shower.
static void show_new_text(int code, const char* name)
{
    char path[4096];
    qv_sprintf(path, sizeof(path), "%s/text/%s", datapath, name);
    show_message_file(code, path);
}

int sitecmd_new(const site_call& call)
{
    const char* arg = call.arg;
    show_new_text(call.code, "new.head");
    if (!arg)
        show_newx(call.code, nullptr, "10");
    else if (arg[0] == '.')
        show_newx(call.code, ".", arg[1] == ' ' && arg[2] ? arg + 2 : "10");
    else
        show_newx(call.code, nullptr, arg);
    show_new_text(call.code, "new.foot");
    stringreply(call.code, str::done, 0);
    return 0;
}

int sitecmd_update(const site_call& call)
{
    if (strncmp(call.arg, "-v ", 3) == 0)
        update(call.arg + 3, 0);
    else
        update(call.arg, 1);
    return 0;
}

// XXX: the rebuild and the searches come with the directory-database code;
// each command answers as unimplemented.
void show_newx(int, const char*, const char*)
{
    nack("NEW");
}

void update(const char*, int)
{
    nack("UPDATE");
}

int slocate(const site_call&)
{
    nack("SEARCH");
    return 1;
}
