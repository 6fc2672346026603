// Rights, ratios and the environment block.
#include "accounts/rights.h"

char g_environment[580];

#include "accounts/userfile.h"
#include "core/reply.h"
#include "core/settings.h"
#include "core/strutil.h"
#include "site/messages.h"

#include <cstring>

int isingroup(const char* group)
{
    for (const auto& g : ug.groups) {
        if (g[0] == '\0')
            break;
        if (strcmp(g, group) == 0)
            return 1;
    }
    for (const auto& g : ug.private_groups) {
        if (g[0] == '\0')
            break;
        if (strcmp(g, group) == 0)
            return 1;
    }
    return 0;
}

void nareply(const char* keyword)
{
    char path[4096];
    qv_sprintf(path, sizeof(path), "%s/misc/ad/%s", datapath, keyword[0] == '-' ? keyword + 1 : keyword);
    if (show_message(200, path) != 0)
        reply(200, " ");
    else
        stringreply(200, 22, 0);
}
