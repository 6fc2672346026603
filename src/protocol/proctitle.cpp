// The process title that ps shows, written over the argument area.
#include "protocol/main.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>

char** title_argv;
char* title_end;

// Formats the title into the argument area; returns the formatted length.
int qvsetproctitle(const char* fmt, ...)
{
    static char proctitle[8192];
    va_list ap;
    va_start(ap, fmt);
    int len = vsnprintf(proctitle, sizeof(proctitle), fmt, ap);
    va_end(ap);
    if (!title_argv || !title_argv[0] || !title_end)
        return len;

    // The program name up to its ":" is kept, made printable; the title
    // follows ": " and the rest of the area is blanked.
    char* p = title_argv[0];
    while (*p && *p != ':') {
        if (!isprint(static_cast<unsigned char>(*p)))
            *p = '?';
        ++p;
    }
    if (p + 2 > title_end)
        return len;
    *p++ = ':';
    *p++ = ' ';
    for (const char* t = proctitle; *t && p < title_end; ++t)
        if (*t != '\r' && *t != '\n')
            *p++ = *t;
    *p = '\0';
    while (++p < title_end)
        *p = ' ';
    if (p <= title_end)
        *title_end = '\0';
    for (int i = 1; title_argv[i]; ++i)
        title_argv[i] = nullptr;
    return len;
}
