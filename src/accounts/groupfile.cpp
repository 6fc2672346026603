// Group files: names, the reader and writer of the keyword text, and the
// group lock, made as the user files are.
#include "accounts/groupfile.h"

#include "accounts/state.h"
#include "accounts/userfile.h"
#include "base/ending.h"
#include "base/fileio.h"
#include "base/log.h"
#include "base/state.h"
#include "base/strutil.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

// 1 when the name can never be a group's file: it names the directory
// itself, leaves it, or has the form of a lock, a template or a rewrite's
// temporary file.
static int bad_group_name(const char* name)
{
    return name[0] == '\0' || reserved_account_name(name) || strpbrk(name, "/:") != nullptr;
}

int isgroupfile(const char* name)
{
    if (bad_group_name(name))
        return 0;
    char path[4096];
    account_file_path(GROUP_FILES, name, path, sizeof(path));
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// --- The reader ---

// An overlong text is cut, with a line in the error log, so that a file
// another tool wrote never ends the connection.
static void take_text(char* field, size_t size, const char* value, const char* key)
{
    if (strlen(value) >= size)
        errorlog("Groupfile for %s: %s value cut to %zu characters: %s", gf.name, key, size - 1, value);
    bounded_copy(field, value, size);
}

void groupfile_parseval(const char* keyword, char* const* v, int count)
{
    if (count < 1)
        return;
    if (strcmp(keyword, "SLOTS") == 0) {
        gf.slots = static_cast<int16_t>(strtol(v[0], nullptr, 10));
        if (count > 1)
            gf.leech_slots = static_cast<int16_t>(strtol(v[1], nullptr, 10));
        if (count > 2)
            gf.allot_slots = static_cast<int16_t>(strtol(v[2], nullptr, 10));
        if (count > 3)
            gf.max_allot_size = strtoull(v[3], nullptr, 10);
    } else if (strcmp(keyword, "SIMULT") == 0) {
        gf.max_logins = static_cast<int16_t>(strtol(v[0], nullptr, 10));
    }
}

static void clear_group(groupfile* g)
{
    memset(g, 0, sizeof(*g));
    g->slots = -1;
}

int load_groupfile(const char* name)
{
    clear_group(&gf);
    if (strlen(name) >= sizeof(gf.name)) {
        // A cut name would write another group's file back.
        errorlog("Err: Groupfile name %s is too long.", name);
        return 1;
    }
    bounded_copy(gf.name, name, sizeof(gf.name));
    char path[4096];
    account_file_path(GROUP_FILES, name, path, sizeof(path));

    char* text;
    size_t len = 0;
    int step = read_whole_file(path, &text, &len);
    if (step == 1)
        errorlog("Err: Groupfile for %s could not be opened.", name);
    else if (step == 2)
        errorlog("Err: Groupfile for %s is bad.", name);
    if (step != 0)
        return 1;
    if (text[0] == '\0') {
        free(text);
        return 1;
    }
    for_each_line(text, [](char* line) {
        keyword_line l;
        if (!split_keyword_line(line, &l))
            return;
        if (strlen(l.key) > KEYWORD_MAX) {
            errorlog("Groupfile for %s: overlong keyword skipped: %s", gf.name, l.key);
            return;
        }
        if (strcmp(l.key, "GROUP") == 0 || strcmp(l.key, "GROUPNFO") == 0) {
            trim_inplace(l.rest);
            if (strcmp(l.key, "GROUP") == 0)
                take_text(gf.comment, sizeof(gf.comment), l.rest, l.key);
            else
                take_text(gf.description, sizeof(gf.description), l.rest, l.key);
            return;
        }
        split_values(&l, 6);
        groupfile_parseval(l.key, l.values, l.count);
    });
    free(text);
    return 0;
}

// --- The lock and the writer ---

void wait_for_gunlock(const char* name)
{
    wait_for_account_unlock(GROUP_FILES, name);
}

int lock_groupfile(const char* name)
{
    if (!isgroupfile(name))
        return 1;
    return lock_account_file(GROUP_FILES, name);
}

void unlock_groupfile(const char* name)
{
    unlock_account_file(GROUP_FILES, name);
}

int lockload_groupfile(const char* name)
{
    if (lock_groupfile(name) != 0)
        return 1;
    return load_groupfile(name);
}

int update_groupfile(groupfile record)
{
    // The name becomes a path: one that no lock could have been taken for
    // is refused, and its lock path is not touched either.
    if (bad_group_name(record.name)) {
        errorlog("Refused to write a groupfile named %s", record.name);
        return 1;
    }
    char text[4 * 128 + 128];
    int len = snprintf(text, sizeof(text), "GROUP %s\nSLOTS %d %d %d %lu\nGROUPNFO %s\nSIMULT %d\n",
                       record.comment[0] ? record.comment : record.name, record.slots, record.leech_slots,
                       record.allot_slots, static_cast<unsigned long>(record.max_allot_size),
                       record.description, record.max_logins);
    qv_assert(len > 0 && static_cast<size_t>(len) < sizeof(text));   // the fields are bounded
    return replace_locked_account_file(GROUP_FILES, record.name, text, static_cast<size_t>(len), "groupfile");
}
