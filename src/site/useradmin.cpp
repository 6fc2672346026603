// User account commands.
#include "site/useradmin.h"

#include "accounts/accountlock.h"
#include "accounts/acl.h"
#include "accounts/ipmask.h"
#include "accounts/rights.h"
#include "accounts/state.h"
#include "accounts/userfile.h"
#include "base/addr.h"
#include "base/config.h"
#include "base/ending.h"
#include "base/fileio.h"
#include "base/log.h"
#include "base/patterns.h"
#include "base/privsec.h"
#include "base/reply.h"
#include "base/sitecall.h"
#include "base/state.h"
#include "base/strutil.h"
#include "base/unique_fd.h"
#include "core/online.h"
#include "site/messages.h"
#include "site/state.h"
#include "site/userinfo.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

// --- Shared by the commands ---

// The next blank-separated word of *p into out (cut to size), *p moved past
// it. 0 when there is none.
static int next_word(const char** p, char* out, size_t size)
{
    const char* s = *p + strspn(*p, " ");
    size_t n = strcspn(s, " ");
    if (n == 0)
        return 0;
    bounded_copy(out, s, n + 1 < size ? n + 1 : size);
    *p = s + n;
    return 1;
}

// The account word of the argument into name (cut to size), *p moved past
// it. 0, or 1 after the refusal was answered (as a continued line when
// continued is 1): no word, or no such user.
static int take_user_name(int code, const char** p, char* name, size_t size, int continued)
{
    if (!next_word(p, name, size)) {
        stringreply(code, str::user_name_missing_or_unknown, continued);
        return 1;
    }
    if (invaliduser(name, 0) != 0) {
        stringreply(code, str::no_such_user, continued, name);
        return 1;
    }
    return 0;
}

// A group administrator acts only on plain members: another administrator
// or a site operator in his group is beyond him.
static int gadmin_may_touch(const userfile* target)
{
    if (!has_type(uf.flags, FLAG_TYPE_GADMIN))
        return 1;
    return !has_type(target->flags, FLAG_TYPE_SITEOP) && !has_type(target->flags, FLAG_TYPE_GADMIN);
}

// What the group's slot counters count.
static int is_leech(const userfile* u)
{
    return u->sections[0].ratio == 0;
}

static int holds_allotment(const userfile* u)
{
    return u->allotment_section == 0 && u->wkly_allotment != 0;
}

static void bye_path(char* path, size_t size, const char* name)
{
    qv_sprintf(path, size, "%s/byefiles/%s.bye", datapath, name);
}

static void msg_path(char* path, size_t size, const char* name)
{
    qv_sprintf(path, size, "%s/msgs/%s", datapath, name);
}

// --- SITE ADDUSER and GADDUSER ---

// The walk of the "banned_users" lines; a line without names ends it.
static int is_banned(const char* name)
{
    config_entry* cursor = nullptr;
    for (config_entry* e = getaclentry("banned_users", &cursor); e; e = getaclentry("banned_users", &cursor)) {
        if (!e->args[0])
            return 0;
        for (int i = 0; e->args[i]; ++i)
            if (strcasecmp(e->args[i], name) == 0)
                return 1;
    }
    return 0;
}

// The gid of the group, 100 when the group list does not hold it.
static uint32_t group_gid(const char* group)
{
    if (gr_is_open() && !gr_close())
        errorlog("Unable to close group file");
    load_groups();
    char name[sizeof(ug.groups[0])];
    qv_strcpy(name, group, sizeof(name));
    gr_entry* e = name[0] ? gr_locate(name) : nullptr;
    return e ? e->gr_gid : 100;
}

// The group a new account joins: group_arg (GADDUSER) or the first group the
// caller administers (a group administrator's ADDUSER). 1 with group set, 0
// with no group, -1 after the refusal was answered.
static int adduser_group(int code, const char* group_arg, char* group, size_t size)
{
    if (group_arg) {
        bounded_copy(group, group_arg, size);
        load_groups();
        // The name becomes a path ("default.<group>") and a group slot:
        // it must fit the slot and hold no path step.
        if (strlen(group) >= sizeof(ug.groups[0]) || strchr(group, '/') || strstr(group, "..") ||
            !gr_locate(group)) {
            stringreply(code, str::no_such_group, 0, group);
            return -1;
        }
        if (has_type(uf.flags, FLAG_TYPE_GADMIN)) {
            int i = 0;
            while (i < MAX_GROUPS && uf.groups[i][0] && strcmp(uf.groups[i], group) != 0)
                ++i;
            if (i == MAX_GROUPS || !uf.groups[i][0] || uf.group_gadmin[i] != 1) {
                stringreply(code, str::gadduser_not_admin, 0, group);
                return -1;
            }
        }
        return 1;
    } else if (has_type(uf.flags, FLAG_TYPE_GADMIN)) {
        if (!first_gadmin_group(group)) {
            stringreply(code, str::permission_denied, 0);
            return -1;
        }
        return 1;
    }
    return 0;
}

// 1 when the site holds as many users as its "total_users" allows.
static int site_user_limit_reached()
{
    config_entry* cursor = nullptr;
    for (config_entry* e = getaclentry("total_users", &cursor); e; e = getaclentry("total_users", &cursor)) {
        if (!e->args[0])
            continue;
        if (total_users() >= atoi(e->args[0]))
            return 1;
        break;
    }
    return 0;
}

// Answers a refusal of ADDUSER; 1, the command's result.
template <typename... Args>
static int adduser_refused(int code, str::id n, Args... args)
{
    stringreply(code, n, 0, args...);
    return 1;
}

// The new name into newusername and its password into pass, *p moved past
// both. 0, or 1 after the refusal was answered.
static int take_name_and_password(int code, const char** p, char* pass, size_t pass_size)
{
    if (!next_word(p, newusername, sizeof(newusername)))
        return adduser_refused(code, str::user_name_missing_or_unknown);
    if (is_banned(newusername)) {
        show_help(200, "site.adduser.banned");
        return adduser_refused(code, str::name_banned);
    }
    if (forbidden_new_name(newusername))
        return adduser_refused(code, str::name_forbidden_characters);
    // A master is one by his name alone: a new account of that name would
    // be a master no operator could touch.
    if (is_master(newusername))
        return adduser_refused(code, str::name_reserved);
    switch (invaliduser(newusername, 0)) {
    case 1:
        return adduser_refused(code, str::name_forbidden_characters);
    case 2:
        return adduser_refused(code, str::name_reserved);
    case 0:
        return adduser_refused(code, str::user_exists, newusername);
    default:
        break;
    }

    if (!next_word(p, pass, pass_size))
        return adduser_refused(code, str::adduser_no_password);
    if (strlen(pass) > PASSWORD_MAX_LEN) {
        stringreply(code, str::password_cut, 1, PASSWORD_MAX_LEN);
        pass[PASSWORD_MAX_LEN] = '\0';
    }
    if (check_pass_rules(code, pass))
        return adduser_refused(code, str::adduser_password_refused);
    return 0;
}

// Loads the template of the new account into ug: "default.<group>" when the
// group has one, else "default.user". 0, or 1 after the refusal was answered.
static int load_account_template(int code, int group_mode, const char* group)
{
    char tmpl[64] = "default.user";
    if (group_mode) {
        char path[4096];
        qv_sprintf(path, sizeof(path), "%s/users/default.%s", datapath, group);
        if (access(path, F_OK) == 0)
            qv_sprintf(tmpl, sizeof(tmpl), "default.%s", group);
    }
    if (load_userfile(tmpl) != 0)
        return adduser_refused(code, str::template_load_failed, tmpl);
    // The template decides whether the account is a leech or holds an
    // allotment; the administrator's counters must allow both.
    if (group_mode && gf.leech_slots == 0 && is_leech(&ug))
        return adduser_refused(code, str::readd_no_leech_slots);
    if (group_mode && gf.allot_slots == 0 && holds_allotment(&ug))
        return adduser_refused(code, str::readd_no_allot_slots);
    return 0;
}

// Turns the template in ug into the record of newusername, added now by the
// caller, and gives its passwd entry the gid of its first group.
static void fill_new_account(int code, int group_mode, const char* group)
{
    time_t now = time(nullptr) + zonecorr;
    qv_strcpy(ug.name, newusername, sizeof(ug.name));
    ug.last_login = now;
    if (group_mode) {
        qv_strcpy(ug.groups[0], group, sizeof(ug.groups[0]));
        change_flags(ug.flags, "+3");
    }
    qv_trunc_sprintf(ug.comment, sizeof(ug.comment), "Added by %s", uf.name);
    ug.added_time = now;
    qv_strcpy(ug.added_by, uf.name, sizeof(ug.added_by));

    uint32_t gid = group_gid(ug.groups[0]);
    (void) ch_usergrp(code, gid, newusername);   // answers its own failure; the entry stays usable
}

// Writes the new user file, readable by the site programs. 0, or 1 after the
// failure was answered (550), with the passwd entry taken back.
static int save_new_account()
{
    if (update_user(&ug) != 0) {
        // Without its user file the passwd entry would be an account nobody
        // can see or delete.
        {
            priv_section root;   // the passwd file is root's alone
            (void) delete_from_passwd(newusername);
        }
        stringreply(550, str::account_save_failed, 0, newusername);
        return 1;
    }
    {
        char path[4096];
        qv_sprintf(path, sizeof(path), "%s/users/%s", datapath, newusername);
        priv_section root;
        (void) chmod(path, 0644);
    }
    return 0;
}

// The new account's slots are taken from the group's counters, which
// group_lock holds; logs and answers the addition.
static void charge_group(int code, const char* group, groupfile_lock& group_lock)
{
    // addip loaded the new record into ug; the counters follow its
    // values, which are the template's.
    int leech = is_leech(&ug), allot = holds_allotment(&ug);
    if (gf.slots > 0)
        --gf.slots;
    if (leech && gf.leech_slots > 0)
        --gf.leech_slots;
    if (allot && gf.allot_slots > 0)
        --gf.allot_slots;
    if (group_lock.update(gf) != 0)
        errorlog("Unable to update the group file of %s", group);
    sysoplog("'%s' added user '%s' to group '%s'.", uf.name, newusername, group);
    stringreply(code, str::user_added_to_group, 0, newusername, group);
}

int adduser(int code, const char* group_arg, const char* text)
{
    char group[24] = "";
    int group_mode = adduser_group(code, group_arg, group, sizeof(group));
    if (group_mode < 0)
        return 1;

    // A refusal in group mode lets the group file go unwritten.
    groupfile_lock group_lock;
    if (group_mode) {
        if (group_lock.lockload(group) != 0) {
            stringreply(code, str::adduser_group_file_failed, 0);
            return 1;
        }
        if (gf.slots == 0) {
            stringreply(code, str::group_no_free_slots, 0);
            return 1;
        }
    }
    if (site_user_limit_reached())
        return adduser_refused(code, str::site_user_limit);

    const char* p = text;
    char pass[256];
    if (take_name_and_password(code, &p, pass, sizeof(pass)) != 0)
        return 1;

    constexpr int ADDUSER_MASKS = 5;
    char masks[ADDUSER_MASKS][256];
    int nmasks = 0;
    while (nmasks < ADDUSER_MASKS && next_word(&p, masks[nmasks], sizeof(masks[nmasks])))
        ++nmasks;

    if (load_account_template(code, group_mode, group) != 0)
        return 1;
    if (pw_adduser(code, newusername, pass) != 0)
        return adduser_refused(code, str::passwd_add_failed);
    fill_new_account(code, group_mode, group);
    if (save_new_account() != 0)
        return 1;

    if (nmasks > 0) {
        stringreply(code, str::adduser_masks_head, 1);
        char line[24 + 1 + 256];
        for (int i = 0; i < nmasks; ++i) {
            qv_sprintf(line, sizeof(line), "%s %s", newusername, masks[i]);
            addip(code, line);
        }
    }

    if (group_mode) {
        charge_group(code, group, group_lock);
    } else {
        sysoplog("'%.23s' added user '%.23s'.", uf.name, newusername);
        stringreply(code, str::user_added, 0, newusername);
    }
    connection_adduser = 1;
    return 0;
}

// --- SITE DELUSER and READD ---

// Locks and loads the user an account command acts on, under the lock so a
// change made while it waited is kept, and checks that the caller may act on
// him. is_gadmin_of's result (1 with the group file's lock in group_lock,
// or 3 with the group record left as it leaves it), or 0 after the refusal
// was answered. The user's lock is in user_lock whenever it was taken.
static int lock_target(int code, const char* name, str::id siteop_refusal, bool refuse_deleted,
                       userfile_lock& user_lock, groupfile_lock& group_lock)
{
    auto refuse = [&](str::id n, const char* arg) {
        if (arg)
            stringreply(code, n, 0, arg);
        else
            stringreply(code, n, 0);
        return 0;
    };
    if (user_lock.lockload_answered(code, name, 0) != 0)
        return 0;
    if (refuse_deleted && has_type(ug.flags, FLAG_TYPE_DELETED))
        return refuse(str::user_already_deleted, name);
    if (!may_touch_siteop(&ug))
        return refuse(siteop_refusal, nullptr);
    if (!gadmin_may_touch(&ug))
        return refuse(str::not_for_this_user, nullptr);
    int in_group = is_gadmin_of(&uf, &ug, 2);
    if (in_group == 1)
        group_lock.adopt(gf.name);
    return in_group == 0 ? refuse(str::not_for_this_user, nullptr) : in_group;
}
int deluser(const site_call& call)
{
    int code = call.code;
    char name[24];
    const char* p = call.arg;
    if (take_user_name(code, &p, name, sizeof(name), 0) != 0)
        return 1;
    userfile_lock user_lock;
    groupfile_lock group_lock;
    int in_group = lock_target(code, name, str::deluser_siteop_refused, true, user_lock, group_lock);
    if (in_group == 0)
        return 1;
    char group[sizeof(ug.groups[0])];
    qv_strcpy(group, ug.groups[0], sizeof(group));

    change_flags(ug.flags, "+6");
    if (user_lock.update(&ug) != 0) {
        stringreply(550, str::account_save_failed, 0, name);
        return 1;
    }
    {
        char path[4096], line[4096 + 32];
        bye_path(path, sizeof(path), name);
        qv_sprintf(line, sizeof(line), "%%!%s/byefiles/default.bye\n", datapath);
        priv_section root;
        unique_fd fd(open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644));
        if (fd.fd >= 0)
            (void) write_full(fd.fd, line, strlen(line));   // best effort
    }
    sysoplog("'%.23s' deleted user '%.23s'.", uf.name, name);

    if (in_group == 1) {
        int changed = 0;
        if (gf.leech_slots >= 0 && is_leech(&ug)) {
            ++gf.leech_slots;
            changed = 1;
        }
        if (gf.allot_slots >= 0 && holds_allotment(&ug)) {
            ++gf.allot_slots;
            changed = 1;
        }
        if (gf.slots >= 0) {
            ++gf.slots;
            changed = 1;
        }
        // Released here: the logout below ends the process without the scope's end.
        if (!changed)
            group_lock.unlock();
        else if (group_lock.update(gf) != 0)
            errorlog("Unable to update the group file of %s", group);
    }

    if (strcmp(name, uf.name) == 0) {
        stringreply(code, str::own_account_deleted, 0);
        dologout(1);
    }
    stringreply(code, str::user_deleted, 0, name);
    return 0;
}

int readd(const site_call& call)
{
    int code = call.code;
    if (load_userfile(uf.name) != 0) {
        stringreply(code, str::own_account_reload_failed, 0);
        return 1;
    }
    char name[24];
    const char* p = call.arg;
    if (take_user_name(code, &p, name, sizeof(name), 0) != 0)
        return 1;
    if (strcmp(name, uf.name) == 0) {
        stringreply(code, str::readd_self_refused, 0);
        return 1;
    }
    userfile_lock user_lock;
    groupfile_lock group_lock;
    int in_group = lock_target(code, name, str::siteop_master_only, false, user_lock, group_lock);
    if (in_group == 0)
        return 1;
    char group[sizeof(ug.groups[0])];
    qv_strcpy(group, ug.groups[0], sizeof(group));
    auto refuse = [&](str::id n, auto... args) {
        stringreply(code, n, 0, args...);
        return 1;
    };
    if (!has_type(ug.flags, FLAG_TYPE_DELETED))
        return refuse(str::readd_not_deleted, name);
    int leech = is_leech(&ug), allot = holds_allotment(&ug);
    if (in_group == 1) {
        if (gf.slots == 0)
            return refuse(str::group_no_free_slots);
        if (gf.leech_slots == 0 && leech)
            return refuse(str::readd_no_leech_slots);
        if (gf.allot_slots == 0 && allot)
            return refuse(str::readd_no_allot_slots);
    }

    // The account first: a group file that counted a restore which did not
    // happen would lose a slot.
    change_flags(ug.flags, "-6");
    if (user_lock.update(&ug) != 0) {
        stringreply(550, str::account_save_failed, 0, name);
        return 1;
    }
    if (in_group == 1) {
        if (gf.slots > 0)
            --gf.slots;
        if (gf.leech_slots > 0 && leech)
            --gf.leech_slots;
        if (gf.allot_slots > 0 && allot)
            --gf.allot_slots;
        if (group_lock.update(gf) != 0)
            errorlog("Unable to update the group file of %s", group);
    }
    {
        char path[4096];
        bye_path(path, sizeof(path), name);
        priv_section root;
        (void) unlink(path);   // absent when the user never saw a deletion
        qv_sprintf(path, sizeof(path), "%s/users/%s", datapath, name);
        (void) chown(path, 0, 0);
    }
    sysoplog("'%.23s' readded '%.23s'.", uf.name, name);
    stringreply(code, str::user_readded, 0, name);
    return 0;
}

// --- SITE RENUSER ---

// Renames the passwd entry. 0 done; 1 refused and answered.
static int rename_in_passwd(int code, const char* old_name, const char* new_name)
{
    priv_section root;
    passwd_lock pw;   // a refusal closes the list unwritten
    if (!pw.lock()) {
        stringreply(code, str::passwd_lock_failed, 0);
        return 1;
    }
    if (!pw_open(2)) {
        stringreply(code, str::passwd_open_failed, 0);
        return 1;
    }
    // A passwd entry without a user file would otherwise get a twin.
    if (pw_locate(new_name)) {
        stringreply(code, str::renuser_passwd_exists, 0, new_name);
        return 1;
    }
    pw_entry* e = pw_locate(old_name);
    if (!e) {
        stringreply(code, str::renuser_not_in_passwd, 0, old_name);
        return 1;
    }
    char* renamed = strdup(new_name);
    if (renamed) {
        free(e->pw_name);
        e->pw_name = renamed;   // pw_update finds the entry by its new name
    }
    if (!renamed || !pw_update(e)) {
        stringreply(code, str::passwd_update_failed, 0);
        return 1;
    }
    (void) qv_endpwent();
    int written = pw_close();
    (void) pw.unlock();
    if (!written) {
        stringreply(code, str::passwd_update_failed, 0);
        return 1;
    }
    if (gr_is_open()) {
        if (!gr_close())
            errorlog("Unable to close group file");
        else
            (void) gr_unlock();
    }
    return 0;
}

int renuser(const site_call& call)
{
    int code = call.code;
    char old_name[24];
    const char* p = call.arg;
    if (take_user_name(code, &p, old_name, sizeof(old_name), 0) != 0)
        return 1;
    if (howmanytimes(old_name) > 0) {
        stringreply(code, str::renuser_online, 0, old_name);
        return 1;
    }
    if (!next_word(&p, newusername, sizeof(newusername))) {
        stringreply(code, str::renuser_no_new_name, 0);
        return 1;
    }
    if (forbidden_new_name(newusername)) {
        stringreply(code, str::name_forbidden_characters, 0);
        return 1;
    }
    if (is_master(newusername)) {
        stringreply(code, str::name_reserved, 0);
        return 1;
    }
    switch (invaliduser(newusername, 0)) {
    case 1:
        stringreply(code, str::name_forbidden_characters, 0);
        return 1;
    case 2:
        stringreply(code, str::name_reserved, 0);
        return 1;
    case 5:
        stringreply(code, str::renuser_not_user_file, 0);
        return 1;
    case 0:
        stringreply(code, str::user_exists, 0, newusername);
        return 1;
    default:
        break;
    }
    userfile_lock user_lock;
    if (user_lock.lockload_answered(code, old_name, 0) != 0)
        return 1;
    if (!may_touch_siteop(&ug)) {
        stringreply(code, str::siteop_master_only, 0);
        return 1;
    }
    if (!gadmin_may_touch(&ug) || is_gadmin_of(&uf, &ug, 0) == 0) {
        stringreply(code, str::not_for_this_user, 0);
        return 1;
    }

    char old_path[4096], new_path[4096];
    qv_sprintf(old_path, sizeof(old_path), "%s/users/%s", datapath, old_name);
    qv_sprintf(new_path, sizeof(new_path), "%s/users/%s", datapath, newusername);
    // The new file first: until the passwd entry is renamed the old account
    // stays whole, and a refusal there takes the new file away again.
    // The old name's lock stays held through the write of the new file.
    qv_strcpy(ug.name, newusername, sizeof(ug.name));
    if (user_lock.update(&ug) != 0) {
        stringreply(550, str::account_save_failed, 0, newusername);
        return 1;
    }
    if (rename_in_passwd(code, old_name, newusername) != 0) {
        priv_section root;
        (void) unlink(new_path);
        return 1;
    }
    if (!gr_is_open())
        load_groups();
    {
        priv_section root;
        (void) unlink(old_path);
        char from[4096], to[4096];
        // The user's messages and bye file follow the account.
        msg_path(from, sizeof(from), old_name);
        msg_path(to, sizeof(to), newusername);
        (void) rename(from, to);   // absent when there are none
        bye_path(from, sizeof(from), old_name);
        bye_path(to, sizeof(to), newusername);
        (void) rename(from, to);
    }
    user_lock.unlock();
    sysoplog("'%.23s' renamed user '%.23s' to '%.23s'.", uf.name, old_name, newusername);
    stringreply(code, str::user_renamed, 0, old_name);
    return 0;
}

// --- SITE ADDIP and DELIP ---

int ip_warning(int code, int verdict)
{
    switch (verdict) {
    case 2:
        stringreply(code, str::mask_bad_ident, 1);
        return 1;
    case 3:
        stringreply(code, str::mask_bad_host, 1);
        return 1;
    case 4:
        stringreply(code, str::mask_wildcard_ident, 1);
        return 1;
    case 5:
        stringreply(code, str::mask_host_name, 1);
        return 1;
    case 6:
        stringreply(code, str::mask_too_few_exact_parts, 1);
        return 1;
    case 7:
        stringreply(code, str::mask_cidr_too_wide, 1);
        return 1;
    case 40:
    case 136:
        stringreply(code, str::mask_bit_count, 1, verdict - 8);
        return 1;
    default:
        return 0;
    }
}

// 1 when neither text has a "/" after its "@": the glob rule compares them.
static int no_block(const char* a, const char* b)
{
    const char* at_a = strchr(a, '@');
    const char* at_b = strchr(b, '@');
    return !strchr(at_a ? at_a : a, '/') && !strchr(at_b ? at_b : b, '/');
}

// 1 when the mask covers the text: as a block, or by the glob rule, where a
// text beginning with "." only meets a pattern that does too.
static int mask_covers(const char* text, const char* mask, int width)
{
    if (matchidentcidr(text, mask, width))
        return 1;
    if (!no_block(text, mask))
        return 0;
    if (text[0] == '.' && mask[0] != '.')
        return 0;
    return match(text, mask);
}

void addip(int code, const char* text)
{
    char name[24];
    const char* p = text;
    if (take_user_name(code, &p, name, sizeof(name), 1) != 0)
        return;
    constexpr int ADDIP_MASKS = 10;
    // Longer words are cut here and then refused as too long for an entry.
    struct given_mask {
        char text[1024];
        char normal[1024 + 38];
    };
    given_mask masks[ADDIP_MASKS];
    int nmasks = 0;
    while (nmasks < ADDIP_MASKS && next_word(&p, masks[nmasks].text, sizeof(masks[nmasks].text))) {
        normalize_addr(masks[nmasks].text, masks[nmasks].normal, strlen(masks[nmasks].text) + 38);
        ++nmasks;
    }
    if (nmasks == 0) {
        stringreply(code, str::mask_missing, 1);
        return;
    }
    userfile_lock user_lock;
    if (user_lock.lockload(name) != 0) {
        stringreply(code, str::account_load_failed, 1, name);
        return;
    }
    char first_group[sizeof(uf.groups[0])];
    qv_strcpy(first_group, uf.groups[0], sizeof(first_group));
    if (!may_touch_siteop(&ug)) {
        stringreply(code, str::siteop_master_only, 1);
        return;
    }
    if (!gadmin_may_touch(&ug) || is_gadmin_of(&uf, &ug, 0) == 0) {
        stringreply(code, str::masks_not_your_user, 1, first_group);
        return;
    }

    for (int m = 0; m < nmasks; ++m) {
        const char* given = masks[m].text;
        const char* n = masks[m].normal;
        // A "!" names a mask file, which only the configuration and the
        // siteop's own edits may point at.
        if (given[0] == '!') {
            stringreply(code, str::mask_file_reference_refused, 1, given);
            continue;
        }
        // A list entry holds 255 characters; a longer mask would match
        // something else than was asked for.
        if (strlen(given) >= sizeof(ug.ip_list->text)) {
            stringreply(code, str::mask_too_long, 1, given);
            continue;
        }
        int hostname = 0, width = 32;
        if (ip_warning(code, check_ip(n, &hostname, &width)))
            continue;
        int covered = 0;
        user_ip* last = nullptr;
        for (user_ip* e = ug.ip_list; e; e = e->next) {
            last = e;
            if (!e->text[0] || covered)
                continue;
            char en[256];
            normalize_addr(e->text, en, sizeof(en));
            if (mask_covers(n, en, width)) {
                stringreply(code, str::mask_already_covered, 1, given);
                covered = 1;
            } else if (mask_covers(en, n, width)) {
                stringreply(code, str::mask_removed_covered, 1, e->text);
                sysoplog("'%.23s' auto-removed ip '%s' from '%.23s'", uf.name, e->text, name);
                e->text[0] = '\0';
            }
        }
        if (covered)
            continue;
        auto* node = static_cast<user_ip*>(calloc(1, sizeof(user_ip)));
        if (!node)
            fatal("malloc failed");
        qv_strcpy(node->text, given, sizeof(node->text));
        trim_inplace(node->text);
        node->kind = hostname ? USER_IP_HOST : USER_IP_ADDRESS;
        (last ? last->next : ug.ip_list) = node;
        sysoplog("'%.23s' added ip '%s' to '%.23s'", uf.name, given, name);
        stringreply(code, str::mask_added, 1, given, name);
    }
    if (user_lock.update(&ug) != 0)
        stringreply(code, str::account_save_failed, 1, name);
}

int delip(const site_call& call)
{
    int code = call.code;
    char name[24];
    const char* p = call.arg;
    if (take_user_name(code, &p, name, sizeof(name), 0) != 0)
        return 1;
    if (!has_access("-delip", 1, 0, nullptr) &&
        !(has_access("-delownip", 1, 0, nullptr) && strcmp(name, uf.name) == 0)) {
        nareply("-delip");
        return 1;
    }
    constexpr int DELIP_ITEMS = 10;
    char items[DELIP_ITEMS][256];
    int nitems = 0;
    while (nitems < DELIP_ITEMS && next_word(&p, items[nitems], sizeof(items[nitems])))
        ++nitems;
    if (nitems == 0) {
        stringreply(code, str::delip_usage, 0);
        return 1;
    }
    userfile_lock user_lock;
    if (user_lock.lockload_answered(code, name, 0) != 0)
        return 1;
    if (!may_touch_siteop(&ug)) {
        stringreply(code, str::siteop_master_only, 0);
        return 1;
    }
    // His own masks are his, whatever groups he administers.
    if (strcmp(name, uf.name) != 0 && (!gadmin_may_touch(&ug) || is_gadmin_of(&uf, &ug, 0) == 0)) {
        stringreply(code, str::masks_not_your_user, 0, uf.groups[0]);
        return 1;
    }
    for (int i = 0; i < nitems; ++i) {
        const char* item = items[i];
        user_ip* hit = nullptr;
        if (item[1] == '\0' && isdigit(static_cast<unsigned char>(item[0]))) {
            int pos = item[0] - '0';
            for (user_ip* e = ug.ip_list; e && !hit; e = e->next, --pos)
                if (pos == 0)
                    hit = e;
            if (!hit) {
                stringreply(code, str::mask_no_position, 1, item[0] - '0');
                continue;
            }
        } else {
            for (user_ip* e = ug.ip_list; e && !hit; e = e->next)
                if (strcmp(e->text, item) == 0)
                    hit = e;
            if (!hit) {
                stringreply(code, str::mask_not_found, 1, item);
                continue;
            }
        }
        char removed[sizeof(hit->text)];
        qv_strcpy(removed, hit->text, sizeof(removed));
        hit->text[0] = '\0';
        sysoplog("'%.23s' removed ip '%s' from '%.23s'", uf.name, removed, name);
        stringreply(code, str::mask_removed, 1, removed, name);
    }
    if (user_lock.update(&ug) != 0) {
        stringreply(550, str::account_save_failed, 0, name);
        return 1;
    }
    stringreply(code, str::name_list_done, 0);
    return 0;
}

// --- SITE PURGE ---

int delete_from_passwd(const char* name)
{
    pw_entry* e = nullptr;
    if (qv_setpwent() == 0)
        while ((e = qv_getpwent()) && strcmp(e->pw_name, name) != 0) {
        }
    if (!e) {
        (void) qv_endpwent();
        errorlog("Could not delete %s from passwd: can't find user", name);
        return 1;
    }
    passwd_lock pw;   // a refusal closes the list unwritten
    if (!pw.lock()) {
        (void) qv_endpwent();
        errorlog("Could not delete %s from passwd: can't lock passwd", name);
        return 1;
    }
    if (!pw_open(2)) {
        (void) qv_endpwent();
        errorlog("Could not delete %s from passwd: can't open passwd", name);
        return 1;
    }
    if (!pw_remove(name)) {
        (void) qv_endpwent();
        errorlog("Could not delete %s from passwd: remove failed", name);
        return 1;
    }
    (void) qv_endpwent();
    int written = pw_close();
    (void) pw.unlock();
    if (!written) {
        errorlog("Could not delete %s from passwd: write failed", name);
        return 1;
    }
    return 0;
}

// The passwd entry, then the user, bye and message files. 1 when the passwd
// entry stayed (nothing removed).
static int purge_one(const char* name)
{
    {
        priv_section root;
        if (delete_from_passwd(name) != 0)
            return 1;
        char path[4096];
        qv_sprintf(path, sizeof(path), "%s/users/%s", datapath, name);
        (void) unlink(path);
        bye_path(path, sizeof(path), name);
        (void) unlink(path);
        msg_path(path, sizeof(path), name);
        (void) unlink(path);
    }
    sysoplog("'%.23s' purged '%.23s'", uf.name, name);
    return 0;
}

static void purge_all(int code)
{
    char path[4096];
    qv_sprintf(path, sizeof(path), "%s/users", datapath);
    DIR* d = opendir(path);
    if (!d) {
        stringreply(code, str::directory_open_failed, 0, path);
        return;
    }
    int count = 0;
    while (dirent* de = readdir(d)) {
        const char* name = de->d_name;
        if (invaliduser(name, 0) != 0 || load_userfile(name) != 0 || !has_type(ug.flags, FLAG_TYPE_DELETED))
            continue;
        if (howmanytimes(name) > 0) {
            stringreply(code, str::purge_online_skipped, 1, name);
            continue;
        }
        if (!gadmin_may_touch(&ug) || !may_touch_siteop(&ug) || is_gadmin_of(&uf, &ug, 0) == 0) {
            stringreply(code, str::purge_not_allowed_skipped, 1, name);
            continue;
        }
        if (purge_one(name) != 0) {
            stringreply(code, str::purge_passwd_failed, 1, name);
            continue;
        }
        stringreply(code, str::user_purged, 1, name);
        ++count;
    }
    closedir(d);
    stringreply(code, str::purge_all_done, 0, count);
}

int purge_users(const site_call& call)
{
    int code = call.code;
    const char* name = call.arg;
    if (strcmp(name, "*") == 0) {
        purge_all(code);
        return 0;
    }
    if (invaliduser(name, 0) != 0) {
        stringreply(code, str::purge_invalid_name, 0, name);
        return 1;
    }
    if (howmanytimes(name) > 0) {
        stringreply(code, str::purge_user_online, 0, name);
        return 1;
    }
    if (load_userfile(name) != 0) {
        stringreply(code, str::purge_load_failed, 0, name);
        return 1;
    }
    if (!gadmin_may_touch(&ug) || !may_touch_siteop(&ug) || is_gadmin_of(&uf, &ug, 0) == 0) {
        stringreply(code, str::may_not_act_on_user, 0, name);
        return 1;
    }
    if (!has_type(ug.flags, FLAG_TYPE_DELETED)) {
        stringreply(code, str::purge_not_deleted, 0, name);
        return 1;
    }
    if (purge_one(name) != 0) {
        stringreply(code, str::purge_passwd_failed, 0, name);
        return 1;
    }
    stringreply(code, str::user_purged, 0, name);
    return 0;
}

int sitecmd_adduser(const site_call& call)
{
    return adduser(call.code, nullptr, call.arg);
}

// "group user rest": the words of SITE GADDUSER. 0 when there is no user word.
static int gadduser_words(const char* arg, char* group, char* text, size_t size)
{
    const char* p = arg + strspn(arg, " ");
    size_t n = strcspn(p, " ");
    bounded_copy(group, p, n + 1 < size ? n + 1 : size);
    p += n;
    p += strspn(p, " ");
    if (*p == '\0')
        return 0;
    n = strcspn(p, " ");
    const char* rest = p + n;
    rest += strspn(rest, " ");
    qv_trunc_sprintf(text, size, "%.*s %s", static_cast<int>(n), p, rest);
    return 1;
}

int gadduser_check(const site_call& call)
{
    char group[1024], text[1024];
    if (!call.arg || gadduser_words(call.arg, group, text, sizeof(text)))
        return -1;
    stringreply(530, str::gadduser_usage, 0);
    return 1;
}

int sitecmd_gadduser(const site_call& call)
{
    char group[1024], text[1024];
    gadduser_words(call.arg, group, text, sizeof(text));
    return adduser(call.code, group, text);
}

int sitecmd_readd(const site_call& call)
{
    show_help(call.code, "site.readd.top");
    if (list_deleted_users(call.code) == 0)
        stringreply(call.code, str::no_deleted_users, 1);
    show_help(call.code, "site.readd.bottom");
    stringreply(call.code, str::done, 0);
    return 0;
}

int sitecmd_renuser(const site_call& call)
{
    stringreply(call.code, str::renuser_usage, 0);
    return 1;
}

int sitecmd_addip(const site_call& call)
{
    addip(call.code, call.arg);
    stringreply(call.code, str::done, 0);
    return 0;
}

// delip itself tells the users of "-delownip" apart.
int delip_access(const site_call&)
{
    if (has_access("-delip", 1, 0, nullptr) || has_access("-delownip", 1, 0, nullptr))
        return 1;
    nareply("-delip");
    return 0;
}
