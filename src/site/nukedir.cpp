// Nuke directory operations: the uploaders' tally, nuked names and markers,
// the nuke styles and the nuke below the size threshold.
//
// The directory work runs as root in short privileged sections of its own:
// the directory database, the user files and the nuke log open sections
// themselves, and sections do not nest. It works on a tree that users and
// other local accounts may change meanwhile, so every step goes through
// descriptors of directories already open, never by path.
#include "site/nukedir.h"

#include "accounts/accountlock.h"
#include "accounts/acl.h"
#include "accounts/creditmove.h"
#include "accounts/pwdb.h"
#include "accounts/rights.h"
#include "accounts/state.h"
#include "accounts/userfile.h"
#include "base/config.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/patterns.h"
#include "base/privsec.h"
#include "base/reply.h"
#include "base/state.h"
#include "base/strutil.h"
#include "base/timeutil.h"
#include "files/dirlog.h"
#include "site/nuke.h"
#include "site/nukelog.h"
#include "site/state.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

static const char UNKNOWN_OWNER[] = ":UNKNOWN:";

static void owner_name(unsigned uid, char* out, size_t size)
{
    pw_entry* pw = qv_getpwuid(static_cast<uint16_t>(uid));
    bounded_copy(out, pw ? pw->pw_name : UNKNOWN_OWNER, size);
    qv_endpwent();
}

static int ignored_name(const char* name)
{
    config_entry* cursor = nullptr;
    int ignored = 0;
    while (config_entry* e = getaclentry("ignore_type", &cursor)) {
        for (int i = 0; !ignored && i < 50 && e->args[i]; ++i)
            ignored = (name[0] != '.' || e->args[i][0] == '.') && glob_pattern_match(name, e->args[i]);
    }
    return ignored;
}

int open_nuke_dir(const char* path, nuke_dir* out, int want_dir)
{
    out->dir.reset();
    const char* name;
    out->parent.reset(open_parent_no_links(path, &name));
    if (out->parent.fd < 0)
        return -1;
    if (!sized_copy(out->name, name, sizeof(out->name))) {
        errno = ENAMETOOLONG;
        return -1;
    }
    if (want_dir) {
        out->dir.reset(openat(out->parent.fd, out->name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (out->dir.fd < 0)
            return -1;
    }
    return 0;
}

int entry_exists(int parent, const char* name)
{
    struct stat st;
    return fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

int is_directory_at(int parent, const char* name)
{
    struct stat st;
    return fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// The walk of get_total_dir_size over the stream, which it closes: one
// descriptor a level.
static uint64_t total_below(DIR* d)
{
    int fd = ::dirfd(d);
    uint64_t total = 0;
    while (dirent* de = readdir(d)) {
        if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0)
            continue;
        struct stat st;
        if (fstatat(fd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            break;
        if (S_ISLNK(st.st_mode))
            continue;
        if (S_ISDIR(st.st_mode)) {
            unique_fd sub(openat(fd, de->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (DIR* below = adopt_as_dir(sub))
                total += total_below(below);
            continue;
        }
        if (ignored_name(de->d_name))
            continue;
        total += static_cast<uint64_t>(st.st_size);
        add_file_info(&st);
    }
    closedir(d);
    return total;
}

uint64_t get_total_dir_size(int dirfd)
{
    DIR* d = reopen_dir(dirfd);
    return d ? total_below(d) : 0;
}

void add_file_info(const struct stat* st)
{
    char name[sizeof(nukee::name)];
    owner_name(st->st_uid, name, sizeof(name));
    ++nukes.files;
    int today = st->st_mtime >= daystart();
    int week = st->st_mtime >= weekstart();
    int month = st->st_mtime >= monthstart();

    nukee* n = nukes.head;
    while (n && strcmp(n->name, name) != 0)
        n = n->next;
    if (!n) {
        n = static_cast<nukee*>(calloc(1, sizeof(nukee)));
        if (!n)
            return;
        qv_strcpy(n->name, name, sizeof(n->name));
        if (strcmp(name, UNKNOWN_OWNER) != 0 && load_userfile(name) == 0)
            n->ratio = get_ulratio(&ug, nukes.path, get_section(nukes.path));
        if (nukes.tail)
            nukes.tail->next = n;
        else
            nukes.head = n;
        nukes.tail = n;
    }
    n->bytes += static_cast<uint64_t>(st->st_size);
    ++n->files;
    n->today += today;
    n->week += week;
    n->month += month;
}

void free_nuke_queue()
{
    while (nukee* n = nukes.head) {
        nukes.head = n->next;
        free(n);
    }
    nukes.tail = nullptr;
}

// Expands fmt: each "%c" whose c is a key takes the value, "%%" a "%", any
// other "%x" "%?". 1 when the result fitted out.
static int expand_percent(char* out, size_t size, const char* fmt, const char* keys, const char* const* values)
{
    size_t n = 0;
    auto put = [&](const char* s) {
        for (; *s; ++s) {
            if (n + 1 >= size)
                return false;
            out[n++] = *s;
        }
        return true;
    };
    bool fits = true;
    for (const char* p = fmt; *p && fits; ++p) {
        char one[2] = {*p, '\0'};
        if (*p != '%') {
            fits = put(one);
            continue;
        }
        ++p;
        const char* key = *p ? strchr(keys, *p) : nullptr;
        if (key)
            fits = put(values[key - keys]);
        else if (*p == '%')
            fits = put("%");
        else
            fits = put("%?");
        if (!*p)
            break;
    }
    out[n] = '\0';
    return fits;
}

int nuke_cookie_fmt(const char* path, char* out)
{
    qv_strcpy(out, path, 4096);
    config_entry* cursor = nullptr;
    config_entry* e = getaclentry("nukedir_style", &cursor);
    if (!e || !e->args[0])
        return 1;
    char* slash = strrchr(out, '/');
    const char* name = slash ? slash + 1 : out;
    char own[4096];
    qv_strcpy(own, name, sizeof(own));
    size_t prefix = static_cast<size_t>(name - out);
    const char* values[] = {own};
    return expand_percent(out + prefix, 4096 - prefix, e->args[0], "N", values);
}

void nukesubdir_cookie_fmt(char* out, const char* user, const char* reason)
{
    config_entry* cursor = nullptr;
    config_entry* e = getaclentry("nukesubdir_style", &cursor);
    const char* fmt = e ? (e->args[0] ? e->args[0] : "") : "by %U - %M";
    const char* values[] = {user, reason};
    expand_percent(out, 4096, fmt, "UM", values);
}

void clean_nuke_reason(char* reason)
{
    for (char* p = reason; *p; ++p) {
        if (iscntrl(static_cast<unsigned char>(*p)) || strchr("*/;<>[]{}", *p))
            *p = '_';
    }
}

// The nuked name of the path, moved to "<name>.2" and on while another entry
// holds it; its directory opened into at. 1 found; 0 after the continued
// reply.
static int free_nuked_name(const char* path, char* nuked, nuke_dir* at)
{
    int fits = nuke_cookie_fmt(path, nuked);
    if (fits && open_nuke_dir(nuked, at, 0) != 0)
        fits = 0;
    if (fits && (strcmp(nuked, path) == 0 || !entry_exists(at->parent.fd, at->name)))
        return 1;
    if (fits) {
        char base[4096];
        qv_strcpy(base, nuked, sizeof(base));
        for (int i = 2; i < 30000; ++i) {
            if (qv_trunc_sprintf(nuked, 4096, "%s.%d", base, i) >= 4096 ||
                !sized_copy(at->name, strrchr(nuked, '/') + 1, sizeof(at->name)))
                break;
            if (!entry_exists(at->parent.fd, at->name))
                return 1;
        }
    }
    stringreply(nukes.code, str::nuke_no_free_name, 1, nuked);
    return 0;
}

// The cleaned reason and the marker "NUKED <multiplier>x <text>" in the
// renamed directory, both read-only. Runs as root, on the directory's
// descriptor: whatever now holds its name is not touched.
static void make_marker(int dirfd, char* reason)
{
    clean_nuke_reason(reason);
    char text[4096];
    nukesubdir_cookie_fmt(text, uf.name, reason);
    char marker[4096];
    // A name with a "/" would be reached through entries others may have
    // put there: no marker then.
    if (qv_trunc_sprintf(marker, sizeof(marker), "NUKED %dx %s", nukes.multiplier, text) <
            static_cast<int>(sizeof(marker)) &&
        !strchr(marker, '/') && mkdirat(dirfd, marker, 0555) == 0) {
        unique_fd fd(openat(dirfd, marker, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.fd >= 0)
            (void) fchmod(fd.fd, 0555);
    }
    (void) fchmod(dirfd, 0555);
}

// Empties and removes the directory, as root. 0, or 1 after the continued reply.
static int remove_whole(nuke_dir& target)
{
    if (delete_files(target.dir.fd) != 0) {
        stringreply(nukes.code, str::nuke_empty_failed, 1);
        return 1;
    }
    if (unlinkat(target.parent.fd, target.name, AT_REMOVEDIR) != 0) {
        stringreply(nukes.code, str::nuke_remove_failed, 1);
        return 1;
    }
    return 0;
}

// What every style does once the directory work is done: the charge only
// follows a nuke that took place, and the nuke log records follow the
// charge at once, so that a nuked directory without records is one whose
// owners were not charged, which UNNUKE gives back without a refund. A
// process killed between the charges and the records leaves them to the
// next taker of a nukee's lock, and UNNUKE settles them first.
static void record_nuke(const char* path, char* reason)
{
    update_nukees(reason);
    add_nukelog(reason);
    release_nukees();
    dirlog_edit(path, nullptr, DIRLOG_STATUS_NUKED);
    output_result();
    free_nuke_queue();
}

int nuke_style0(const char* path, nuke_dir& target, char* reason)
{
    {
        priv_section root;
        if (remove_whole(target) != 0)
            return 1;
    }
    record_nuke(path, reason);
    return 0;
}

// Renames the directory to the nuked name; 0, or -1 with errno.
static int rename_nuked(nuke_dir& target, const nuke_dir& nuked)
{
    return renameat(target.parent.fd, target.name, nuked.parent.fd, nuked.name);
}

int nuke_style1(const char* path, nuke_dir& target, char* reason)
{
    char nuked[4096];
    {
        priv_section root;
        nuke_dir at;
        if (!free_nuked_name(path, nuked, &at))
            return 1;
        if (delete_files(target.dir.fd) != 0) {
            stringreply(nukes.code, str::nuke_empty_failed, 1);
            return 1;
        }
        if (rename_nuked(target, at) != 0) {
            if (unlinkat(target.parent.fd, target.name, AT_REMOVEDIR) != 0) {
                stringreply(nukes.code, str::nuke_remove_failed, 1);
                return 1;
            }
        } else {
            make_marker(target.dir.fd, reason);
        }
    }
    record_nuke(path, reason);
    return 0;
}

int nuke_style2(const char* path, nuke_dir& target, char* reason)
{
    char nuked[4096];
    {
        priv_section root;
        nuke_dir at;
        if (!free_nuked_name(path, nuked, &at))
            return 1;
        if (rename_nuked(target, at) != 0) {
            if (remove_whole(target) != 0)
                return 1;
        } else {
            make_marker(target.dir.fd, reason);
        }
    }
    record_nuke(path, reason);
    return 0;
}

int nuke_empty_dir(const char* path, nuke_dir& target, char* reason, int delete_flag)
{
    char owner[sizeof(nukee::name)];
    {
        priv_section root;
        char nuked[4096] = "";
        nuke_dir at;
        if (!delete_flag && !free_nuked_name(path, nuked, &at))
            return 1;
        struct stat st;
        if (fstat(target.dir.fd, &st) != 0)
            st.st_uid = static_cast<uid_t>(-1);
        if (delete_flag || rename_nuked(target, at) != 0) {
            if (remove_whole(target) != 0)
                return 1;
        } else {
            make_marker(target.dir.fd, reason);
        }
        if (st.st_uid == static_cast<uid_t>(-1))
            bounded_copy(owner, UNKNOWN_OWNER, sizeof(owner));
        else
            owner_name(st.st_uid, owner, sizeof(owner));
    }
    long empty_nuke = get_from_acl_numeric("empty_nuke", 0);
    long charge = 0;
    long amount = 0;
    trim_inplace(reason);
    // The owner's charge applied to ug (g 1), or taken off again (-1).
    auto apply = [&](int g) {
        ug.sections[get_credit_section(path)].credits -= g * charge;
        count_nuke(ug.sections[nukes.section], static_cast<uint64_t>(empty_nuke / 1024), g);
    };
    // His lock is held from before the record of the change is written
    // until his nuke log record is, as a big directory's nukees' are.
    nukelog_record rec = nukelog_nuked_record(uf.name, owner, nukes.multiplier, 0.0f, path, reason);
    int unbooked = 0;
    bool known = strcmp(owner, UNKNOWN_OWNER) != 0;
    if (known) {
        unbooked = 1;
        if (hold_nukee(owner, nullptr) == 0 && load_userfile(owner) == 0) {
            if (get_ulratio(&ug, path, nukes.section) != 0)
                charge = empty_nuke * nukes.multiplier;
            amount = empty_nuke;
            rec.amount = static_cast<float>(amount) / 1024.0f;
            if (add_nuke_part(owner, nukes.section, rec) == 0 && record_nuke_change(CREDIT_MOVE_NUKE) == 0) {
                apply(1);
                unbooked = write_user(&ug) != 0;
            }
        }
    }
    // Only a charge that was booked is recorded: a record is what an
    // unnuke gives back, so a charge without one is given back now.
    if (unbooked) {
        errorlog("NUKE of %s: the user file of %s could not be written; nothing booked", path, owner);
        charge = 0;
        amount = 0;
    } else if (nukelog_append(rec, 0) != 0) {
        errorlog("NUKE of %s: the nuke log record of %s could not be written (%s); the charge is given back", path,
                 owner, strerror(errno));
        if (known && (load_userfile(owner) != 0 || (apply(-1), write_user(&ug) != 0)))
            errorlog("NUKE of %s: the charge of %s could not be given back", path, owner);
        charge = 0;
        amount = 0;
    }
    release_nukees();
    dirlog_edit(path, nullptr, DIRLOG_STATUS_NUKED);
    if (logging)
        log_wtmp("NUKE: \"%s\" \"%s\" \"%d\" \"%s\" \"%s %3.1f\"", path, uf.name, nukes.multiplier, reason, owner,
                 static_cast<double>(empty_nuke));
    stringreply(nukes.code, str::nuke_small_head, 1);
    stringreply(nukes.code, str::nuke_table_rule, 1);
    stringreply(nukes.code, str::nuke_small_row, 1, owner, static_cast<double>(amount) / 1024.0,
                static_cast<double>(charge) / 1024.0);
    stringreply(nukes.code, str::nuke_table_rule, 1);
    botscript_exec("NUKE", path);
    return 0;
}
