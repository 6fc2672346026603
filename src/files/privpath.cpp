// Private paths ("privpath") and hidden files ("hidden_files"): what the
// logged-in user may not see.
#include "files/privpath.h"

#include "accounts/state.h"
#include "base/config.h"
#include "base/patterns.h"
#include "base/strutil.h"
#include "accounts/acl.h"

#include <cstring>

// Replaces every marker in text (size bytes), cutting the result at size - 1.
static void replace_marker(char* text, size_t size, const char* marker, const char* value)
{
    char out[4096];
    size_t n = 0;
    size_t mlen = strlen(marker);
    size_t vlen = strlen(value);
    const char* p = text;
    while (*p && n + 1 < sizeof(out)) {
        if (strncmp(p, marker, mlen) == 0) {
            size_t take = vlen < sizeof(out) - 1 - n ? vlen : sizeof(out) - 1 - n;
            memcpy(out + n, value, take);
            n += take;
            p += mlen;
        } else {
            out[n++] = *p++;
        }
    }
    out[n] = '\0';
    bounded_copy(text, out, size);
}

int check_gpath(const char* path)
{
    config_entry* cursor = nullptr;
    while (config_entry* e = getaclentry("privpath", &cursor)) {
        if (!e->args[0] || !e->args[1])
            return 1;
        char covered[4096];
        bounded_copy(covered, e->args[0], sizeof(covered));
        replace_marker(covered, sizeof(covered), "[:username:]", uf.name);
        replace_marker(covered, sizeof(covered), "[:groupname:]", uf.groups[0]);
        size_t len = strlen(covered);
        if (strncmp(path, covered, len) == 0 && (path[len] == '/' || path[len] == '\0'))
            return has_access("privpath", 1, 1, e);
    }
    return 1;
}

int check_lfile(const char* name, const char* dir)
{
    config_entry* cursor = nullptr;
    while (config_entry* e = getaclentry("hidden_files", &cursor)) {
        if (!e->args[0])
            return 1;
        if (strncmp(dir, e->args[0], strlen(e->args[0])) != 0)
            continue;
        for (int i = 1; e->args[i]; ++i) {
            const char* pattern = e->args[i];
            if (match(name, pattern))
                return 0;
        }
    }
    return 1;
}
