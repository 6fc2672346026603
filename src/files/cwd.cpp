// CWD, CDUP and PWD, and the directory shortcuts.
#include "files/cwd.h"

#include "base/config.h"
#include "base/conn.h"
#include "base/reply.h"
#include "base/sitecall.h"
#include "base/state.h"

#include <cstring>

// XXX: the current directory is kept by the file service; CWD, CDUP and PWD
// answer as unimplemented.
int cwd(const char*)
{
    nack("CWD");
    return 1;
}

void pwd()
{
    nack("PWD");
}

int alias(const site_call& call)
{
    config_entry* cursor = nullptr;
    if (const char* name = call.arg) {
        while (config_entry* e = getaclentry("alias", &cursor)) {
            if (!e->args[0] || !e->args[1])
                break;
            if (strcmp(e->args[0], name) == 0) {
                stringreply(214, str::alias_shown, 0, e->args[0], e->args[1]);
                return 0;
            }
        }
        stringreply(502, str::alias_unknown, 0, name);
        return 0;
    }
    stringreply(214, str::alias_list_head, 1);
    while (config_entry* e = getaclentry("alias", &cursor)) {
        if (!e->args[0] || !e->args[1])
            break;
        qv_printf(&ctrl_conn, "   %-8s %s\r\n", e->args[0], e->args[1]);
    }
    reply(214, "%s", "");
    return 0;
}

int cdpath(const site_call&)
{
    stringreply(214, str::cdpath_list_head, 1);
    config_entry* cursor = nullptr;
    while (config_entry* e = getaclentry("cdpath", &cursor)) {
        if (!e->args[0])
            break;
        qv_printf(&ctrl_conn, "  %s\r\n", e->args[0]);
    }
    reply(214, "%s", "");
    return 0;
}
