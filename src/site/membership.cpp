// Group membership commands.
#include "site/membership.h"

#include "accounts/accountlock.h"
#include "accounts/acl.h"
#include "accounts/password.h"
#include "accounts/pwdb.h"
#include "accounts/rights.h"
#include "accounts/state.h"
#include "accounts/userfile.h"
#include "base/config.h"
#include "base/log.h"
#include "base/privsec.h"
#include "base/reply.h"
#include "base/sitecall.h"
#include "base/state.h"
#include "base/strutil.h"
#include "core/online.h"
#include "site/cookies.h"
#include "site/messages.h"
#include "site/state.h"

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <strings.h>
#include <unistd.h>

namespace {

// The gid of a process or passwd entry whose primary group slot is empty.
constexpr uint32_t NO_GROUP_GID = 100;
// Longer names are no user names; a users directory entry that long is skipped.
constexpr size_t USER_NAME_MAX = 23;

struct dir_closer {
    void operator()(DIR* d) const { closedir(d); }
};
using dir_handle = std::unique_ptr<DIR, dir_closer>;

// The next blank-separated word of *text, cut in place; null when none is left.
char* next_word(char** text)
{
    char* p = *text;
    while (*p == ' ')
        ++p;
    if (*p == '\0') {
        *text = p;
        return nullptr;
    }
    char* word = p;
    while (*p && *p != ' ')
        ++p;
    if (*p)
        *p++ = '\0';
    *text = p;
    return word;
}

// A user or group word as the commands take it: at most 23 characters.
void take_name(char* dest, size_t size, const char* word)
{
    bounded_copy(dest, word, size);
}

// Filled slots move up over empty ones, each with its administrator value.
void compact_groups(userfile* u)
{
    int to = 0;
    for (int from = 0; from < MAX_GROUPS; ++from) {
        if (u->groups[from][0] == '\0')
            continue;
        if (from != to) {
            memcpy(u->groups[to], u->groups[from], sizeof(u->groups[to]));
            u->group_gadmin[to] = u->group_gadmin[from];
        }
        ++to;
    }
    for (; to < MAX_GROUPS; ++to) {
        memset(u->groups[to], 0, sizeof(u->groups[to]));
        u->group_gadmin[to] = 0;
    }
    to = 0;
    for (int from = 0; from < MAX_GROUPS; ++from) {
        if (u->private_groups[from][0] == '\0')
            continue;
        if (from != to)
            memcpy(u->private_groups[to], u->private_groups[from], sizeof(u->private_groups[to]));
        ++to;
    }
    for (; to < MAX_GROUPS; ++to)
        memset(u->private_groups[to], 0, sizeof(u->private_groups[to]));
}

// 1 with the gid of the group-list entry of that exact name in *gid, else 0.
int group_gid(const char* name, uint32_t* gid)
{
    for (grf_node* n = grf_head; n; n = n->grf_next) {
        if (n->grf_entry && strcmp(n->grf_entry->gr_name, name) == 0) {
            *gid = n->grf_entry->gr_gid;
            return 1;
        }
    }
    return 0;
}

// The passwd gid follows slot 0; a slot-0 group missing from the list
// changes nothing.
void follow_primary_group(int code, const char* user, const userfile* u)
{
    uint32_t gid = NO_GROUP_GID;
    if (u->groups[0][0] && !group_gid(u->groups[0], &gid))
        return;
    (void) ch_usergrp(code, gid, user);   // a failure is reported by its continued line
}

// The gadmin flag "2" follows the administrator marks of the filled slots.
void follow_gadmin_marks(userfile* u)
{
    int marked = 0;
    for (int i = 0; i < MAX_GROUPS && u->groups[i][0]; ++i)
        if (u->group_gadmin[i] != 0)
            marked = 1;
    if (marked && !has_type(u->flags, FLAG_TYPE_GADMIN))
        add_flag(u->flags, '2');
    else if (!marked && has_type(u->flags, FLAG_TYPE_GADMIN))
        remove_flag(u->flags, '2');
}

// A group administrator acts only on plain members (no siteop, no group
// administrator) of a group he administers, and another operator's account
// or a master's is a master's alone; ug is the loaded target, still
// locked. 0 allowed, else 1 answered (the caller's lock then goes unwritten).
int refuse_unless_plain_member(int code, const char* name)
{
    int admin = is_gadmin_of(&uf, &ug, 0);
    if (admin >= 0 && (admin != 1 || has_type(ug.flags, FLAG_TYPE_SITEOP) || has_type(ug.flags, FLAG_TYPE_GADMIN))) {
        stringreply(code, str::may_not_act_on_user, 0, name);
        return 1;
    }
    if (!may_touch_siteop(&ug)) {
        stringreply(code, str::siteop_master_only, 0);
        return 1;
    }
    return 0;
}

// A group slot holds 14 characters; a longer name, written into the group
// database by other means, is refused before any file changes.
int fits_group_slot(const char* name)
{
    return strlen(name) < sizeof(ug.groups[0]);
}

// Sends the slot texts as continued lines: four on the first line, five on
// every further one.
void send_group_lines(int code, const char (*names)[15], const int16_t* marks, const char* mark)
{
    char line[256] = "";
    int count = 0;
    for (int i = 0; i < MAX_GROUPS && names[i][0]; ++i) {
        char item[32];
        const char* m = marks ? (marks[i] != 0 ? mark : "") : mark;
        snprintf(item, sizeof(item), " %s%-15.15s ", m, names[i]);
        if (++count == 5) {
            lreply(code, "%s", line);
            line[0] = '\0';
            count = 0;
        }
        bounded_append(line, item, sizeof(line));
    }
    if (line[0])
        lreply(code, "%s", line);
}

// The group slot of u equal to the name ignoring case, else -1.
int member_slot(const char (*names)[15], const char* name)
{
    for (int i = 0; i < MAX_GROUPS; ++i)
        if (names[i][0] && strcasecmp(names[i], name) == 0)
            return i;
    return -1;
}

int exact_slot(const char (*names)[15], const char* name)
{
    for (int i = 0; i < MAX_GROUPS; ++i)
        if (names[i][0] && strcmp(names[i], name) == 0)
            return i;
    return -1;
}

int empty_slot(const char (*names)[15])
{
    for (int i = 0; i < MAX_GROUPS; ++i)
        if (names[i][0] == '\0')
            return i;
    return -1;
}

// What one group word of SITE CHGRP did.
enum chgrp_step { CHGRP_NEXT, CHGRP_STOP };

// One group word of SITE CHGRP on the locked and loaded record ug; every
// stop is answered, and the caller's user-file lock then goes unwritten.
chgrp_step chgrp_group(int code, const char* user, const char* group)
{
    groupfile_lock group_lock;
    int i = member_slot(ug.groups, group);
    if (i >= 0) {
        i = exact_slot(ug.groups, group);
        if (i < 0 || group_lock.lockload(group) != 0)
            return CHGRP_NEXT;   // the membership stays as it was
        if (gf.slots >= 0)
            ++gf.slots;
        if (group_lock.update(gf) != 0) {
            stringreply(code, str::group_file_write_failed, 0);
            return CHGRP_STOP;
        }
        sysoplog("'%.23s': successfully removed from '%.15s' by %.23s", user, group, uf.name);
        memset(ug.groups[i], 0, sizeof(ug.groups[i]));
        ug.group_gadmin[i] = 0;   // an emptied slot administers nothing
        stringreply(code, str::chgrp_removed, 1, user, group);
        return CHGRP_NEXT;
    }
    i = empty_slot(ug.groups);
    if (i < 0 || group_lock.lockload(group) != 0) {
        stringreply(code, str::no_free_group_slot, 0);
        return CHGRP_STOP;
    }
    if (gf.slots == 0) {
        stringreply(code, str::group_no_free_slots, 0);
        return CHGRP_STOP;
    }
    if (gf.slots > 0)
        --gf.slots;
    if (group_lock.update(gf) != 0) {
        stringreply(code, str::group_file_write_failed, 0);
        return CHGRP_STOP;
    }
    qv_strcpy(ug.groups[i], group, sizeof(ug.groups[i]));
    ug.group_gadmin[i] = 0;
    stringreply(code, str::chgrp_added, 1, user, group);
    sysoplog("'%.23s': successfully added to '%.15s' by %.23s", user, group, uf.name);
    return CHGRP_NEXT;
}

chgrp_step chgrp_private_group(int code, const char* user, const char* group)
{
    if (member_slot(ug.private_groups, group) >= 0) {
        int i = exact_slot(ug.private_groups, group);
        if (i >= 0)
            memset(ug.private_groups[i], 0, sizeof(ug.private_groups[i]));
        sysoplog("'%.23s': successfully removed from '%.15s' by %.23s", user, group, uf.name);
        stringreply(code, str::chgrp_removed, 1, user, group);
        return CHGRP_NEXT;
    }
    int i = empty_slot(ug.private_groups);
    if (i < 0) {
        stringreply(code, str::no_free_group_slot, 0);
        return CHGRP_STOP;
    }
    qv_strcpy(ug.private_groups[i], group, sizeof(ug.private_groups[i]));
    stringreply(code, str::chgrp_added, 1, user, group);
    sysoplog("'%.23s': successfully added to '%.15s' by %.23s", user, group, uf.name);
    return CHGRP_NEXT;
}

// The user word of CHGRP, CHPGRP and CHGADMIN into user (24 bytes), with the
// rest of the text in *rest: 0, or 1 answered.
int user_word(int code, char* text, char* user, char** rest)
{
    trim_inplace(text);
    *rest = text;
    const char* word = next_word(rest);
    if (!word) {
        stringreply(code, str::no_user_name, 0);
        return 1;
    }
    take_name(user, 24, word);
    if (invaliduser(user, 0) != 0) {
        stringreply(code, str::chgrp_invalid_user, 0, user);
        return 1;
    }
    return 0;
}

// The user's groups for the listing forms, read without a lock: 0, or 1 answered.
int load_for_listing(int code, const char* user)
{
    if (load_userfile(user) != 0) {
        stringreply(code, str::account_load_failed, 0, user);
        return 1;
    }
    return 0;
}

// The users directory for the walks of GROUPS and GINFO; null answered.
dir_handle open_users_dir(int code)
{
    char path[4096];
    qv_sprintf(path, sizeof(path), "%s/users", datapath);
    dir_handle d(opendir(path));
    if (!d)
        stringreply(code, str::directory_open_failed, 0, path);
    return d;
}

// A users directory entry that is a readable, listable user's record, loaded into ug.
int load_walked_user(const char* name)
{
    if (strlen(name) > USER_NAME_MAX || invaliduser(name, 1) != 0)
        return 0;
    return load_userfile(name) == 0;
}

} // namespace

void list_user_groups(int code, int flag)
{
    if (flag)
        stringreply(code, str::user_groups_head, 1, ug.name);
    else
        stringreply(code, str::own_groups_head, 1);
    stringreply(code, str::groups_rule, 1);
    send_group_lines(code, ug.groups, ug.group_gadmin, "@");
    if (flag) {
        stringreply(code, str::private_groups_head, 1, ug.name);
        stringreply(code, str::groups_rule, 1);
    }
    send_group_lines(code, ug.private_groups, nullptr, "*");
}

void list_groups(int code)
{
    copy_user(&ug, &uf);
    list_user_groups(code, 0);
}

// The refusals of a group a command names: not a group (else its stored
// spelling is copied back into group), a name too long for a slot (with
// must_fit), one the caller does not administer (with must_administer).
// 0, or 1 after the refusal was answered.
static int refuse_group(int code, char* group, bool must_fit, bool must_administer)
{
    if (isgroup(group, 0, 0, 0) != 1) {
        stringreply(code, str::not_a_group, 0, group);
        return 1;
    }
    if (must_fit && !fits_group_slot(group)) {
        stringreply(code, str::group_name_too_long_for_slot, 0, group);
        return 1;
    }
    if (must_administer && !administers_group(group)) {
        stringreply(code, str::not_admin_of_group, 0, group);
        return 1;
    }
    return 0;
}

int setgroup(const site_call& call)
{
    const int code = call.code;
    char group[24];
    trim_inplace(call.arg);
    take_name(group, sizeof(group), call.arg);
    load_groups();
    if (refuse_group(code, group, true, false))
        return 1;
    char self[sizeof(uf.name)];
    qv_strcpy(self, uf.name, sizeof(self));
    userfile_lock user_lock;
    if (user_lock.lockload_answered(code, self, 0))
        return 1;

    int i;
    if (ug.groups[0][0] == '\0') {
        qv_strcpy(ug.groups[0], group, sizeof(ug.groups[0]));
        ug.group_gadmin[0] = 0;
        stringreply(code, str::group_joined, 0, group);
        sysoplog("'%.23s': has joined group %.15s.", self, group);
    } else if ((i = exact_slot(ug.groups, group)) >= 0) {
        memset(ug.groups[i], 0, sizeof(ug.groups[i]));
        ug.group_gadmin[i] = 0;
        stringreply(code, str::group_left, 0, group);
        sysoplog("'%.23s': has been removed from group '%.15s'", self, group);
    } else {
        stringreply(code, str::group_join_refused, 0, ug.groups[0], group);
        return 1;
    }
    compact_groups(&ug);
    if (user_lock.update(&ug) != 0) {
        stringreply(code, str::account_save_failed, 0, self);
        return 1;
    }

    uint32_t gid = NO_GROUP_GID;
    if (ug.groups[0][0] == '\0' || group_gid(ug.groups[0], &gid)) {
        (void) ch_usergrp(code, gid, self);   // a failure is reported by its continued line
        priv_section root;
        // The process keeps its group when the change is refused; groupid
        // then stays what the process runs as.
        if (setegid(static_cast<gid_t>(gid)) == 0 && setgid(static_cast<gid_t>(gid)) == 0)
            groupid = gid;
        else
            errorlog("Unable to change group id to %u", static_cast<unsigned>(gid));
    }
    online_set_groupid(static_cast<int>(groupid));
    load_environ(1);
    return 0;
}

int sitecmd_group(const site_call& call)
{
    list_groups(call.code);
    stringreply(call.code, str::done, 0);
    return 0;
}

int sgroup(const site_call& call)
{
    const int code = call.code;
    char user[24];
    char* rest;
    if (user_word(code, call.arg, user, &rest))
        return 1;
    load_groups();
    if (!*rest) {
        if (load_for_listing(code, user))
            return 1;
        list_user_groups(code, 1);
        stringreply(code, str::chgrp_user_without_groups, 0);
        return 0;
    }
    while (const char* word = next_word(&rest)) {
        char group[24];
        take_name(group, sizeof(group), word);
        int kind = isgroup(group, 1, 1, 0);
        if (kind == 0) {
            stringreply(code, str::not_a_group, 1, group);
            continue;
        }
        if (!fits_group_slot(group)) {
            stringreply(code, str::group_name_too_long_for_slot, 1, group);
            continue;
        }
        if (!administers_group(group)) {
            stringreply(code, str::not_admin_of_group, 1, group);
            continue;
        }
        userfile_lock user_lock;
        if (user_lock.lockload_answered(code, user, 0) || refuse_unless_plain_member(code, user))
            return 1;
        chgrp_step step = kind == 1 ? chgrp_group(code, user, group) : chgrp_private_group(code, user, group);
        if (step == CHGRP_STOP)
            return 1;
        compact_groups(&ug);
        follow_primary_group(code, user, &ug);
        follow_gadmin_marks(&ug);
        if (user_lock.update(&ug) != 0) {
            stringreply(code, str::account_save_failed, 0, user);
            return 1;
        }
        if (strcmp(user, uf.name) == 0)
            load_environ(1);
    }
    stringreply(code, str::done, 0);
    return 0;
}

int chpgroup(const site_call& call)
{
    const int code = call.code;
    char user[24];
    char* rest;
    if (user_word(code, call.arg, user, &rest))
        return 1;
    const char* word = next_word(&rest);
    if (!word) {
        stringreply(code, str::chpgrp_no_group, 0);
        return 1;
    }
    char group[24];
    take_name(group, sizeof(group), word);
    load_groups();
    if (refuse_group(code, group, true, true))
        return 1;
    userfile_lock user_lock;
    if (user_lock.lockload_answered(code, user, 0) || refuse_unless_plain_member(code, user))
        return 1;
    if (strcasecmp(ug.groups[0], group) == 0) {
        stringreply(code, str::done, 0);
        return 0;
    }
    int from = exact_slot(ug.groups, group);
    int16_t mark = 0;
    if (from < 0) {
        // Only among the private groups, or not listed: joined as a new group.
        if (ug.groups[MAX_GROUPS - 1][0]) {
            stringreply(code, str::no_free_group_slot, 0);
            return 1;
        }
        groupfile_lock group_lock;
        if (group_lock.lockload(group) != 0) {
            stringreply(code, str::group_file_load_failed, 0);
            return 1;
        }
        if (gf.slots == 0) {
            stringreply(code, str::group_no_free_slots, 0);
            return 1;
        }
        if (gf.slots > 0)
            --gf.slots;
        if (group_lock.update(gf) != 0) {
            stringreply(code, str::group_file_write_failed, 0);
            return 1;
        }
        from = MAX_GROUPS - 1;
    } else {
        mark = ug.group_gadmin[from];
    }
    for (int i = from; i > 0; --i) {
        memcpy(ug.groups[i], ug.groups[i - 1], sizeof(ug.groups[i]));
        ug.group_gadmin[i] = ug.group_gadmin[i - 1];
    }
    qv_strcpy(ug.groups[0], group, sizeof(ug.groups[0]));
    ug.group_gadmin[0] = mark;

    uint32_t gid = NO_GROUP_GID;
    (void) group_gid(group, &gid);   // listed: isgroup found it
    (void) ch_usergrp(code, gid, user);   // a failure is reported by its continued line
    if (user_lock.update(&ug) != 0) {
        stringreply(code, str::account_save_failed, 0, user);
        return 1;
    }
    if (strcmp(user, uf.name) == 0) {
        online_set_groupid(static_cast<int>(gid));
        load_environ(1);
    }
    sysoplog("'%.23s': changed primary group of %.23s to %.23s.", uf.name, user, group);
    stringreply(code, str::done, 0);
    return 0;
}

int changegroupadmin(const site_call& call)
{
    const int code = call.code;
    char user[24];
    char* rest;
    if (user_word(code, call.arg, user, &rest))
        return 1;
    const char* word = next_word(&rest);
    load_groups();
    if (!word) {
        if (load_for_listing(code, user))
            return 1;
        list_user_groups(code, 1);
        stringreply(code, str::chgadmin_user_without_groups, 0);
        return 0;
    }
    char group[24];
    take_name(group, sizeof(group), word);
    if (refuse_group(code, group, false, true))
        return 1;
    userfile_lock user_lock;
    if (user_lock.lockload_answered(code, user, 0) || refuse_unless_plain_member(code, user))
        return 1;
    if (!isingroup(group)) {
        stringreply(code, str::chgadmin_not_in_group, 0);
        return 1;
    }
    for (int i = 0; i < MAX_GROUPS && ug.groups[i][0]; ++i) {
        if (strcmp(ug.groups[i], group) != 0)
            continue;
        if (ug.group_gadmin[i] != 0) {
            ug.group_gadmin[i] = 0;
            stringreply(code, str::gadmin_removed, 1, user, group);
            sysoplog("'%.23s' removed gadmin rights of %.23s for group %.23s", uf.name, user, group);
        } else {
            ug.group_gadmin[i] = 1;
            stringreply(code, str::gadmin_given, 1, user, group);
            sysoplog("'%.23s' added gadmin rights to %.23s for group %.23s", uf.name, user, group);
        }
    }
    follow_gadmin_marks(&ug);
    if (user_lock.update(&ug) != 0) {
        stringreply(code, str::account_save_failed, 0, user);
        return 1;
    }
    stringreply(code, str::done, 0);
    return 0;
}

int list_available_groups(const site_call& call)
{
    const int code = call.code;
    stringreply(code, str::groups_head, 1);
    stringreply(code, str::groups_rule, 1);
    load_groups();
    for (grf_node* n = grf_head; n; n = n->grf_next)
        if (n->grf_entry)
            n->grf_entry->gr_extra = 0;   // a scratch counter, never written back
    dir_handle d = open_users_dir(code);
    if (!d)
        return 1;
    while (struct dirent* de = readdir(d.get())) {
        if (!load_walked_user(de->d_name) || has_type(ug.flags, FLAG_TYPE_DELETED))
            continue;
        for (grf_node* n = grf_head; n; n = n->grf_next) {
            if (!n->grf_entry)
                continue;
            for (int i = 0; i < MAX_GROUPS && ug.groups[i][0]; ++i)
                if (strcmp(ug.groups[i], n->grf_entry->gr_name) == 0)
                    ++n->grf_entry->gr_extra;
        }
    }
    int groups = 0;
    for (grf_node* n = grf_head; n; n = n->grf_next) {
        if (!n->grf_entry)
            continue;
        stringreply(code, str::groups_row, 1, n->grf_entry->gr_extra, n->grf_entry->gr_name,
                    n->grf_entry->gr_passwd);
        ++groups;
    }
    d.reset();
    if (has_access("-chgrp-priv", 1, 0, nullptr)) {
        int privs = 0;
        config_entry* cursor = nullptr;
        while (config_entry* e = getaclentry("privgroup", &cursor)) {
            if (!e->args[0])
                break;
            stringreply(code, str::groups_private_row, 1, e->args[0], e->args[1] ? e->args[1] : "");
            ++privs;
        }
        stringreply(code, str::groups_end_with_private, 0, groups, privs);
    } else {
        stringreply(code, str::groups_end, 0, groups);
    }
    // The counters live in the list only: it is read again from the file.
    if (gr_is_open())
        (void) gr_close();
    load_groups();
    return 0;
}

void groupinfo(int code, const char* name)
{
    char group[8192];
    bounded_copy(group, name, sizeof(group));
    trim_inplace(group);
    load_groups();
    if (isgroup(group, 1, 0, 0) == 0) {
        stringreply(code, str::not_a_group, 0, group);
        return;
    }
    if (show_text(code, "ginfo.head") == 0)
        stringreply(code, str::template_not_shown, 1, "ginfo.head");
    dir_handle d = open_users_dir(code);
    if (!d)
        return;

    uint64_t up_amount = 0, down_amount = 0;
    unsigned up_files = 0, down_files = 0;
    int members = 0, leeches = 0;
    const int s = SECTION;
    while (struct dirent* de = readdir(d.get())) {
        if (!load_walked_user(de->d_name))
            continue;
        int ratio = ug.sections[s].ratio == -1 ? ug.sections[0].ratio : ug.sections[s].ratio;
        if (!isingroup(group))
            continue;
        ++members;
        if (ratio == 0)
            ++leeches;
        const section_stats& st = ug.sections[s];
        char marker = ' ';
        int slot = exact_slot(ug.groups, group);
        if (has_type(ug.flags, FLAG_TYPE_SITEOP))
            marker = '*';
        else if (slot >= 0 && ug.group_gadmin[slot] == 1)
            marker = '+';
        snprintf(cc.field[0], sizeof(cc.field[0]), "%c%s", marker, ug.name);
        snprintf(cc.field[1], sizeof(cc.field[1]), "%d", static_cast<int>(st.allup.files));
        snprintf(cc.field[2], sizeof(cc.field[2]), "%f",
                 static_cast<double>(calc_display_val(st.allup.amount, static_cast<uint32_t>(sizeindex))));
        snprintf(cc.field[3], sizeof(cc.field[3]), "%d", static_cast<int>(st.alldn.files));
        snprintf(cc.field[4], sizeof(cc.field[4]), "%f",
                 static_cast<double>(calc_display_val(st.alldn.amount, static_cast<uint32_t>(sizeindex))));
        if (ratio == 0)
            qv_strcpy(cc.field[5], "leech", sizeof(cc.field[5]));
        else
            snprintf(cc.field[5], sizeof(cc.field[5]), " 1:%1d ", ratio);
        if (has_type(ug.flags, FLAG_TYPE_DELETED))
            qv_strcpy(cc.field[6], "   ***DELETED***", sizeof(cc.field[6]));
        else
            qv_strcpy(cc.field[6], ug.tagline, sizeof(cc.field[6]));
        uint64_t allot = ug.allotment_section == s ? ug.wkly_allotment : 0;
        snprintf(cc.field[7], sizeof(cc.field[7]), "%f",
                 static_cast<double>(calc_display_val(allot, static_cast<uint32_t>(sizeindex))));
        if (show_text(code, "ginfo.body") == 0)
            stringreply(code, str::template_not_shown, 1, "ginfo.body");
        up_files += st.allup.files;
        down_files += st.alldn.files;
        up_amount += st.allup.amount;
        down_amount += st.alldn.amount;
    }
    snprintf(cc.field[0], sizeof(cc.field[0]), "%f",
             static_cast<double>(calc_display_val(up_amount, static_cast<uint32_t>(sizeindex))));
    snprintf(cc.field[1], sizeof(cc.field[1]), "%f",
             static_cast<double>(calc_display_val(down_amount, static_cast<uint32_t>(sizeindex))));
    snprintf(cc.field[2], sizeof(cc.field[2]), "%d", static_cast<int>(up_files));
    snprintf(cc.field[3], sizeof(cc.field[3]), "%d", static_cast<int>(down_files));
    snprintf(cc.field[4], sizeof(cc.field[4]), "%d", members);
    snprintf(cc.field[5], sizeof(cc.field[5]), "%d", leeches);
    (void) load_groupfile(group);   // a missing file leaves the defaults, as for a new group
    snprintf(cc.field[7], sizeof(cc.field[7]), "%d", gf.slots);
    snprintf(cc.field[8], sizeof(cc.field[8]), "%d", gf.leech_slots);
    snprintf(cc.field[9], sizeof(cc.field[9]), "%d", gf.allot_slots);
    if (show_text(code, "ginfo.foot") == 0)
        stringreply(code, str::template_not_shown, 1, "ginfo.foot");
    d.reset();
    stringreply(code, str::done, 0);
}

// The help of SITE GINFO, as the dispatch answers a bare form with its help.
static int ginfo_help(const site_call& call)
{
    show_help(call.code, "site.ginfo");
    stringreply(call.code, str::done, 0);
    return 0;
}

// A name longer than a group name can be is no group; refused before any lookup.
int ginfo_check(const site_call& call)
{
    char group[24];
    if (!call.arg)
        return has_type(uf.flags, FLAG_TYPE_GADMIN) && first_gadmin_group(group) ? -1 : ginfo_help(call);
    if (strlen(call.arg) < sizeof(group))
        return -1;
    stringreply(call.code, str::not_a_group, 0, call.arg);
    return 1;
}

int sitecmd_ginfo(const site_call& call)
{
    char group[24];
    if (!call.arg) {
        if (has_type(uf.flags, FLAG_TYPE_GADMIN) && first_gadmin_group(group)) {
            groupinfo(call.code, group);
            return 0;
        }
        return ginfo_help(call);
    }
    qv_strcpy(group, call.arg, sizeof(group));
    load_groups();
    if (has_type(uf.flags, FLAG_TYPE_GADMIN) && isgroup(group, 0, 0, 0)) {
        if (isgadmin(&uf, group))
            groupinfo(call.code, group);
        else
            stringreply(call.code, str::not_admin_of_group, 0, group);
        return 0;
    }
    groupinfo(call.code, call.arg);
    return 0;
}
