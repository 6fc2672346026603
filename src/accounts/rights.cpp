// Rights, ratios and the environment block.
#include "accounts/rights.h"

#include "accounts/accountlock.h"
#include "accounts/acl.h"
#include "accounts/pwdb.h"
#include "accounts/state.h"
#include "accounts/userfile.h"
#include "base/config.h"
#include "base/ending.h"
#include "base/patterns.h"
#include "base/reply.h"
#include "base/state.h"
#include "base/strutil.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <initializer_list>
#include <strings.h>

// The strict slots hold any text the user record can carry.
static_assert(sizeof("USER=") - 1 + sizeof(userfile::name) <= ENV_USER.size);
// Each check adds the text before "=" (the literal's size minus its own terminator) to the full
// size of the record's array, which includes that array's terminator.
static_assert(sizeof("FLAGS=") - 1 + sizeof(userfile::flags) <= ENV_FLAGS.size);
static_assert(sizeof("TAGLINE=") - 1 + sizeof(userfile::tagline) <= ENV_TAGLINE.size);
static_assert(sizeof("GROUP=") - 1 + sizeof(userfile::groups[0]) <= ENV_GROUP.size);
static_assert(sizeof("PGROUP=") - 1 + sizeof(userfile::private_groups[0]) <= ENV_PGROUP.size);
// The literal's size includes its terminator, so the RATIO slot fits any ratio whose decimal text
// is no longer than "-32768".
static_assert(sizeof("RATIO=-32768") <= ENV_RATIO.size);

// A slot is an offset and a size inside environ_block, so its text is a pointer into that one
// block.
static char* slot_text(environ_slot slot)
{
    return environ_block + slot.offset;
}

static void export_slot(environ_slot slot)
{
    // By address: later rewrites of the slot reach the environment without
    // another call.
    (void) putenv(slot_text(slot));   // out of memory: the program runs without the variable
}

// With all nonzero, eight slots are rewritten from uf, remote and home, then exported. With all
// zero, nothing is rewritten. ENV_SECTION is exported on every call, but its text is never written
// here.
void load_environ(int all)
{
    if (all) {
        qv_sprintf(slot_text(ENV_USER), ENV_USER.size, "USER=%s", uf.name);
        qv_sprintf(slot_text(ENV_FLAGS), ENV_FLAGS.size, "FLAGS=%s", uf.flags);
        qv_sprintf(slot_text(ENV_TAGLINE), ENV_TAGLINE.size, "TAGLINE=%s", uf.tagline);
        qv_sprintf(slot_text(ENV_GROUP), ENV_GROUP.size, "GROUP=%s", uf.groups[0]);
        qv_sprintf(slot_text(ENV_PGROUP), ENV_PGROUP.size, "PGROUP=%s", uf.private_groups[0]);
        qv_sprintf(slot_text(ENV_RATIO), ENV_RATIO.size, "RATIO=%d", uf.sections[0].ratio);
        // Unlike the six slots above, HOST and HOME have no compile-time size check; they are
        // written with qv_trunc_sprintf instead.
        qv_trunc_sprintf(slot_text(ENV_HOST), ENV_HOST.size, "HOST=%s@%s", remote.authuser, remote.ip);
        qv_trunc_sprintf(slot_text(ENV_HOME), ENV_HOME.size, "HOME=%s", home);
        for (environ_slot slot : {ENV_USER, ENV_FLAGS, ENV_TAGLINE, ENV_GROUP, ENV_PGROUP, ENV_RATIO,
                                  ENV_HOST, ENV_HOME})
            export_slot(slot);
    }
    export_slot(ENV_SECTION);
}

// Checks ug, not uf, comparing exactly and case-sensitively. Each list stops at its first empty
// slot, so a name stored after an empty slot is never seen.
int isingroup(const char* group)
{
    for (const auto& g : ug.groups) {
        if (g[0] == '\0')
            break;
        if (strcmp(g, group) == 0)
            return 1;
    }
    for (const auto& g : ug.private_groups) {
        if (g[0] == '\0')
            break;
        if (strcmp(g, group) == 0)
            return 1;
    }
    return 0;
}

// Copies the first of uf's groups whose gadmin mark is 1 into name, which must hold
// sizeof(uf.groups[i]) bytes. Returns 0 and leaves name untouched when there is none.
int first_gadmin_group(char* name)
{
    for (int i = 0; i < MAX_GROUPS && uf.groups[i][0]; ++i) {
        if (uf.group_gadmin[i] == 1) {
            qv_strcpy(name, uf.groups[i], sizeof(uf.groups[i]));
            return 1;
        }
    }
    return 0;
}

void load_groups()
{
    if (!gr_is_open())
        (void) gr_open(0);   // unreadable: no name is a group, which isgroup reports
}

// Exact, or ignoring case with the stored spelling copied back: the two
// texts then have the same length, so name holds it.
static int same_group_name(char* name, const char* stored, int exact)
{
    if (exact)
        return strcmp(name, stored) == 0;
    if (strcasecmp(name, stored) != 0)
        return 0;
    // strcasecmp matched, so both texts have the same length. Copying strlen bytes without the
    // terminator keeps name's own terminator in place.
    memcpy(name, stored, strlen(stored));
    return 1;
}

// Returns 1 for a name in the open group list (grf_head) and 2 for a name on a privgroup line. It
// returns 0 otherwise, including when a privgroup line has no first argument, which ends the walk.
// right_check makes the privgroup search depend on "-chgrp-priv" access.
int isgroup(char* name, int private_too, int right_check, int exact)
{
    for (grf_node* n = grf_head; n; n = n->grf_next)
        if (n->grf_entry && same_group_name(name, n->grf_entry->gr_name, exact))
            return 1;
    if (!private_too)
        return 0;
    if (right_check && !has_access("-chgrp-priv", 1, 0, nullptr))
        return 0;
    config_entry* cursor = nullptr;
    while (config_entry* e = getaclentry("privgroup", &cursor)) {
        if (!e->args[0])
            return 0;
        if (same_group_name(name, e->args[0], exact))
            return 2;
    }
    return 0;
}

// The first slot holding the group decides the result, through its mark. A later duplicate of that
// name is never consulted.
int isgadmin(const userfile* user, const char* group)
{
    qv_assert(user);
    for (int i = 0; i < MAX_GROUPS && user->groups[i][0]; ++i)
        if (strcmp(user->groups[i], group) == 0)
            return user->group_gadmin[i] == 1;
    return 0;
}

// Leaves the group loaded in gf on success. A missing group file and a non-positive max_logins
// both give 0, meaning no limit.
int group_login_limit(const char* group)
{
    if (load_groupfile(group) != 0)
        return 0;
    return gf.max_logins > 0 ? gf.max_logins : 0;
}

// Nonzero only when over the limit, and then it is the limit. For example, with a limit of 5,
// online 6 gives 5 and online 5 gives 0.
int maxingroup(const char* group, int online_in_group)
{
    int limit = group_login_limit(group);
    return limit && online_in_group > limit ? limit : 0;
}

// Locks and loads the group into gf: 1 with the lock held for the caller, or
// 0 with nothing held (the caller only learns of a failure).
static int lock_and_load_group(const char* group)
{
    groupfile_lock lock;
    if (lock.lockload(group) != 0)
        return 0;
    lock.release();
    return 1;
}

// Mode 2 checks the user's primary group. A gadmin caller must hold a gadmin mark on it or the
// result is 0; any other caller goes straight to the load, which gives 1, or 3 on failure. Other
// modes give -1 for a non-gadmin caller. Otherwise they give 1 when one of the caller's marked
// groups is also one of the user's groups; in modes other than 0 that group is locked and loaded
// first, and a failure gives 2. The result is 0 when no group is shared.
int is_gadmin_of(const userfile* admin, const userfile* user, int mode)
{
    int gadmin = has_type(admin->flags, FLAG_TYPE_GADMIN);
    if (mode == 2) {
        const char* primary = user->groups[0];
        if (gadmin) {
            int i = 0;
            while (i < MAX_GROUPS && !(admin->group_gadmin[i] == 1 && strcmp(admin->groups[i], primary) == 0))
                ++i;
            if (i == MAX_GROUPS)
                return 0;
        }
        return lock_and_load_group(primary) ? 1 : 3;
    }
    if (!gadmin)
        return -1;
    for (int i = 0; i < MAX_GROUPS; ++i) {
        // An empty slot is no group, whatever its mark says.
        if (admin->group_gadmin[i] != 1 || admin->groups[i][0] == '\0')
            continue;
        // Group i is never empty here, so the user's empty slots cannot match.
        for (int j = 0; j < MAX_GROUPS; ++j) {
            if (strcmp(admin->groups[i], user->groups[j]) != 0)
                continue;
            if (mode == 0)
                return 1;
            return lock_and_load_group(admin->groups[i]) ? 1 : 2;
        }
    }
    return 0;
}

// Any caller without the gadmin type passes. Only group admins are limited to the groups they
// administer.
int administers_group(const char* group)
{
    return !has_type(uf.flags, FLAG_TYPE_GADMIN) || isgadmin(&uf, group);
}

// Only the first "master" line is read. Its arguments are compared with name exactly.
int is_master(const char* name)
{
    config_entry* cursor = nullptr;
    config_entry* e = getaclentry("master", &cursor);
    for (int i = 0; e && e->args[i]; ++i)
        if (strcmp(e->args[i], name) == 0)
            return 1;
    return 0;
}

int caller_is_master()
{
    return has_type(uf.flags, FLAG_TYPE_SITEOP) && is_master(uf.name);
}

// A caller may always change itself, and may change any target that is neither a siteop nor a
// master. Touching other siteops or masters needs a master caller.
int may_touch_siteop(const userfile* target)
{
    if (strcmp(target->name, uf.name) == 0)
        return 1;
    if (!has_type(target->flags, FLAG_TYPE_SITEOP) && !is_master(target->name))
        return 1;
    return caller_is_master();
}

// Each readable user file is loaded into ug, so ug holds the last user loaded afterwards. A member
// is matched by a primary or private group, ignoring case. One member the caller may not touch
// refuses the whole group.
int may_touch_group(const char* group)
{
    if (caller_is_master())
        return 1;
    char path[4096];
    qv_sprintf(path, sizeof(path), "%s/users", datapath);
    DIR* d = opendir(path);
    if (!d)
        return 0;   // members unknown: the group may hold an operator
    int allowed = 1;
    while (dirent* de = readdir(d)) {
        const char* name = de->d_name;
        // Too-long names, the caller itself, names invaliduser rejects and unloadable files are
        // all skipped. None of them counts against the group.
        if (strlen(name) >= sizeof(ug.name) || strcmp(name, uf.name) == 0 || invaliduser(name, 1) != 0 ||
            load_userfile(name) != 0)
            continue;
        int member = 0;
        for (int i = 0; i < MAX_GROUPS && !member; ++i)
            member = (ug.groups[i][0] && strcasecmp(ug.groups[i], group) == 0) ||
                     (ug.private_groups[i][0] && strcasecmp(ug.private_groups[i], group) == 0);
        if (member && !may_touch_siteop(&ug)) {
            allowed = 0;
            break;
        }
    }
    closedir(d);
    return allowed;
}

int is_privileged_flag(char c)
{
    switch (flag_type(c)) {
    case FLAG_TYPE_SITEOP:
    case FLAG_TYPE_GADMIN:
    case FLAG_TYPE_EXEMPT:
    case FLAG_TYPE_USEREDIT:
    case FLAG_TYPE_IDLER:
        return 1;
    default:
        return 0;
    }
}

// Unprivileged flags are open to everyone and every flag is open to a siteop. A gadmin grants no
// privileged flag. Any other caller grants a privileged flag only of a type it holds itself.
int may_grant_flag(char c)
{
    if (!is_privileged_flag(c))
        return 1;
    if (has_type(uf.flags, FLAG_TYPE_SITEOP))
        return 1;
    return !has_type(uf.flags, FLAG_TYPE_GADMIN) && has_type(uf.flags, flag_type(c));
}

// For home "/site/u", the path "/site/users" fails because path[7] is 's', while "/site/u/x"
// passes. An empty home accepts every path.
int check_home(const char* path)
{
    size_t len = strlen(home);
    if (strncmp(path, home, len) != 0)
        return 0;
    // A prefix that ends inside a component names another directory.
    return len == 0 || home[len - 1] == '/' || path[len] == '\0' || path[len] == '/';
}

// The casts turn negative bounds into large values, so they fall under the "> 23" test. Bad or
// equal bounds allow any hour. The end hour is excluded, and start > end wraps past midnight: 22
// and 6 allow 22:00 to 05:59.
int in_timeframe(int start, int end)
{
    auto first = static_cast<uint16_t>(start), last = static_cast<uint16_t>(end);
    if (first > 23 || last > 23 || first == last)
        return 1;
    time_t now = time(nullptr) + zonecorr;
    struct tm tm;
    if (!localtime_r(&now, &tm))
        return 1;
    int hour = tm.tm_hour;
    if (first < last)
        return hour >= first && hour < last;
    return hour >= first || hour < last;
}

// True only when the first "tagline" line's first argument equals uf.tagline exactly.
int check_tagline()
{
    config_entry* cursor = nullptr;
    config_entry* e = getaclentry("tagline", &cursor);
    return e && e->args[0] && strcmp(e->args[0], uf.tagline) == 0;
}

// A section ratio of -1 inherits the ratio of section 0.
static int section_ratio(const userfile* user, int s)
{
    qv_assert(s >= 0 && s < MAX_SECTIONS);
    int r = user->sections[s].ratio;
    return r == -1 ? user->sections[0].ratio : r;
}

// The access tokens of the credit lines are evaluated for uf: while they are
// walked for another user, uf holds that user and the logged-in user waits in
// saved. Explicit calls, no destructor: transfers reach these walks.
static bool stand_in_begin(const userfile* user, userfile* saved)
{
    // When user is already uf, or has the same name, the walks run on uf as it is and nothing is
    // saved.
    if (user == &uf || strcmp(user->name, uf.name) == 0)
        return false;
    init_user(saved);
    copy_user(saved, &uf);
    copy_user(&uf, user);
    return true;
}

static void stand_in_end(userfile* saved)
{
    copy_user(&uf, saved);
    clear_user_struct(saved);
}

// The first line passing both checks gives its second argument as the ratio. A line without a path
// or a ratio ends the walk, and then the section ratio stands. Access tokens start at the third
// argument and are checked only when present.
static int creditcheck_walk(const char* path, int r)
{
    config_entry* cursor = nullptr;
    for (config_entry* e = getaclentry("creditcheck", &cursor); e; e = getaclentry("creditcheck", &cursor)) {
        if (!e->args[0] || !e->args[1])
            break;
        if (e->args[2] && !has_access("creditcheck", 1, 2, e))
            continue;
        if (comparedir(e->args[0], path))
            return static_cast<int>(strtol(e->args[1], nullptr, 10));
    }
    return r;
}

// An empty third argument matches any path. A matching line gives its first argument when r is
// nonzero. When r is 0 it gives -1 if the second argument is "no", else 0. With no matching line,
// 0 stays 0 and any other ratio becomes 1.
static int creditloss_walk(const char* path, int r)
{
    config_entry* cursor = nullptr;
    for (config_entry* e = getaclentry("creditloss", &cursor); e; e = getaclentry("creditloss", &cursor)) {
        if (!e->args[0] || !e->args[1] || !e->args[2] || !e->args[3])
            break;
        if (e->args[2][0] != '\0' && !match_path_pattern(e->args[2], path, 1))
            continue;
        if (!has_access("creditloss", 1, 3, e))
            continue;
        if (r != 0)
            return static_cast<int>(strtol(e->args[0], nullptr, 10));
        return strcasecmp(e->args[1], "no") == 0 ? -1 : 0;
    }
    return r == 0 ? 0 : 1;
}

int get_ulratio(const userfile* user, const char* path, int s)
{
    int r = section_ratio(user, s);
    userfile saved;
    bool standing_in = stand_in_begin(user, &saved);
    int result = creditcheck_walk(path, r);
    if (standing_in)
        stand_in_end(&saved);
    return result;
}

int get_dlratio(const userfile* user, const char* path, int s)
{
    int r = section_ratio(user, s);
    userfile saved;
    bool standing_in = stand_in_begin(user, &saved);
    int result = creditloss_walk(path, r);
    if (standing_in)
        stand_in_end(&saved);
    return result;
}

// One leading '-' is dropped, so "-site" shows misc/ad/site. A nonzero return from
// show_message_file is followed by a blank 200 line; zero sends the permission-denied text
// instead.
void nareply(const char* keyword)
{
    char path[4096];
    qv_sprintf(path, sizeof(path), "%s/misc/ad/%s", datapath, keyword[0] == '-' ? keyword + 1 : keyword);
    if (show_message_file(200, path) != 0)
        reply(200, " ");
    else
        stringreply(200, str::permission_denied, 0);
}
