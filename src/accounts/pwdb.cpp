// The passwd-style and group-style databases.
#include "accounts/pwdb.h"

#include "base/state.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// XXX: the passwd side, the in-memory lists, the locks and the writers come
// with the account databases; only the group lookups by id are here.

// Reads one logical line into buf: a backslash right before the line end
// joins the next physical line, both removed. Null at the end of the file.
static char* fgetsx(char* buf, int size, FILE* f)
{
    char* p = buf;
    int left = size;
    while (left > 1 && fgets(p, left, f)) {
        size_t n = strlen(p);
        if (n >= 2 && p[n - 1] == '\n' && p[n - 2] == '\\') {
            p += n - 2;
            left -= static_cast<int>(n - 2);
            *p = '\0';
            continue;
        }
        return buf;
    }
    return p != buf ? buf : nullptr;
}

// Parses one group line into an entry held by the parser, valid until its
// next call; null when the line has fewer than four fields or no gid.
static gr_entry* sgetgrent(const char* line)
{
    static char buf[32768];
    static gr_entry entry;
    strncpy(buf, line, sizeof(buf) - 1);
    buf[sizeof(buf) - 1] = '\0';
    char* nl = strrchr(buf, '\n');
    if (nl)
        *nl = '\0';

    char* fields[4];
    char* p = buf;
    for (int i = 0; i < 4; ++i) {
        fields[i] = p;
        char* colon = strchr(p, ':');
        if (!colon) {
            if (i < 3)
                return nullptr;
            break;
        }
        *colon = '\0';
        p = colon + 1;
    }
    if (fields[2][0] == '\0')
        return nullptr;
    entry.gr_name = fields[0];
    entry.gr_passwd = fields[1];
    entry.gr_gid = static_cast<uint32_t>(strtoul(fields[2], nullptr, 10));
    entry.gr_extra = static_cast<int32_t>(strtol(fields[3], nullptr, 10));
    return &entry;
}

// Reads one line (a backslash before the line end joins the next one) and
// parses it; null at the end of the file or for a line that does not parse.
static gr_entry* fgetgrent(FILE* f)
{
    static char line[32768];
    return fgetsx(line, sizeof(line), f) ? sgetgrent(line) : nullptr;
}

// getgroupid's stream: opened on first use and kept open.
static FILE* group_stream;

// Opens grp_path for getgroupid's own stream, or rewinds it. 0, or -1.
static int rewind_group_file()
{
    if (group_stream) {
        rewind(group_stream);
        return 0;
    }
    group_stream = fopen(grp_path, "r");
    return group_stream ? 0 : -1;
}

gr_entry* getgroupid(uint32_t gid)
{
    if (rewind_group_file() != 0)
        return nullptr;
    // A line that does not parse is passed over, not taken for the end.
    while (!feof(group_stream) && !ferror(group_stream)) {
        gr_entry* e = fgetgrent(group_stream);
        if (e && e->gr_gid == gid)
            return e;
    }
    return nullptr;
}
