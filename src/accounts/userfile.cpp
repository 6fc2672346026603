// User files: names, loading into the work record, record reset.
#include "accounts/userfile.h"

#include "core/log.h"
#include "core/settings.h"
#include "core/signals.h"
#include "core/strutil.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>

userfile uf;
userfile ug;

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
    static const int types[] = {0, 1, 2, 3, 4, 5, 14, 16, 6, 7, 8, 10, 11, 12, 13, 15, 9, 17, 18, 19, 20, 21};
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
    if (walk && st.st_uid == 99 && st.st_gid == 99)
        return 3;
    return 0;
}

static void add_ip(userfile* u, const char* value, int kind)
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

// XXX: reads only the address masks; the other keywords of the user file
// come with the account code.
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
        if (strcmp(key, "IP") == 0)
            add_ip(&ug, p, 0);
        else if (strcmp(key, "DNS") == 0)
            add_ip(&ug, p, 1);
    }
    fclose(f);
    return 0;
}
