// Message files and text display.
#include "site/messages.h"

#include "base/reply.h"
#include "base/sitecall.h"
#include "base/state.h"
#include "base/strutil.h"

#include <cstdarg>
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

// The name formatted from fmt (cut when longer) under the directory of
// datapath; the whole path must fit.
static int show_named(int code, const char* dir, const char* fmt, va_list ap)
{
    char name[8192];
    vsnprintf(name, sizeof(name), fmt, ap);
    char path[4096];
    qv_sprintf(path, sizeof(path), "%s/%s/%s", datapath, dir, name);
    return show_message(code, path);
}

int show_text(int code, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int res = show_named(code, "text", fmt, ap);
    va_end(ap);
    return res;
}

int show_help(int code, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int res = show_named(code, "help", fmt, ap);
    va_end(ap);
    return res;
}

// XXX: the log viewer and SITE SHOW are not built yet; each answers as an
// unimplemented command under the word that reaches it.
void show_log(int, const char*, const char* file)
{
    if (strcmp(file, "error.log") == 0)
        nack("ERRLOG");
    else if (strcmp(file, "request.log") == 0)
        nack("REQLOG");
    else if (strcmp(file, "login.log") == 0)
        nack("LOGINS");
    else
        nack("SYSLOG");
}

int sitecmd_log(const site_call& call)
{
    show_log(call.code, call.arg, call.file);
    return 0;
}

int show_userfile(const site_call&)
{
    nack("SHOW");
    return 1;
}
