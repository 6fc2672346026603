// User files: names, loading into the work record, record reset.
#include "accounts/userfile.h"

#include "accounts/state.h"
#include "base/ending.h"
#include "base/log.h"
#include "base/state.h"
#include "base/strutil.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>

void init_user(userfile* u)
{
    u->ip_list = nullptr;
    clear_user_struct(u);
}

void clear_user_struct(userfile* u)
{
    for (user_ip* ip = u->ip_list; ip;) {
        user_ip* next = ip->next;
        free(ip);
        ip = next;
    }
    memset(u, 0, sizeof(*u));
    u->idle_time = -1;
    bounded_copy(u->tagline, "No TagLine Set", sizeof(u->tagline));
    bounded_copy(u->startup_dir, "/", sizeof(u->startup_dir));
    u->num_logins[0] = 1;
    for (auto& s : u->sections)
        s.ratio = -1;
    u->sections[0].ratio = 3;
    u->max_sim_down = -1;
    u->max_sim_up = -1;
}

void copy_user(userfile* dest, const userfile* src)
{
    if (dest == src)
        return;
    clear_user_struct(dest);
    memcpy(dest, src, sizeof(*dest));
    dest->ip_list = nullptr;
    user_ip** tail = &dest->ip_list;
    for (const user_ip* ip = src->ip_list; ip; ip = ip->next) {
        auto* copy = static_cast<user_ip*>(malloc(sizeof(user_ip)));
        if (!copy)
            fatal("malloc failed");
        *copy = *ip;
        copy->next = nullptr;
        *tail = copy;
        tail = &copy->next;
    }
}

int flag_type(char c)
{
    static const char table[] = "12345678ABCDEFGHIJKLMN";
    static const int types[] = {
        FLAG_TYPE_SITEOP, FLAG_TYPE_GADMIN, FLAG_TYPE_GLOCK, FLAG_TYPE_EXEMPT, FLAG_TYPE_COLOR,
        FLAG_TYPE_DELETED, FLAG_TYPE_USEREDIT, FLAG_TYPE_ANONYMOUS,                      // 1 to 8
        6, 7, 8, 10, 11, 12, 13, 15, FLAG_TYPE_IDLER, 17, 18, 19, 20, 21,                // A to N
    };
    static_assert(sizeof(types) / sizeof(types[0]) == sizeof(table) - 1);
    const char* p = c ? strchr(table, c) : nullptr;
    return p ? types[p - table] : -1;
}

int has_type(const char* flags, int type)
{
    for (; *flags; ++flags)
        if (flag_type(*flags) == type)
            return 1;
    return 0;
}

// On a flag string of a user record: appends the flag unless present (1 when
// appended).
static int add_flag(char* flags, char c)
{
    size_t len = strlen(flags);
    if (strchr(flags, c) || len + 1 >= sizeof(userfile::flags))
        return 0;
    flags[len] = c;
    flags[len + 1] = '\0';
    return 1;
}

// Removes every occurrence of the flag (1 when found).
static int remove_flag(char* flags, char c)
{
    char* out = flags;
    int found = 0;
    for (const char* p = flags; *p; ++p) {
        if (*p == c)
            found = 1;
        else
            *out++ = *p;
    }
    *out = '\0';
    return found;
}

int change_flags(char* flags, const char* change)
{
    int count = 0;
    int adding = -1;                 // no sign seen yet
    for (const char* p = change; *p; ++p) {
        char c = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
        if (c == '+' || c == '-')
            adding = c == '+';
        else if (adding >= 0 && ((c >= 'A' && c <= 'Z') || (c >= '1' && c <= '9')))
            count += adding ? add_flag(flags, c) : remove_flag(flags, c);
    }
    std::sort(flags, flags + strlen(flags));
    return count;
}

static int ends_with_ci(const char* s, const char* suffix)
{
    size_t n = strlen(s), m = strlen(suffix);
    return n >= m && strcasecmp(s + n - m, suffix) == 0;
}

int invaliduser(const char* name, int walk)
{
    if (ends_with_ci(name, ".lock") || strncasecmp(name, "default.", 8) == 0)
        return 2;
    const char* dot = strrchr(name, '.');
    if (dot && dot[1] && is_numeric(dot + 1) && strtoull(dot + 1, nullptr, 10) != 0)
        return 2;
    if (strpbrk(name, "/:!"))
        return 1;
    char path[4096];
    qv_sprintf(path, sizeof(path), "%s/users/%s", datapath, name);
    struct stat st;
    if (stat(path, &st) < 0)
        return 4;
    if (!S_ISREG(st.st_mode))
        return 5;
    if (walk && st.st_uid == HIDDEN_USERFILE_ID && st.st_gid == HIDDEN_USERFILE_ID)
        return 3;
    return 0;
}

static void add_ip(userfile* u, const char* value, user_ip_kind kind)
{
    if (value[0] == '\0' || strchr(value + 1, '@') == nullptr) {
        errorlog("Found an invalid IP or DNS entry while loading userfile for %s: %s", u->name, value);
        return;
    }
    auto* ip = static_cast<user_ip*>(calloc(1, sizeof(user_ip)));
    if (!ip)
        return;
    bounded_copy(ip->text, value, sizeof(ip->text));
    ip->kind = kind;
    user_ip** tail = &u->ip_list;
    while (*tail)
        tail = &(*tail)->next;
    *tail = ip;
}

// The first empty slot of a 10-slot name list takes the name; a full list
// ignores it. The slot index, or -1.
static int add_to_slots(char (*slots)[15], const char* value)
{
    for (int i = 0; i < MAX_GROUPS; ++i) {
        if (slots[i][0] == '\0') {
            bounded_copy(slots[i], value, sizeof(slots[i]));
            return i;
        }
    }
    return -1;
}

// XXX: reads only the address masks, flags and groups; the other keywords of
// the user file come with the account code.
int load_userfile(const char* name)
{
    char path[4096];
    qv_sprintf(path, sizeof(path), "%s/users/%s", datapath, name);
    FILE* f = fopen(path, "r");
    if (!f)
        return 1;
    clear_user_struct(&ug);
    bounded_copy(ug.name, name, sizeof(ug.name));
    char line[4096];
    while (fgets(line, sizeof(line), f)) {
        char* hash = strchr(line, '#');
        if (hash)
            *hash = '\0';
        char* p = line;
        while (*p == ' ' || *p == '\t')
            ++p;
        char* key = p;
        while (*p && !isspace(static_cast<unsigned char>(*p)))
            ++p;
        if (*p)
            *p++ = '\0';
        trim_inplace(p);
        // Values are blank-separated words; p holds them trimmed.
        char first[4096];
        const char* rest = p + strcspn(p, " ");
        size_t n = static_cast<size_t>(rest - p);
        memcpy(first, p, n);
        first[n] = '\0';
        if (strcmp(key, "IP") == 0) {
            add_ip(&ug, p, USER_IP_ADDRESS);
        } else if (strcmp(key, "DNS") == 0) {
            add_ip(&ug, p, USER_IP_HOST);
        } else if (strcmp(key, "FLAGS") == 0) {
            bounded_copy(ug.flags, first, sizeof(ug.flags));
        } else if (strcmp(key, "GROUP") == 0 && first[0]) {
            int slot = add_to_slots(ug.groups, first);
            if (slot >= 0)
                ug.group_gadmin[slot] = static_cast<int16_t>(atoi(rest));
        } else if (strcmp(key, "PRIVATE") == 0 && first[0]) {
            add_to_slots(ug.private_groups, first);
        }
    }
    fclose(f);
    return 0;
}

// XXX: the lock file and the user-file writer come with the account code.
// Until then no lock is taken and nothing is written, so a change is
// answered as for a record that cannot be loaded.
int lock_userfile(const char*)
{
    return 1;
}

void unlock_userfile(const char*) {}

int lockload_userfile(const char* name)
{
    if (lock_userfile(name) != 0)
        return 1;
    return load_userfile(name);
}

int update_user(userfile* record)
{
    unlock_userfile(record->name);
    return 1;
}
