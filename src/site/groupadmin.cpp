// Group administration commands.
#include "site/groupadmin.h"

#include "accounts/accountlock.h"
#include "accounts/flags.h"
#include "accounts/groupfile.h"
#include "accounts/password.h"
#include "accounts/pwdb.h"
#include "accounts/rights.h"
#include "accounts/state.h"
#include "accounts/userfile.h"
#include "base/fileio.h"
#include "base/log.h"
#include "base/privsec.h"
#include "base/reply.h"
#include "base/sitecall.h"
#include "base/state.h"
#include "base/strutil.h"
#include "site/change.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct dir_closer {
    void operator()(DIR* d) const { closedir(d); }
};
using dir_handle = std::unique_ptr<DIR, dir_closer>;

// The characters group names and descriptions keep: printable, no ":" (the
// field separator of the group database).
bool passes_filter(char c)
{
    return isprint(static_cast<unsigned char>(c)) && c != ':';
}

// The characters of [from, to) that keep passes, into dest, cut to size - 1.
template <typename Keep>
void filtered_copy(char* dest, size_t size, const char* from, const char* to, Keep keep)
{
    size_t n = 0;
    for (const char* p = from; p < to && n + 1 < size; ++p)
        if (keep(*p))
            dest[n++] = *p;
    dest[n] = '\0';
}

void filtered_copy(char* dest, size_t size, const char* from, const char* to)
{
    filtered_copy(dest, size, from, to, passes_filter);
}

// The group files read the rest of a line after "#" as a remark: a text
// holding one would come back cut. 0, or 1 answered unless quiet.
int refuse_hash(int code, const char* text, int quiet)
{
    if (!strchr(text, '#'))
        return 0;
    if (!quiet)
        stringreply(code, str::text_has_hash, 0);
    return 1;
}

// Inside a privileged section: releases what a lookup left open and opens
// the group database for writing under db. 0, or 1 answered with string 318
// and nothing held.
int open_group_database(int code, group_database_lock& db)
{
    if (gr_is_open() && !gr_close())
        errorlog("Unable to close group file");
    if (db.open() != 0) {
        stringreply(code, str::group_database_open_failed, 0);
        return 1;
    }
    return 0;
}

// Inside a privileged section: writes the changed database and unlocks it.
// 0, or 1 answered with string 321 (logged; the lock then stays).
int write_group_database(int code, group_database_lock& db)
{
    if (db.write() != 0) {
        stringreply(code, str::group_file_write_failed, 0);
        return 1;
    }
    return 0;
}

// The refusals of new_group.name as a new group's name, answered: those of
// check_new_name, which any group's file name must pass, and those of a new
// name only. 0 when the name may be a new group's, else 1.
int refuse_new_name(int code)
{
    int verdict = check_new_name();
    if (verdict == 0 && forbidden_new_name(new_group.name))
        verdict = 1;
    switch (verdict) {
    case 2:
        stringreply(code, str::group_name_length, 0);
        return 1;
    case 1:
        stringreply(code, str::group_name_bad_character, 0, new_group.name);
        return 1;
    }
    return 0;
}

// A group that holds another operator's account, or a master's, is a
// master's to change. 0, or 1 answered unless quiet.
int refuse_operators_group(int code, const char* group, int quiet)
{
    if (may_touch_group(group))
        return 0;
    if (!quiet)
        stringreply(code, str::siteop_master_only, 0);
    return 1;
}

// After a change of the group database, lookups read it again.
void reopen_group_list()
{
    if (!gr_is_open())
        load_groups();
}

// Changes the database's entry of name as root, under the database's lock:
// edit answers its own refusal with 1, or returns 0 for the database to be
// written. 0 written, 1 refused (answered); after either, lookups read the
// database again, unless it could not be opened.
template <typename Edit>
int edit_group_entry(int code, char* name, Edit edit)
{
    int refused = 1;
    {
        priv_section root;
        group_database_lock db;   // a refusal drops the database unwritten
        if (open_group_database(code, db))
            return 1;
        gr_entry* e = gr_locate(name);
        if (!e)
            stringreply(code, str::no_such_group, 0, name);
        else if (edit(e) == 0)
            refused = write_group_database(code, db);
    }
    reopen_group_list();
    return refused;
}

// 1 when the group file "<datapath>/groups/<name>" was removed. The name
// must be one a group file can have: it becomes a path.
int remove_group_file(const char* name)
{
    if (!isgroupfile(name))
        return 0;
    char path[4096];
    qv_sprintf(path, sizeof(path), "%s/groups/%s", datapath, name);
    priv_section root;
    return unlink(path) == 0;
}

dir_handle open_data_dir(int code, const char* sub)
{
    char path[4096];
    qv_sprintf(path, sizeof(path), "%s/%s", datapath, sub);
    dir_handle d(opendir(path));
    if (!d)
        stringreply(code, str::directory_open_failed, 0, path);
    return d;
}

// The gadmin flag "2" follows the administrator marks of the filled slots.
void follow_gadmin_marks(userfile* u)
{
    int marked = 0;
    for (int i = 0; i < MAX_GROUPS && u->groups[i][0]; ++i)
        if (u->group_gadmin[i] != 0)
            marked = 1;
    if (!marked && has_type(u->flags, FLAG_TYPE_GADMIN))
        remove_flag(u->flags, '2');
}

// Runs change(name, lock) on every user file's record, loaded into ug under
// its lock, which change writes through when it changes the record. A file
// that cannot be loaded is answered as a continued line and passed over.
// 0, or 1 when the user files could not be listed (answered).
template <typename Change>
int for_each_user_locked(int code, Change change)
{
    dir_handle d = open_data_dir(code, "users");
    if (!d)
        return 1;
    while (struct dirent* de = readdir(d.get())) {
        const char* name = de->d_name;
        if (strlen(name) >= sizeof(ug.name) || invaliduser(name, 0) != 0)
            continue;
        userfile_lock user_lock;
        if (user_lock.lockload_answered(code, name, 1) != 0)
            continue;
        change(name, user_lock);
    }
    return 0;
}

// Takes the deleted group out of the group slots of every user file, each
// under its lock; continued lines tell whom it left and whom it could not
// change.
void remove_members(int code, const char* group)
{
    (void) for_each_user_locked(code, [&](const char* name, userfile_lock& user_lock) {
        int to = 0, found = 0;
        for (int from = 0; from < MAX_GROUPS; ++from) {
            if (ug.groups[from][0] && strcmp(ug.groups[from], group) == 0) {
                found = 1;
                continue;
            }
            if (from != to) {
                memcpy(ug.groups[to], ug.groups[from], sizeof(ug.groups[to]));
                ug.group_gadmin[to] = ug.group_gadmin[from];
            }
            ++to;
        }
        if (!found)
            return;
        for (; to < MAX_GROUPS; ++to) {
            memset(ug.groups[to], 0, sizeof(ug.groups[to]));
            ug.group_gadmin[to] = 0;
        }
        follow_gadmin_marks(&ug);
        char user[sizeof(ug.name)];
        qv_strcpy(user, name, sizeof(user));
        if (user_lock.update(&ug) != 0) {
            stringreply(code, str::account_save_failed, 1, user);
            return;
        }
        stringreply(code, str::chgrp_removed, 1, user, group);
    });   // an unlisted users folder is answered already
}

// The account template "<datapath>/users/default.<old>" moves whole to the
// new name: every line kept, the first GROUP line naming the old group
// names the new one. 0 done or no template, 1 answered as continued line.
int rename_template(int code, const char* old_name, const char* new_name)
{
    char old_path[4096], new_path[4096], new_lock[4096], entry[64];
    qv_sprintf(entry, sizeof(entry), "default.%s", old_name);
    qv_sprintf(old_path, sizeof(old_path), "%s/users/default.%s", datapath, old_name);
    qv_sprintf(new_path, sizeof(new_path), "%s/users/default.%s", datapath, new_name);
    qv_sprintf(new_lock, sizeof(new_lock), "%s/users/default.%s.lock", datapath, new_name);
    struct stat st;
    if (stat(old_path, &st) != 0)
        return 0;
    char* text;
    size_t len;
    int step = read_whole_file(old_path, &text, &len);
    if (step != 0 && step != 3) {
        stringreply(code, str::account_load_failed, 1, entry);
        return 1;
    }
    std::string out;
    int renamed = 0;
    for (const char* p = step == 0 ? text : ""; *p;) {
        const char* nl = strchr(p, '\n');
        size_t n = nl ? static_cast<size_t>(nl - p) + 1 : strlen(p);
        std::string line(p, n);
        p += n;
        size_t olen = strlen(old_name);
        if (!renamed && line.compare(0, 6, "GROUP ") == 0 && line.compare(6, olen, old_name) == 0 &&
            line.size() > 6 + olen && (line[6 + olen] == ' ' || line[6 + olen] == '\n')) {
            line.replace(6, olen, new_name);
            renamed = 1;
        }
        out += line;
    }
    if (step == 0)
        free(text);
    if (replace_account_file(new_path, new_lock, out.data(), out.size(), "userfile") != 0) {
        stringreply(code, str::account_save_failed, 1, entry);
        return 1;
    }
    if (strcmp(old_path, new_path) != 0) {
        priv_section root;
        (void) unlink(old_path);   // the new one holds all of it
    }
    return 0;
}

// A signed counter in C notation that fits the 16-bit field: 1 with *out set.
int parse_counter(const char* text, int16_t* out)
{
    errno = 0;
    char* end;
    long v = strtol(text, &end, 0);
    // -1 unlimited, -2 not for group administrators; no other negative
    // count means anything.
    if (end == text || *end || errno == ERANGE || v < -2 || v > INT16_MAX)
        return 0;
    *out = static_cast<int16_t>(v);
    return 1;
}

// --- SITE GRPCHANGE's fields ---

// A field's change of gf, which is locked and loaded.
struct grp_change {
    int code;
    int quiet;
    const char* group;
    const char* value;
};

// A value the field cannot take.
int refuse_value(const grp_change& c)
{
    if (!c.quiet)
        stringreply(c.code, str::invalid_value, 0);
    return 1;
}

int change_comment(const grp_change& c)
{
    if (refuse_hash(c.code, c.value, c.quiet))
        return 1;
    char old[sizeof(gf.comment)];
    qv_strcpy(old, gf.comment, sizeof(old));
    bounded_copy(gf.comment, c.value, sizeof(gf.comment));
    sysoplog("'%.23s' changed comment for '%.23s' from '%.*s' to '%.*s'", uf.name, c.group, 63, old, 63,
             gf.comment);
    return 0;
}

// The fields that hold a signed counter; shown is the field's name in the log.
int change_counter(const grp_change& c, int16_t& field, const char* shown)
{
    int16_t v;
    if (!parse_counter(c.value, &v))
        return refuse_value(c);
    int old = field;
    field = v;
    sysoplog("'%.23s' changed group %s for '%.23s' from '%d' to '%d'", uf.name, shown, c.group, old, v);
    return 0;
}

int change_max_allot_size(const grp_change& c)
{
    uint64_t amount;
    if (!parse_size(c.value, &amount))
        return refuse_value(c);
    uint64_t old = gf.max_allot_size;
    gf.max_allot_size = amount;
    sysoplog("'%.23s' changed group max_allot_size for '%.23s' from '%lu' to '%lu'", uf.name, c.group,
             static_cast<unsigned long>(old), static_cast<unsigned long>(amount));
    return 0;
}

struct grp_field {
    const char* name;
    const char* help;
    // Reads the value and writes it into gf: 0, or 1 refused (answered
    // unless quiet).
    int (*change)(const grp_change& c);
};

const grp_field grp_fields[] = {
    {"slots", "[Num] Group's max slots",
     [](const grp_change& c) { return change_counter(c, gf.slots, "slots"); }},
    {"leech_slots", "[Num] Group's max leech slots",
     [](const grp_change& c) { return change_counter(c, gf.leech_slots, "leech_slots"); }},
    {"allot_slots", "[Num] Group's max allotments",
     [](const grp_change& c) { return change_counter(c, gf.allot_slots, "allot_slots"); }},
    {"max_allot_size", "[Kb]  Max size for the allotments given by gadmins to users from the group",
     change_max_allot_size},
    {"max_logins", "[Num] Group's max simultaneous logins",
     [](const grp_change& c) { return change_counter(c, gf.max_logins, "max simult. logins"); }},
    {"comment", "[String] The groups comment", change_comment},
};

} // namespace

// --- SITE GRPADD ---

int groupadd(const site_call& call)
{
    const int code = call.code;
    const char* text = call.arg;
    const char* blank = strchr(text, ' ');
    const char* name_end = blank ? blank : text + strlen(text);
    // Only the separator of the group database is dropped from the name: a
    // control byte is refused below, for a name given is the name taken.
    filtered_copy(new_group.name, sizeof(new_group.name), text, name_end, [](char c) { return c != ':'; });
    if (blank)
        filtered_copy(new_group.description, sizeof(new_group.description), blank + 1, blank + 1 + strlen(blank + 1));
    else
        new_group.description[0] = '\0';
    if (new_group.description[0] == '\0')
        qv_strcpy(new_group.description, new_group.name, sizeof(new_group.description));
    new_group.number = 0;

    if (refuse_new_name(code))
        return 1;
    if (refuse_hash(code, new_group.description, 0))
        return 1;

    char name[sizeof(new_group.name)];
    qv_strcpy(name, new_group.name, sizeof(name));
    int refused = 1;
    {
        priv_section root;
        group_database_lock db;   // a refusal drops the database unwritten
        if (open_group_database(code, db))
            return 1;
        if (isgroup(name, 1, 0, 0) != 0) {
            stringreply(code, str::group_exists, 0, name);
        } else if (load_groupfile("default.group") != 0) {
            stringreply(code, str::template_load_failed, 0, "default.group");
        } else if (find_new_gid() != 0) {
            // Never a gid that wraps to another group's, or to root's.
            stringreply(code, str::no_free_gid, 0);
        } else if (grp_update() != 0) {
            stringreply(code, str::group_database_update_failed, 0);
        } else {
            refused = write_group_database(code, db);
        }
    }
    reopen_group_list();
    if (refused)
        return 1;

    qv_strcpy(gf.name, name, sizeof(gf.name));
    qv_trunc_sprintf(gf.comment, sizeof(gf.comment), "Added by %s", uf.name);
    qv_strcpy(gf.description, new_group.description, sizeof(gf.description));
    if (update_groupfile(gf) != 0) {
        stringreply(code, str::group_file_write_failed, 0);
        return 1;
    }
    stringreply(code, str::group_added, 0, name);
    sysoplog("'%.23s' added group (%.15s)", uf.name, name);
    return 0;
}

// --- SITE GRPDEL ---

int group_busy(uint32_t gid)
{
    int found = 0;
    if (qv_setpwent() == 0) {
        while (pw_entry* e = qv_getpwent()) {
            if (e->pw_gid == gid) {
                found = 1;
                break;
            }
        }
    }
    (void) qv_endpwent();
    return found;
}

int groupdel(const site_call& call)
{
    const int code = call.code;
    bounded_copy(new_group.name, call.arg, sizeof(new_group.name));
    char name[sizeof(new_group.name)];
    qv_strcpy(name, new_group.name, sizeof(name));
    // Only names that may become a path: the group file is removed by name.
    if (check_new_name() == 1) {
        stringreply(code, str::group_name_bad_character, 0, name);
        return 1;
    }
    load_groups();
    (void) isgroup(name, 0, 0, 0);   // the stored spelling, as the database finds it
    if (!administers_group(name)) {
        stringreply(code, str::not_admin_of_group, 0, name);
        return 1;
    }
    if (refuse_operators_group(code, name, 0))
        return 1;
    int refused = edit_group_entry(code, name, [&](gr_entry* e) {
        if (group_busy(e->gr_gid)) {
            stringreply(code, str::group_is_primary, 0, name);
            return 1;
        }
        if (!gr_remove(name)) {
            stringreply(code, str::group_remove_failed, 0);
            return 1;
        }
        return 0;
    });
    if (refused)
        return 1;
    if (!remove_group_file(name))
        stringreply(code, str::group_file_remove_failed, 1, name);
    remove_members(code, name);
    stringreply(code, str::group_deleted, 0, name);
    sysoplog("'%.23s' deleted group (%.15s)", uf.name, name);
    return 0;
}

// --- SITE GRPNFO ---

int groupdesc(const site_call& call)
{
    const int code = call.code;
    const char* text = call.arg;
    char name[sizeof(new_group.name)];
    size_t n = 0;
    const char* p = text;
    while (*p && *p != ' ' && passes_filter(*p) && n + 1 < sizeof(name))
        name[n++] = *p++;
    name[n] = '\0';
    const char* blank = strchr(text, ' ');

    if (has_type(uf.flags, FLAG_TYPE_GADMIN) && !isgadmin(&uf, name)) {
        stringreply(code, str::grpnfo_own_group_only, 0);
        return 1;
    }
    char description[sizeof(new_group.description)] = "";
    if (blank)
        filtered_copy(description, sizeof(description), blank + 1, blank + 1 + strlen(blank + 1));
    if (description[0] == '\0') {
        stringreply(code, str::grpnfo_no_description, 0);
        return 1;
    }
    if (refuse_hash(code, description, 0))
        return 1;
    // The name becomes the group file's path below.
    qv_strcpy(new_group.name, name, sizeof(new_group.name));
    if (name[0] && check_new_name() == 1) {
        stringreply(code, str::group_name_bad_character, 0, name);
        return 1;
    }
    if (refuse_operators_group(code, name, 0))
        return 1;

    int refused = edit_group_entry(code, name, [&](gr_entry* e) {
        gr_entry changed{e->gr_name, description, e->gr_gid, e->gr_extra};
        if (!gr_update(&changed)) {
            stringreply(code, str::group_database_update_failed, 0);
            return 1;
        }
        return 0;
    });
    if (refused)
        return 1;

    groupfile_lock group_lock;
    if (group_lock.lockload(name) != 0) {
        stringreply(code, str::group_description_changed, 1, name);
        stringreply(code, str::group_file_load_failed, 0);
        return 1;
    }
    qv_strcpy(gf.description, description, sizeof(gf.description));
    if (group_lock.update(gf) != 0) {
        stringreply(code, str::group_description_changed, 1, name);
        stringreply(code, str::group_file_write_failed, 0);
        return 1;
    }
    stringreply(code, str::group_description_changed, 0, name);
    sysoplog("'%.23s' changed groupnfo of (%.15s) to (%.40s)", uf.name, name, description);
    return 0;
}

// --- SITE GRPREN ---

// The two names of GRPREN: the old one as given into old_name, the new one
// checked into new_name (and new_group.name). 0, or 1 after the refusal was
// answered.
static int grpren_names(int code, const char* arg, char* old_name, size_t old_size, char* new_name,
                        size_t new_size)
{
    char text[1024];
    bounded_copy(text, arg, sizeof(text));
    char* save = nullptr;
    const char* old_word = strtok_r(text, " ", &save);
    const char* new_word = old_word ? strtok_r(nullptr, " ", &save) : nullptr;
    if (!old_word || !new_word) {
        stringreply(code, str::grpren_usage, 0);
        return 1;
    }
    bounded_copy(old_name, old_word, old_size);
    bounded_copy(new_group.name, new_word, sizeof(new_group.name));
    if (refuse_new_name(code))
        return 1;
    qv_strcpy(new_name, new_group.name, new_size);
    return 0;
}

// Renames the database's entry of old_name, not yet written, under db.
// 0, or 1 after the refusal was answered, with db released and the lookups'
// list read again.
static int rename_group_entry(int code, group_database_lock& db, char* old_name, const char* new_name)
{
    int refused = 1;
    {
        priv_section root;
        if (open_group_database(code, db)) {
            refused = 2;
        } else if (gr_entry* e = gr_locate(old_name); !e) {
            stringreply(code, str::no_such_group, 0, old_name);
        } else {
            char probe[sizeof(new_group.name)];
            qv_strcpy(probe, new_name, sizeof(probe));
            // Equal but for letter case: only the exact name is taken, so
            // that the case of a name can change.
            if (isgroup(probe, 1, 0, strcasecmp(old_name, new_name) == 0) != 0) {
                stringreply(code, str::group_exists, 0, new_name);
            } else if (char* copy = strdup(new_name); !copy) {
                errorlog("Out of memory during strdup() in group_rename");
                stringreply(code, str::group_database_update_failed, 0);
            } else {
                free(e->gr_name);
                e->gr_name = copy;
                if (!gr_update(e)) {
                    stringreply(code, str::group_database_update_failed, 0);
                } else {
                    refused = 0;   // written by the caller, once the new group file is
                }
            }
        }
        if (refused)
            db.unlock();   // as root still, before the lookups read the list again
    }
    if (refused) {
        reopen_group_list();
        return 1;
    }
    return 0;
}

// Every user file naming old_name among its groups names new_name instead.
// 0, or 1 when the user files could not be listed (answered).
static int rename_in_user_files(int code, const char* old_name, const char* new_name)
{
    return for_each_user_locked(code, [&](const char* name, userfile_lock& user_lock) {
        int i = 0;
        while (i < MAX_GROUPS && strcmp(ug.groups[i], old_name) != 0)
            ++i;
        if (i == MAX_GROUPS || old_name[0] == '\0')
            return;
        qv_strcpy(ug.groups[i], new_name, sizeof(ug.groups[i]));
        char user[sizeof(ug.name)];
        qv_strcpy(user, name, sizeof(user));
        if (user_lock.update(&ug) != 0)
            stringreply(code, str::account_save_failed, 1, user);
    });
}

int group_rename(const site_call& call)
{
    const int code = call.code;
    char old_name[24];
    char new_name[sizeof(new_group.name)];
    if (grpren_names(code, call.arg, old_name, sizeof(old_name), new_name, sizeof(new_name)) != 0)
        return 1;

    // The old group file is locked first, under the stored spelling: its
    // lock and its writes open privileged sections of their own, which do
    // not nest in the database's.
    load_groups();
    if (isgroup(old_name, 0, 0, 0) != 1) {
        stringreply(code, str::no_such_group, 0, old_name);
        return 1;
    }
    if (!administers_group(old_name)) {
        stringreply(code, str::not_admin_of_group, 0, old_name);
        return 1;
    }
    if (refuse_operators_group(code, old_name, 0))
        return 1;
    groupfile_lock old_lock;
    if (old_lock.lockload(old_name) != 0) {
        stringreply(code, str::group_file_load_failed, 0);
        return 1;
    }

    // Held from the renaming of the entry until the database is written,
    // across the section of the new group file's write.
    group_database_lock db;
    if (rename_group_entry(code, db, old_name, new_name) != 0)
        return 1;

    // The new group file comes first: a database that cannot be written
    // then leaves the old group whole.
    qv_strcpy(gf.name, new_name, sizeof(gf.name));
    if (update_groupfile(gf) != 0) {
        db.unlock();   // the renamed list is dropped unwritten
        reopen_group_list();
        stringreply(code, str::group_file_write_failed, 0);
        return 1;
    }
    int refused;
    {
        priv_section root;
        refused = write_group_database(code, db);
    }
    if (refused) {
        (void) remove_group_file(new_name);
        reopen_group_list();
        return 1;
    }
    (void) remove_group_file(old_name);
    old_lock.unlock();
    reopen_group_list();

    if (rename_in_user_files(code, old_name, new_name) != 0)
        return 1;
    (void) rename_template(code, old_name, new_name);
    stringreply(code, str::group_renamed, 0, old_name, new_name);
    sysoplog("'%s' changed group name of (%s) to (%s)", uf.name, old_name, new_name);
    return 0;
}

// --- SITE GRPCHANGE ---

void gfchange_help(int code)
{
    stringreply(code, str::fields_head, 1);
    for (const auto& f : grp_fields)
        stringreply(code, str::field_row, 1, f.name, f.help);
    stringreply(code, str::done, 0);
}

int gfchange(int code, const char* text, int quiet)
{
    char buf[1024];
    bounded_copy(buf, text, sizeof(buf));
    char* save = nullptr;
    const char* group_word = strtok_r(buf, " ", &save);
    if (!group_word) {
        stringreply(code, str::not_a_group, 0, "");
        return 1;
    }
    char group[24];
    bounded_copy(group, group_word, sizeof(group));
    const char* field = strtok_r(nullptr, " ", &save);
    if (!field) {
        if (!quiet)
            gfchange_help(code);
        return 1;
    }
    load_groups();
    if (isgroup(group, 0, 0, 0) != 1) {
        if (!quiet)
            stringreply(code, str::no_such_group, 0, group);
        return 1;
    }
    if (strncasecmp(group, "default.", 8) == 0) {
        if (!quiet)
            stringreply(code, str::template_not_changeable, 0);
        return 1;
    }
    if (!administers_group(group)) {
        if (!quiet)
            stringreply(code, str::not_admin_of_group, 0, group);
        return 1;
    }
    if (refuse_operators_group(code, group, quiet))
        return 1;
    char value[1024] = "";
    while (const char* w = strtok_r(nullptr, " ", &save)) {
        bounded_append(value, w, sizeof(value));
        bounded_append(value, " ", sizeof(value));
    }
    trim_inplace(value);

    const grp_field* row = nullptr;
    for (const auto& f : grp_fields)
        if (strcmp(f.name, field) == 0)
            row = &f;
    if (value[0] == '\0') {
        if (!quiet) {
            if (row)
                stringreply(code, str::field_needs_value, 0, row->name, row->help);
            else
                gfchange_help(code);
        }
        return 1;
    }
    if (!row) {
        if (!quiet) {
            stringreply(code, str::unknown_field, 1);
            gfchange_help(code);
        }
        return 1;
    }
    // Told even in the list forms, whose own final line follows: there as a
    // continued line.
    groupfile_lock group_lock;
    if (group_lock.lockload(group) != 0) {
        stringreply(code, str::grpchange_group_file_failed, quiet);
        return 1;
    }

    if (row->change(grp_change{code, quiet, group, value}) != 0)
        return 1;
    if (group_lock.update(gf) != 0) {
        if (!quiet)
            stringreply(code, str::group_file_write_failed, 0);
        return 1;
    }
    if (!quiet)
        stringreply(code, str::done, 0);
    return 0;
}

int gfchange_all(const char* text)
{
    const int code = 200;
    dir_handle d = open_data_dir(code, "groups");
    if (!d)
        return 1;
    int count = 0;
    while (struct dirent* de = readdir(d.get())) {
        const char* name = de->d_name;
        char path[4096];
        qv_sprintf(path, sizeof(path), "%s/groups/%s", datapath, name);
        struct stat st;
        if (stat(path, &st) != 0 || !S_ISREG(st.st_mode) || strncasecmp(name, "default.", 8) == 0 ||
            load_groupfile(name) != 0)
            continue;
        char line[1024];
        snprintf(line, sizeof(line), "%s %s", name, text);
        if (gfchange(code, line, 1) == 0)
            ++count;
    }
    d.reset();
    stringreply(code, str::groups_changed, 0, count);
    return count > 0 ? 0 : 1;
}

int gfchange_mult(const char* text)
{
    const char* p = text + 2;   // past "{ "
    const char* names[30];
    size_t lens[30];
    int count = 0;
    const char* closing = nullptr;
    for (;;) {
        while (*p == ' ')
            ++p;
        if (*p == '\0')
            break;
        if (*p == '}') {
            closing = p;
            break;
        }
        const char* end = p;
        while (*end && *end != ' ')
            ++end;
        if (count == 30) {
            count = 31;
            break;
        }
        names[count] = p;
        lens[count] = static_cast<size_t>(end - p);
        ++count;
        p = end;
    }
    if (!closing || count > 30) {
        stringreply(530, str::grpchange_list_bad, 0);
        return 1;
    }
    const char* rest = closing[1] ? closing + 2 : "";
    int changed = 0;
    for (int i = count - 1; i >= 0; --i) {
        char name[256];
        bounded_copy(name, names[i], lens[i] + 1 < sizeof(name) ? lens[i] + 1 : sizeof(name));
        char line[1024];
        snprintf(line, sizeof(line), "%s %s", name, rest);
        if (gfchange(200, line, 1) == 0) {
            stringreply(200, str::target_changed, 1, name);
            ++changed;
        } else {
            stringreply(200, str::target_not_changed, 1, name);
        }
    }
    stringreply(200, str::name_list_done, 0);
    return changed > 0 ? 0 : 1;
}

int sitecmd_grpchange(const site_call& call)
{
    if (strncmp(call.arg, "{ ", 2) == 0)
        return gfchange_mult(call.arg);
    if (strncmp(call.arg, "* ", 2) == 0)
        return gfchange_all(call.arg + 2);
    return gfchange(call.code, call.arg, 0);
}
