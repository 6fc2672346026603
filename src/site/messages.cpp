// Message files and text display.
#include "site/messages.h"

#include "core/reply.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

// XXX: cookies, line directives and file variants come with the template
// engine; until then every line is sent as it stands.
int show_message(int code, const char* path)
{
    if (access(path, F_OK) != 0)
        return 0;
    FILE* f = fopen(path, "r");
    if (!f)
        return 1;
    int shown = 0;
    char line[8192];
    while (fgets(line, sizeof(line), f)) {
        line[strcspn(line, "\r\n")] = '\0';
        lreply(code, "%s", line);
        ++shown;
    }
    fclose(f);
    return 1 + shown;
}
