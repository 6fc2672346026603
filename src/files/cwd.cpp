// CWD, CDUP and PWD with their fallbacks (aliases, search paths, numbered
// shortcuts, fuzzy matches), the success reply CWD, RMD and RNTO share, the
// name mapping of "file_names" and "dir_names", and the directory shortcuts
// of SITE ALIAS and CDPATH.
#include "files/cwd.h"

#include "accounts/acl.h"
#include "accounts/rights.h"
#include "accounts/state.h"
#include "accounts/userfile.h"
#include "base/config.h"
#include "base/conn.h"
#include "base/ending.h"
#include "base/paths.h"
#include "base/patterns.h"
#include "base/reply.h"
#include "base/sitecall.h"
#include "base/state.h"
#include "base/strutil.h"
#include "core/online.h"
#include "files/listing.h"
#include "files/privpath.h"
#include "files/search.h"
#include "files/state.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

void pwd()
{
    size_t n = strlen(home);
    if (n > 0 && home[n - 1] != '/' && strlen(pwddir) > n)
        ++n;
    const char* shown = strlen(pwddir) >= n ? pwddir + n : "";
    // A '"' in the name is doubled, so the client can find the end of it.
    char quoted[2 * 4096];
    size_t q = 0;
    for (const char* p = shown; *p && q + 2 < sizeof(quoted); ++p) {
        if (*p == '"')
            quoted[q++] = '"';
        quoted[q++] = *p;
    }
    quoted[q] = '\0';
    nocolorformat = 1;
    stringreply(257, str::current_directory, 0, quoted);
    nocolorformat = 0;
}

// The process goes back to the directory the client last saw.
static void back_to_pwddir()
{
    (void) chdir(pwddir);   // best effort: pwddir was entered before and is reported as it stands
}

// Reads the system's current directory after a change and checks it as the
// client will see it. 0 when usable; 1 after a reply (error or relative
// path), the process back in pwddir.
static int read_new_dir(const char* arg, char* dir, size_t size)
{
    if (!getcwd(dir, size)) {
        int saved = errno;
        reply(550, "%s: %s.", arg, strerror(saved));
        back_to_pwddir();
        return 1;
    }
    if (dir[0] != '/') {
        reply(550, "%s: Failed to change directory.", arg);
        back_to_pwddir();
        return 1;
    }
    return 0;
}

static const char* last_component_of(const char* path)
{
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

static int refuse(const char* arg)
{
    stringreply(550, str::cwd_refused, 0, arg);
    back_to_pwddir();
    return 1;
}

void change_file_name(const char* keyword, char* path)
{
    config_entry* cursor = nullptr;
    config_entry* e = nullptr;
    int end = 0;
    while ((e = getaclentry(keyword, &cursor)) != nullptr) {
        if (!e->args[0] || !e->args[1])
            return;
        int dash = 0;
        for (int i = 2; e->args[i]; ++i)
            if (strcmp(e->args[i], "-") == 0) {
                dash = i;
                break;
            }
        if (!dash) {
            end = 2;
            while (e->args[end])
                ++end;
            break;
        }
        const char* pattern = e->args[dash + 1];
        if (pattern && e->args[dash + 2] &&
            (pattern[0] == '\0' || match_path_pattern(pattern, path, 0)) &&
            has_access(keyword, 1, dash + 2, e)) {
            end = dash;
            break;
        }
    }
    if (!e)
        return;

    char* last = strrchr(path, '/');
    last = last ? last + 1 : path;
    char* to = last;
    for (const char* from = last; *from; ++from) {
        char c = *from;
        int dropped = 0;
        for (int i = 2; i < end; ++i) {
            const char* token = e->args[i];
            if (token[0] != c)
                continue;
            if (strcasecmp(token + 1, "NULL") == 0)
                dropped = 1;
            else
                c = token[1];
            break;
        }
        if (dropped)
            continue;
        if (c == '\0')
            break;
        *to++ = c;
    }
    *to = '\0';

    if (strcasecmp(e->args[1], "upper") == 0)
        for (char* p = last; *p; ++p)
            *p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
    else if (strcasecmp(e->args[1], "lower") == 0)
        for (char* p = last; *p; ++p)
            *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    if (atoi(e->args[0]) != 0)
        last[0] = static_cast<char>(toupper(static_cast<unsigned char>(last[0])));
}

int match_dir(const char* arg, int resolve_links)
{
    char text[4096];
    bounded_copy(text, arg, sizeof(text));
    path_buf dir;
    const char* component = nullptr;
    for (;;) {
        char* slash = strrchr(text, '/');
        if (!slash) {
            component = text;
            (void) dir.assign(pwddir);      // the same size
            break;
        }
        if (slash == text) {
            component = text + 1;
            if (!qv_real_path("/", dir, 1) || chdir(dir) != 0)
                return 0;
            break;
        }
        if (slash[1] == '\0') {
            *slash = '\0';
            continue;
        }
        *slash = '\0';
        component = slash + 1;
        char logical[4096];
        if (strlen(path_after_home(pwddir)) + strlen(text) + 4 > sizeof(logical))
            return 0;
        qv_sprintf(logical, sizeof(logical), "/%s/%s/", path_after_home(pwddir), text);
        if (!qv_real_path(logical, dir, resolve_links))
            return 0;
        if (chdir(dir) != 0) {
            change_file_name("dir_names", dir.text);
            if (chdir(dir) != 0)
                return 0;
        }
        break;
    }

    DIR* d = opendir(dir);
    if (!d)
        return 0;
    char want[4096];
    bounded_copy(want, component, sizeof(want));
    if (char* star = strchr(want, '*'))
        *star = '\0';
    change_file_name("dir_names", want);
    size_t want_len = strlen(want);

    char winner[256] = "";
    for (int pass = 0; pass < 2 && !winner[0]; ++pass) {
        rewinddir(d);
        while (struct dirent* de = readdir(d)) {
            if (pass == 0 ? strcasecmp(de->d_name, want) != 0
                          : strncasecmp(de->d_name, want, want_len) != 0)
                continue;
            char path[4096];
            if (strlen(dir) + strlen(de->d_name) + 2 > sizeof(path))
                continue;
            attach(path, dir, de->d_name);
            struct stat st;
            if (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
                bounded_copy(winner, de->d_name, sizeof(winner));
                break;
            }
        }
    }
    closedir(d);
    if (!winner[0])
        return 0;

    const char* base = dir[0] == '/' ? path_after_home(dir) : dir;
    char joined[4096];
    if (strlen(base) + strlen(winner) + 3 > sizeof(joined))
        return 0;
    qv_sprintf(joined, sizeof(joined), "/%s/%s", base, winner);
    path_buf found;
    if (!qv_real_path(joined, found, 0))
        return 0;
    qv_strcpy(matchdir, found, sizeof(matchdir));
    return 1;
}

// The directory CWD has just entered becomes the current one for every
// reader: currentdir, the sections, the online slot and the environment.
static void take_new_dir()
{
    char dir[4096];
    if (!getcwd(dir, sizeof(dir)) || dir[0] != '/')
        my_assert_fail("0", "ftpd", __LINE__, "take_new_dir");
    char section[64];
    SECTION = get_sect_name(dir, section, sizeof(section));
    CSECTION = get_credit_section(dir);
    online_set_currentdir(dir);
    qv_strcpy(currentdir, dir, sizeof(currentdir));
    qv_trunc_sprintf(environ_block + ENV_SECTION.offset, ENV_SECTION.size, "SECTION=%s", section);
}

// Changes to the candidate of an alias or a search path and takes it when the
// user may see it and it lies in home (a search path joined with "../.." or
// a link must not lead out of it): 0 taken, 1 not taken (the process
// back in pwddir), -1 the change itself failed (nothing changed).
static int try_fallback(const char* candidate)
{
    if (chdir(candidate) != 0)
        return -1;
    char dir[4096];
    if (!getcwd(dir, sizeof(dir)) || !check_gpath(candidate) || !path_in_home(dir)) {
        back_to_pwddir();
        return 1;
    }
    qv_strcpy(pwddir, candidate, sizeof(pwddir));
    take_new_dir();
    return 0;
}

// 1 when a line of the keyword names target's directory.
static int configured_dir(const char* keyword, const char* target)
{
    config_entry* cursor = nullptr;
    while (config_entry* e = getaclentry(keyword, &cursor)) {
        if (!e->args[0])
            break;
        if (comparedir(e->args[0], target))
            return 1;
    }
    return 0;
}

// The directory arg names, folded into target: logical under pwddir, with
// the links resolved unless "nosymderef" covers it. The result says whether
// they were resolved, or is -1 when the path could not be resolved and the
// refusal was answered.
static int resolve_target(const char* arg, path_buf& target)
{
    char logical[2 * 4096];
    if (arg[0] == '/')
        bounded_copy(logical, arg, sizeof(logical));
    else
        snprintf(logical, sizeof(logical), "/%s/%s/", path_after_home(pwddir), arg);
    if (!qv_real_path(logical, target, 0)) {
        refuse(arg);
        return -1;
    }

    int resolve = !configured_dir("nosymderef", target);
    if (resolve && !qv_real_path(arg, target, 1)) {
        refuse(arg);
        return -1;
    }
    return resolve;
}

// Into target as named: the command's result, or -1 when it does not exist
// and the other ways to find a directory are left to try.
static int enter_target(const char* arg, const char* target)
{
    char dir[4096];
    if (chdir(target) == 0) {
        if (read_new_dir(arg, dir, sizeof(dir)) != 0)
            return 1;
        if (check_gpath(dir) && path_in_home(dir)) {
            qv_strcpy(pwddir, target, sizeof(pwddir));
            take_new_dir();
            return 0;
        }
        return refuse(arg);
    }
    if (errno != ENOENT) {
        int saved = errno;
        reply(550, "%s: %s.", arg, strerror(saved));
        back_to_pwddir();
        return 1;
    }
    return -1;
}

// Through an "alias" of arg, then a "cdpath" search path holding it: 1 when
// one was entered.
static int enter_alias_or_cdpath(const char* arg)
{
    char candidate[3 * 4096 + 8];
    config_entry* cursor = nullptr;
    while (config_entry* e = getaclentry("alias", &cursor)) {
        if (!e->args[0] || !e->args[1])
            break;
        if (strcasecmp(e->args[0], arg) != 0)
            continue;
        if (snprintf(candidate, sizeof(candidate), "%s/%s", home, e->args[1]) >= 4096)
            continue;
        int r = try_fallback(candidate);
        if (r == 0)
            return 1;
        if (r == 1)
            break;
    }

    cursor = nullptr;
    while (config_entry* e = getaclentry("cdpath", &cursor)) {
        if (!e->args[0])
            break;
        // A search path written from the root ("/mp3") must not give a
        // directory with "//" in it, which PWD would show.
        const char* entry = e->args[0];
        while (*entry == '/')
            ++entry;
        if (snprintf(candidate, sizeof(candidate), "%s/%s/%s", home, entry, arg) >= 4096)
            continue;
        int r = try_fallback(candidate);
        if (r == 0)
            return 1;
        if (r == 1)
            break;
    }
    return 0;
}

// 1 when arg is the number (1 to 99) of a directory of the last listing
// and "nonumdir" leaves target to such numbers; numchk holds it then.
static int numbered_dir(const char* arg, const char* target)
{
    int numbers = !configured_dir("nonumdir", target);
    size_t len = strlen(arg);
    if (numbers && len >= 1 && len <= 2 && isdigit(static_cast<unsigned char>(arg[0])) &&
        (len == 1 || isdigit(static_cast<unsigned char>(arg[1])))) {
        numchk = atoi(arg);
        if (numchk >= 1 && numchk <= 99) {
            return 1;
        }
    }
    return 0;
}

// Into the directory a pattern match of arg finds: the command's result, or
// -1 when none is found or it may not be entered.
static int enter_match(const char* arg, int resolve)
{
    char dir[4096];
    if (match_dir(arg, resolve)) {
        if (chdir(matchdir) != 0) {
            int saved = errno;
            reply(550, "%s: %s.", arg, strerror(saved));
            back_to_pwddir();
            return 1;
        }
        if (read_new_dir(arg, dir, sizeof(dir)) != 0)
            return 1;
        if (check_gpath(dir) && path_in_home(dir)) {
            numchk = -1;
            qv_strcpy(pwddir, matchdir, sizeof(pwddir));
            take_new_dir();
            return 0;
        }
    }
    return -1;
}

int change_dir(const char* arg)
{
    // Longer than any path could be: no directory to find, and the
    // resolutions below would not fit their buffers.
    if (strlen(pwddir) + strlen(arg) + 4 > 4096 || strlen(currentdir) + strlen(arg) + 2 > 4096)
        return refuse(arg);
    path_buf target;
    int resolve = resolve_target(arg, target);
    if (resolve < 0)
        return 1;

    int result = enter_target(arg, target);
    if (result >= 0)
        return result;
    if (enter_alias_or_cdpath(arg))
        return 0;
    if (numbered_dir(arg, target))
        return cwdx(target, arg);

    config_entry* cursor = nullptr;
    while (config_entry* e = getaclentry("nopathmatch", &cursor)) {
        if (!e->args[0])
            break;
        if (e->args[0][0] == '\0' || match_path_pattern(e->args[0], target, 1))
            return refuse(arg);
    }

    result = enter_match(arg, resolve);
    if (result >= 0)
        return result;
    return refuse(arg);
}

void ack(const char* command)
{
    if (strcmp(command, "CWD") == 0) {
        if (numchk == -1)
            stringreply(250, str::cwd_closest_match, 1, last_component_of(currentdir));
        else if (numchk != 0)
            stringreply(250, str::cwd_numbered_match, 1, path_after_home(currentdir));
        numchk = 0;
    }

    // The login window is held for the whole session, not only at login.
    if (!in_timeframe(uf.timeframe[0], uf.timeframe[1])) {
        stringreply(550, str::outside_login_hours, 0, uf.timeframe[0], uf.timeframe[1]);
        dologout(0);
    }

    char msgs[4096 + 64];
    snprintf(msgs, sizeof(msgs), "%s/msgs/%s", datapath, uf.name);
    struct stat st;
    if (stat(msgs, &st) == 0) {
        (void) load_userfile(uf.name);   // the notice goes out whether or not the reload worked
        stringreply(250, str::new_messages_after_cwd, 1);
    }
    stringreply(250, str::command_done, 0, command);
}

int alias(const site_call& call)
{
    config_entry* cursor = nullptr;
    if (const char* name = call.arg) {
        while (config_entry* e = getaclentry("alias", &cursor)) {
            if (!e->args[0] || !e->args[1])
                break;
            if (strcmp(e->args[0], name) == 0) {
                stringreply(214, str::alias_shown, 0, e->args[0], e->args[1]);
                return 0;
            }
        }
        stringreply(502, str::alias_unknown, 0, name);
        return 0;
    }
    stringreply(214, str::alias_list_head, 1);
    while (config_entry* e = getaclentry("alias", &cursor)) {
        if (!e->args[0] || !e->args[1])
            break;
        lreply_noflush(214, "   %-8s %s", e->args[0], e->args[1]);
    }
    stringreply(214, str::done, 0);
    return 0;
}

int cdpath(const site_call&)
{
    stringreply(214, str::cdpath_list_head, 1);
    config_entry* cursor = nullptr;
    while (config_entry* e = getaclentry("cdpath", &cursor)) {
        if (!e->args[0])
            break;
        lreply_noflush(214, "  %s", e->args[0]);
    }
    stringreply(214, str::done, 0);
    return 0;
}
