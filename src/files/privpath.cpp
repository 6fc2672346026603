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

// 1 when the "privpath" entry covers the path for the logged-in user.
static int privpath_entry_covers(config_entry* e, const char* path)
{
    char covered[4096];
    bounded_copy(covered, e->args[0], sizeof(covered));
    replace_marker(covered, sizeof(covered), "[:username:]", uf.name);
    replace_marker(covered, sizeof(covered), "[:groupname:]", uf.groups[0]);
    size_t len = strlen(covered);
    return strncmp(path, covered, len) == 0 && (path[len] == '/' || path[len] == '\0');
}

// Whether the "privpath" entry decides for the path: 1 with *visible set
// when it does, 0 when the next entry is to be asked.
static int privpath_decides(config_entry* e, const char* path, int* visible)
{
    if (!e->args[0] || !e->args[1]) {
        *visible = 1;
        return 1;
    }
    if (privpath_entry_covers(e, path)) {
        *visible = has_access("privpath", 1, 1, e);
        return 1;
    }
    return 0;
}

// The same for a "hidden_files" entry and a name in the directory.
static int hidden_files_decides(config_entry* e, const char* name, const char* dir, int* visible)
{
    if (!e->args[0]) {
        *visible = 1;
        return 1;
    }
    if (strncmp(dir, e->args[0], strlen(e->args[0])) != 0)
        return 0;
    for (int i = 1; e->args[i]; ++i) {
        if (match(name, e->args[i])) {
            *visible = 0;
            return 1;
        }
    }
    return 0;
}

int privpath_covers(const char* path)
{
    // The walk check_gpath makes, but any covering entry answers.
    config_entry* cursor = nullptr;
    while (config_entry* e = getaclentry("privpath", &cursor)) {
        if (!e->args[0] || !e->args[1])
            return 0;
        if (privpath_entry_covers(e, path))
            return 1;
    }
    return 0;
}

int check_gpath(const char* path)
{
    config_entry* cursor = nullptr;
    int visible = 1;
    while (config_entry* e = getaclentry("privpath", &cursor))
        if (privpath_decides(e, path, &visible))
            return visible;
    return 1;
}

int check_lfile(const char* name, const char* dir)
{
    config_entry* cursor = nullptr;
    int visible = 1;
    while (config_entry* e = getaclentry("hidden_files", &cursor))
        if (hidden_files_decides(e, name, dir, &visible))
            return visible;
    return 1;
}

// Gathers the entries of one keyword; -1 when there are more than fit.
static int gather_entries(const char* keyword, config_entry** out)
{
    config_entry* cursor = nullptr;
    int n = 0;
    while (config_entry* e = getaclentry(keyword, &cursor)) {
        if (n == PATH_FILTERS_MAX)
            return -1;
        out[n++] = e;
    }
    return n;
}

void gather_path_filters(path_filters* f)
{
    f->nprivpath = gather_entries("privpath", f->privpath);
    f->nhidden = gather_entries("hidden_files", f->hidden);
}

int check_gpath_in(const path_filters* f, const char* path)
{
    if (f->nprivpath < 0)
        return check_gpath(path);
    int visible = 1;
    for (int i = 0; i < f->nprivpath; ++i)
        if (privpath_decides(f->privpath[i], path, &visible))
            return visible;
    return 1;
}

int check_lfile_in(const path_filters* f, const char* name, const char* dir)
{
    if (f->nhidden < 0)
        return check_lfile(name, dir);
    int visible = 1;
    for (int i = 0; i < f->nhidden; ++i)
        if (hidden_files_decides(f->hidden[i], name, dir, &visible))
            return visible;
    return 1;
}
