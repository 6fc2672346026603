#include "accounts/membership.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <unistd.h>

namespace {

// Whether the comma-separated list names user; blanks before a name are
// skipped, as the C library's own reader of the file does.
bool lists_member(char* list, const char* user)
{
    for (char* p = list; p;) {
        char* comma = strchr(p, ',');
        if (comma)
            *comma = '\0';
        while (isspace(static_cast<unsigned char>(*p)))
            ++p;
        if (strcmp(p, user) == 0 && *p != '\0')
            return true;
        p = comma ? comma + 1 : nullptr;
    }
    return false;
}

// The gid of one line when its member list names user; -1 otherwise.
long long member_gid(char* line, const char* user)
{
    line[strcspn(line, "\n")] = '\0';
    while (isspace(static_cast<unsigned char>(*line)))
        ++line;
    char* pass = strchr(line, ':');
    char* gid = pass ? strchr(pass + 1, ':') : nullptr;
    if (!gid)
        return -1;
    ++gid;
    char* end = nullptr;
    unsigned long value = strtoul(gid, &end, 10);
    if (end == gid || (*end != ':' && *end != '\0'))
        return -1;
    if (*end == '\0' || !lists_member(end + 1, user))
        return -1;
    return static_cast<gid_t>(value);
}

}  // namespace

// Plain buffers rather than containers: a long jump out of a login leaves
// no destructor behind (it ends the connection, so the leak is moot).
int set_member_groups(const char* path, const char* user, gid_t primary)
{
    long limit = sysconf(_SC_NGROUPS_MAX);
    size_t max = limit > 0 ? static_cast<size_t>(limit) : 1;
    size_t count = 1, capacity = 16;
    auto* groups = static_cast<gid_t*>(malloc(capacity * sizeof(gid_t)));
    if (!groups)
        return setgroups(1, &primary);
    groups[0] = primary;

    if (FILE* f = fopen(path, "re")) {
        char* line = nullptr;
        size_t size = 0;
        while (count < max && getline(&line, &size, f) >= 0) {
            long long gid = member_gid(line, user);
            if (gid < 0)
                continue;
            // The own group leads the list already; any other gid stays
            // as often as the file names it.
            if (static_cast<gid_t>(gid) == primary)
                continue;
            if (count == capacity) {
                auto* more = static_cast<gid_t*>(realloc(groups, 2 * capacity * sizeof(gid_t)));
                if (!more)
                    break;
                groups = more;
                capacity *= 2;
            }
            groups[count++] = static_cast<gid_t>(gid);
        }
        free(line);
        (void) fclose(f);
    }
    int rc = setgroups(count, groups);
    int saved = errno;
    free(groups);
    errno = saved;
    return rc;
}
