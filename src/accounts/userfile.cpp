// User files: the record helpers, the names a user file may have, the reader
// and writer of the keyword text, and the locks and rewrites that user and
// group files share.
#include "accounts/userfile.h"

#include "accounts/acl.h"
#include "accounts/creditmove.h"
#include "accounts/lockfile.h"
#include "accounts/password.h"
#include "accounts/state.h"
#include "base/config.h"
#include "base/ending.h"
#include "base/fileio.h"
#include "base/log.h"
#include "base/privsec.h"
#include "base/reply.h"
#include "base/self.h"
#include "base/state.h"
#include "base/strutil.h"
#include "base/unique_fd.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <signal.h>
#include <string>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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

int copy_user(userfile* dest, const userfile* src)
{
    qv_assert(dest && src && dest != src);
    clear_user_struct(dest);
    memcpy(dest, src, sizeof(*dest));
    dest->ip_list = nullptr;
    user_ip** tail = &dest->ip_list;
    for (const user_ip* ip = src->ip_list; ip; ip = ip->next) {
        if (ip->text[0] == '\0')
            continue;
        auto* copy = static_cast<user_ip*>(malloc(sizeof(user_ip)));
        if (!copy)
            fatal("malloc failed");
        *copy = *ip;
        copy->next = nullptr;
        *tail = copy;
        tail = &copy->next;
    }
    return 0;
}

static int ends_with_ci(const char* s, const char* suffix)
{
    size_t n = strlen(s), m = strlen(suffix);
    return n >= m && strcasecmp(s + n - m, suffix) == 0;
}

int reserved_account_name(const char* name)
{
    // "." and ".." name the directories themselves, never an account.
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return 1;
    if (ends_with_ci(name, ".lock") || strncasecmp(name, "default.", 8) == 0)
        return 1;
    // The temporary files of a rewrite end in ".<pid>".
    const char* dot = strrchr(name, '.');
    return dot && dot[1] && is_numeric(dot + 1) && strtoull(dot + 1, nullptr, 10) != 0;
}

int forbidden_new_name(const char* name)
{
    for (const char* p = name; *p; ++p)
        if (iscntrl(static_cast<unsigned char>(*p)) || static_cast<unsigned char>(*p) >= 0x80)
            return 1;
    return name[0] == '-' || strpbrk(name, "{}*?[],=!") != nullptr;
}

void account_file_path(const account_files& files, const char* name, char* path, size_t size)
{
    qv_sprintf(path, size, "%s/%s/%s", datapath, files.folder, name);
}

static void account_lock_path(const account_files& files, const char* name, char* path, size_t size)
{
    qv_sprintf(path, size, "%s/%s/%s.lock", datapath, files.folder, name);
}

int invaliduser(const char* name, int walk)
{
    struct stat st;
    return invaliduser_stat(name, walk, &st, -1);
}

int invaliduser_stat(const char* name, int walk, struct stat* out, int users_dir)
{
    if (reserved_account_name(name))
        return 2;
    if (strpbrk(name, "/:!"))
        return 1;
    struct stat& st = *out;
    if (users_dir >= 0) {
        if (fstatat(users_dir, name, &st, 0) < 0)
            return 4;
    } else {
        char path[4096];
        account_file_path(USER_FILES, name, path, sizeof(path));
        if (stat(path, &st) < 0)
            return 4;
    }
    if (!S_ISREG(st.st_mode))
        return 5;
    if (walk && st.st_uid == HIDDEN_USERFILE_ID && st.st_gid == HIDDEN_USERFILE_ID)
        return 3;
    return 0;
}

// --- The reader ---

// The section columns a user file is read and written with: every section
// the configuration names (at least DEFAULT's), and every further one the
// file itself holds.
static int columns_of(const userfile& u)
{
    int n = stat_section_count();
    return u.stored_sections > n ? u.stored_sections : n;
}

// Notes that a statistics line of the file held values for the sections.
static void note_columns(int values, int per_section)
{
    int n = (values + per_section - 1) / per_section;
    if (n > MAX_SECTIONS)
        n = MAX_SECTIONS;
    if (n > ug.stored_sections)
        ug.stored_sections = n;
}

// A text of the file into a field: an overlong one is cut, with a line in
// the error log, so that a file another tool wrote never ends the connection.
static void take_text(char* field, size_t size, const char* value, const char* key)
{
    if (strlen(value) >= size)
        errorlog("Userfile for %s: %s value cut to %zu characters: %s", ug.name, key, size - 1, value);
    bounded_copy(field, value, size);
}

// A mask needs an "@" after its first character; only a first address mask
// "!<path>", which names a mask file, may go without one.
static int storable_mask(const char* text, user_ip_kind kind, int first)
{
    if (first && kind == USER_IP_ADDRESS && text[0] == '!' && text[1] != '\0')
        return 1;
    return text[0] != '\0' && strchr(text + 1, '@') != nullptr;
}

static void add_ip(userfile* u, const char* value, user_ip_kind kind)
{
    if (!storable_mask(value, kind, u->ip_list == nullptr)) {
        errorlog("Found an invalid IP or DNS entry while loading userfile for %s: %s", u->name, value);
        return;
    }
    // A cut mask would match other addresses: skipped instead.
    if (strlen(value) >= sizeof(user_ip::text)) {
        errorlog("Userfile for %s: overlong IP or DNS entry skipped: %s", u->name, value);
        return;
    }
    auto* ip = static_cast<user_ip*>(calloc(1, sizeof(user_ip)));
    if (!ip)
        fatal("malloc failed");
    bounded_copy(ip->text, value, sizeof(ip->text));
    ip->kind = kind;
    user_ip** tail = &u->ip_list;
    while (*tail)
        tail = &(*tail)->next;
    *tail = ip;
}

// The first empty slot of a 10-slot name list takes the name; a full list
// ignores it, and a name that does not fit is skipped (a cut name would be
// another group). The slot index, or -1.
static int add_to_slots(char (*slots)[15], const char* value, const char* key)
{
    if (strlen(value) >= sizeof(slots[0])) {
        errorlog("Userfile for %s: overlong %s name skipped: %s", ug.name, key, value);
        return -1;
    }
    for (int i = 0; i < MAX_GROUPS; ++i) {
        if (slots[i][0] == '\0') {
            bounded_copy(slots[i], value, sizeof(slots[i]));
            return i;
        }
    }
    return -1;
}

// A template's home for new accounts: "$qvuser" stands for the name being added.
static void set_defhomedir(const char* value)
{
    char dir[4096];
    const char* at = strstr(value, "$qvuser");
    if (at) {
        const char* rest = strchr(at + 1, '/');
        snprintf(dir, sizeof(dir), "%.*s%s%s", static_cast<int>(at - value), value, newusername,
                 rest ? rest : "");
    } else {
        snprintf(dir, sizeof(dir), "%s", value);
    }
    trim_inplace(dir);
    if (strlen(dir) >= sizeof(defhomedir)) {
        errorlog("Userfile for %s: overlong HOMEDIR skipped: %s", ug.name, dir);
        return;
    }
    bounded_copy(defhomedir, dir, sizeof(defhomedir));
}

// 1 when the two times fall on the same day as the ctime texts tell it: the
// same weekday, month and day of the month, whatever the year. Compared as
// numbers: the texts cost more than the load of the rest of the file.
static int same_day(time_t a, time_t b)
{
    struct tm ta, tb;
    if (!localtime_r(&a, &ta) || !localtime_r(&b, &tb))
        return 0;
    return ta.tm_wday == tb.tm_wday && ta.tm_mon == tb.tm_mon && ta.tm_mday == tb.tm_mday;
}

static long long dec(const char* v)
{
    return strtoll(v, nullptr, 10);
}

static unsigned long long autobase(const char* v)
{
    return strtoull(v, nullptr, 0);
}

// The statistics lines, in the order the writer puts them: each keyword
// with the block of every section it holds.
static const struct {
    const char* key;
    xfer_stats section_stats::*block;
} xfer_lines[] = {
    {"ALLUP", &section_stats::allup},     {"ALLDN", &section_stats::alldn},
    {"WKUP", &section_stats::wkup},       {"WKDN", &section_stats::wkdn},
    {"DAYUP", &section_stats::dayup},     {"DAYDN", &section_stats::daydn},
    {"MONTHUP", &section_stats::monthup}, {"MONTHDN", &section_stats::monthdn},
};

// The section columns of a statistics line: the values fill the three
// fields of each configured section in turn until they run out.
static void take_xfer(xfer_stats section_stats::*block, char* const* v, int count, int sections)
{
    note_columns(count, 3);
    int k = 0;
    for (int s = 0; s < sections && k < count; ++s) {
        xfer_stats& x = ug.sections[s].*block;
        x.files = static_cast<uint32_t>(strtoul(v[k++], nullptr, 10));
        if (k < count)
            x.amount = autobase(v[k++]);
        if (k < count)
            x.seconds = autobase(v[k++]);
    }
}

static void userfile_parseval(const char* key, char* const* v, int count)
{
    if (count < 1)
        return;
    // Every column the file holds is read, whatever the configuration names.
    const int sections = MAX_SECTIONS;
    if (strcmp(key, "GENERAL") == 0) {
        if (v[0][0] && v[0][1] == ',') {
            ug.wkly_allotment = autobase(v[0] + 2);
            if (isdigit(static_cast<unsigned char>(v[0][0])))
                ug.allotment_section = static_cast<int16_t>(v[0][0] - '0');
        } else {
            ug.wkly_allotment = autobase(v[0]);
        }
        if (count > 1)
            ug.idle_time = static_cast<int32_t>(dec(v[1]));
        if (count > 2)
            ug.max_dlspeed = autobase(v[2]);
        if (count > 3)
            ug.max_ulspeed = autobase(v[3]);
    } else if (strcmp(key, "LOGINS") == 0) {
        ug.num_logins[0] = static_cast<int32_t>(dec(v[0]));
        if (count > 1)
            ug.num_logins[1] = static_cast<int32_t>(dec(v[1]));
        if (count > 2)
            ug.max_sim_down = static_cast<int32_t>(dec(v[2]));
        if (count > 3)
            ug.max_sim_up = static_cast<int32_t>(dec(v[3]));
    } else if (strcmp(key, "TIMEFRAME") == 0) {
        ug.timeframe[0] = static_cast<int16_t>(dec(v[0]));
        if (count > 1)
            ug.timeframe[1] = static_cast<int16_t>(dec(v[1]));
    } else if (strcmp(key, "FLAGS") == 0) {
        take_text(ug.flags, sizeof(ug.flags), v[0], key);
    } else if (strcmp(key, "DIR") == 0) {
        take_text(ug.startup_dir, sizeof(ug.startup_dir), v[0], key);
    } else if (strcmp(key, "ADDED") == 0) {
        ug.added_time = dec(v[0]);
        if (count > 1)
            take_text(ug.added_by, sizeof(ug.added_by), v[1], key);
    } else if (strcmp(key, "EXPIRES") == 0) {
        ug.expires = dec(v[0]);
    } else if (strcmp(key, "CREDITS") == 0) {
        note_columns(count, 1);
        for (int s = 0; s < sections && s < count; ++s)
            ug.sections[s].credits = strtoll(v[s], nullptr, 0);
    } else if (strcmp(key, "RATIO") == 0) {
        note_columns(count, 1);
        for (int s = 0; s < sections && s < count; ++s)
            ug.sections[s].ratio = static_cast<int16_t>(dec(v[s]));
    } else if (strcmp(key, "NUKE") == 0) {
        note_columns(count, 3);
        int k = 0;
        for (int s = 0; s < sections && k < count; ++s) {
            section_stats& x = ug.sections[s];
            x.nuke_last = dec(v[k++]);
            if (k < count)
                x.nuke_count = static_cast<uint32_t>(strtoul(v[k++], nullptr, 10));
            if (k < count)
                x.nuke_amount = autobase(v[k++]);
        }
    } else if (strcmp(key, "TIME") == 0) {
        ug.login_count = static_cast<int32_t>(dec(v[0]));
        if (count > 1)
            ug.last_login = dec(v[1]);
        if (count > 2)
            ug.time_limit = static_cast<int32_t>(dec(v[2]));
        // Time online counts for the day of the last login only.
        if (count > 3 && ug.last_login != 0 &&
            same_day(static_cast<time_t>(ug.last_login), time(nullptr) + zonecorr))
            ug.time_on_today = dec(v[3]);
    } else if (strcmp(key, "GROUP") == 0) {
        int slot = add_to_slots(ug.groups, v[0], key);
        if (slot >= 0)
            ug.group_gadmin[slot] = static_cast<int16_t>(count > 1 ? dec(v[1]) : 0);
    } else if (strcmp(key, "PRIVATE") == 0) {
        add_to_slots(ug.private_groups, v[0], key);
    } else if (strcmp(key, "IP") == 0) {
        add_ip(&ug, v[0], USER_IP_ADDRESS);
    } else if (strcmp(key, "DNS") == 0) {
        add_ip(&ug, v[0], USER_IP_HOST);
    } else if (strcmp(key, "HOMEDIR") == 0) {
        set_defhomedir(v[0]);
    } else {
        for (const auto& x : xfer_lines) {
            if (strcmp(key, x.key) == 0) {
                take_xfer(x.block, v, count, sections);
                break;
            }
        }
    }
}

static int is_blank(char c)
{
    return c == ' ' || c == '\t';
}

int split_keyword_line(char* line, keyword_line* out)
{
    char* p = line;
    while (is_blank(*p))
        ++p;
    if (*p == '\0')
        return 0;
    out->key = p;
    while (*p && !is_blank(*p))
        ++p;
    out->rest = p;
    if (*p) {
        *p = '\0';
        out->rest = p + 1;
    }
    out->count = 0;
    return 1;
}

void split_values(keyword_line* l, int max_values)
{
    char* p = l->rest;
    while (l->count < max_values) {
        while (is_blank(*p))
            ++p;
        if (*p == '\0')
            break;
        l->values[l->count++] = p;
        while (*p && !is_blank(*p))
            ++p;
        if (*p)
            *p++ = '\0';
    }
}

void for_each_line(char* text, void (*each)(char* line))
{
    for (char* line = text; line;) {
        char* end = strchr(line, '\n');
        if (end)
            *end++ = '\0';
        char* hash = strchr(line, '#');
        if (hash)
            *hash = '\0';
        each(line);
        line = end;
    }
}

// The text of the user file that load_userfile last read while this
// process held the file's lock: update_user leaves the file alone when the
// record it writes comes out as that very text and the lock has been held
// since. Filled by every load under the lock, emptied by every other load.
namespace {
struct loaded_userfile {
    std::string name;
    std::string text;
    unsigned long hold;          // see lock_hold
};
loaded_userfile last_loaded;
} // namespace

int load_userfile(const char* name)
{
    last_loaded.name.clear();
    qv_assert(name != ug.name);
    clear_user_struct(&ug);
    if (strncasecmp(name, "default.", 8) == 0)
        defhomedir[0] = '\0';
    if (strlen(name) >= sizeof(ug.name)) {
        // A cut name would write another user's file back.
        errorlog("Err: Userfile name %s is too long.", name);
        return 1;
    }
    bounded_copy(ug.name, name, sizeof(ug.name));
    char path[4096];
    account_file_path(USER_FILES, name, path, sizeof(path));

    char* text;
    size_t len = 0;
    static const char* const failures[] = {
        nullptr,
        "Err: Userfile for %s could not be opened.",
        "Err: Userfile for %s is bad.",
        "Err: Userfile for %s is null size.",
        "Err: Userfile for %s failed malloc.",
        "Err: Userfile for %s failed to read.",
    };
    char lock[4096];
    account_lock_path(USER_FILES, name, lock, sizeof(lock));
    const unsigned long hold = pid_lock_hold(lock);
    // Without the lock a writer may be rewriting the file in place.
    int step = read_whole_file(path, &text, &len, false, hold == 0);
    if (step != 0) {
        errorlog(failures[step], name);
        return 1;
    }
    if (text[0] == '\0') {
        errorlog("Err: Userfile for %s has zero pointer to buff or has zero buffsize.", name);
        free(text);
        return 1;
    }
    if (hold != 0) {
        last_loaded.text.assign(text, len);
        last_loaded.hold = hold;
        last_loaded.name = name;
    }
    for_each_line(text, [](char* line) {
        keyword_line l;
        if (!split_keyword_line(line, &l))
            return;
        if (strlen(l.key) > KEYWORD_MAX) {
            errorlog("Userfile for %s: overlong keyword skipped: %s", ug.name, l.key);
            return;
        }
        if (strcmp(l.key, "TAGLINE") == 0 || strcmp(l.key, "USER") == 0) {
            trim_inplace(l.rest);
            if (l.key[0] == 'T')
                take_text(ug.tagline, sizeof(ug.tagline), l.rest, l.key);
            else
                take_text(ug.comment, sizeof(ug.comment), l.rest, l.key);
            return;
        }
        split_values(&l, 30);
        userfile_parseval(l.key, l.values, l.count);
    });
    free(text);

    if (has_type(ug.flags, FLAG_TYPE_ANONYMOUS) &&
        (has_type(ug.flags, FLAG_TYPE_SITEOP) || has_type(ug.flags, FLAG_TYPE_GADMIN))) {
        errorlog("Err : tried to load userfile for \"%s\" with both anonymous and siteop or gadmin flag", name);
        return 1;
    }
    if (strcmp(name, uf.name) == 0 && !has_type(uf.flags, FLAG_TYPE_ANONYMOUS))
        copy_user(&uf, &ug);
    return 0;
}

void wait_for_account_unlock(const account_files& files, const char* name)
{
    char lock[4096];
    account_lock_path(files, name, lock, sizeof(lock));
    wait_for_pid_lock(lock, files.what, name);
}

int lock_account_file(const account_files& files, const char* name)
{
    char lock[4096];
    account_lock_path(files, name, lock, sizeof(lock));
    return take_pid_lock(lock, files.what, name);
}

void unlock_account_file(const account_files& files, const char* name)
{
    char lock[4096];
    account_lock_path(files, name, lock, sizeof(lock));
    remove_pid_lock(lock);
}

int replace_locked_account_file(const account_files& files, const char* name, const char* text, size_t len,
                                const char* kind)
{
    char path[4096], lock[4096];
    account_file_path(files, name, path, sizeof(path));
    account_lock_path(files, name, lock, sizeof(lock));
    return replace_account_file(path, lock, text, len, kind);
}

void wait_for_unlock(const char* name)
{
    wait_for_account_unlock(USER_FILES, name);
}

// lock_userfile, or with let_go probe_userfile's take, which leaves the lock
// held only where a holder that ended left work behind; with raised,
// lock_userfile_raised's.
static int take_userfile_lock(const char* name, int let_go, std::optional<priv_section>* raised)
{
    if (invaliduser(name, 0) != 0)
        return 1;
    char lock[4096];
    account_lock_path(USER_FILES, name, lock, sizeof(lock));
    int rc = raised ? take_pid_lock_raised(lock, USER_FILES.what, name, *raised)
                    : (let_go ? probe_pid_lock : take_pid_lock)(lock, USER_FILES.what, name);
    if (rc != 0)
        return 1;
    // The first to take the lock of a holder that ended finishes what it
    // left half done. Outside the section: that may wait on other locks.
    long pid;
    dev_t dev;
    ino_t ino;
    if (took_from_ended(lock, &pid, &dev, &ino)) {
        if (raised)
            raised->reset();
        settle_credit_move(name, pid, dev, ino);
        if (raised)
            raised->emplace();
    }
    return 0;
}

int lock_userfile(const char* name)
{
    return take_userfile_lock(name, 0, nullptr);
}

int lock_userfile_raised(const char* name, std::optional<priv_section>& raised)
{
    return take_userfile_lock(name, 0, &raised);
}

int probe_userfile(const char* name)
{
    if (take_userfile_lock(name, 1, nullptr) != 0)
        return 1;
    unlock_userfile(name);
    return 0;
}

void unlock_userfile(const char* name)
{
    unlock_account_file(USER_FILES, name);
}

int lockload_userfile(const char* name)
{
    if (lock_userfile(name) != 0)
        return 1;
    return load_userfile(name);
}

int lockload_userfile_answered(int code, const char* name, int continued)
{
    if (lock_userfile(name) != 0) {
        stringreply(code, str::account_load_failed, continued, name);
        return 1;
    }
    if (load_userfile(name) != 0) {
        unlock_userfile(name);
        stringreply(code, str::account_load_failed, continued, name);
        return 1;
    }
    return 0;
}

// --- The writer ---

int replace_account_file(const char* path, const char* lock_path, const char* text, size_t len,
                         const char* kind)
{
    return replace_account_file_held(path, lock_path, text, len, kind, 1);
}

int replace_account_file_held(const char* path, const char* lock_path, const char* text, size_t len,
                              const char* kind, int release)
{
    char tmp[4096];
    qv_sprintf(tmp, sizeof(tmp), "%s.%u", path, static_cast<unsigned>(own_pid()));
    uid_t owner = 0;
    gid_t group = 0;
    mode_t mode = 0644;
    struct stat st;
    if (stat(path, &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            errorlog("Error: %s %s is not a regular file", kind, path);
            if (release)
                remove_pid_lock(lock_path);
            return 1;
        }
        owner = st.st_uid;
        group = st.st_gid;
        mode = st.st_mode & 07777;
        if ((mode & 0644) != 0644) {
            errorlog("Permissions on %s %s were %o instead of 644 or better", kind, path,
                     static_cast<unsigned>(mode));
            mode = 0644;
        }
    }

    int result = 1;
    priv_section root;
    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        errorlog("Unable to create %s %s", kind, tmp);
    } else {
        int bad = write_full(fd, text, len) < 0;
        // Owner and mode go with the new file before it takes the name, and
        // only where they differ: most rewrites keep both.
        struct stat made;
        int known = fstat(fd, &made) == 0;
        int owned = known && made.st_uid == owner && made.st_gid == group;
        int moded = known && (made.st_mode & 07777) == mode;
        int owner_failed = !owned && fchown(fd, owner, group) < 0;
        int mode_failed = !moded && fchmod(fd, mode) < 0;
        bad |= close(fd) < 0;
        if (bad) {
            if (unlink(tmp) < 0)
                errorlog("Unable to remove temp %s %s: %d", kind, tmp, errno);
            errorlog("Creation of %s for %s failed.", kind, path);
        } else if (rename(tmp, path) < 0) {
            errorlog("Couldn't update %s for %s, rename error is %d", kind, path, errno);
            (void) unlink(tmp);       // one left per failed attempt would pile up
        } else {
            result = 0;
            if (owner_failed)
                errorlog("Chown on %s %s failed", kind, path);
            if (mode_failed)
                errorlog("Chmod on %s %s failed", kind, path);
        }
    }
    if (release)
        (void) release_pid_lock(lock_path);
    return result;
}

// A transfer changes a few counters of a text that keeps its length. To
// replace the whole file (a new file, its data flushed because it takes an
// existing name, the old file removed) cost most of a small download's time
// on a journalling file system, and every other session of the account
// waited on the lock meanwhile. The bytes that changed are written over the
// file itself instead, under an exclusive flock that readers without the
// account lock try for (load_userfile), so none sees half of it; and only
// where they lie in one block of the file, which the disk writes whole, so
// that a power cut leaves the old text or the new. The file must still be
// the text loaded: a hand edit since then (which takes no lock) leaves the
// caller to replace the file whole, as before. So does a flock of anyone
// else on the file, a reader's or that of any account that can open it:
// it is never waited for. 0 with the lock released (unless release is 0),
// 1 with the file untouched and the lock still held.
static int rewrite_in_place(const char* lock_path, const std::string& was, const char* now, size_t len,
                            int release)
{
    // Only called for a text that differs from the one loaded.
    if (len != was.size())
        return 1;
    size_t first = 0;
    while (first < len && was[first] == now[first])
        ++first;
    size_t last = len;
    while (last > first && was[last - 1] == now[last - 1])
        --last;
    char path[4096];
    account_file_path(USER_FILES, last_loaded.name.c_str(), path, sizeof(path));

    priv_section root;
    unique_fd fd(open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    // What the whole replacement reports or mends (no plain file, a mode
    // below 0644) is left to it.
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0644) != 0644 ||
        static_cast<size_t>(st.st_size) != len || st.st_blksize <= 0)
        return 1;
    const size_t block = static_cast<size_t>(st.st_blksize);
    if (first / block != (last - 1) / block || flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
        return 1;
    std::string found(len, '\0');
    if (pread(fd.get(), found.data(), len, 0) != static_cast<ssize_t>(len) || found != was)
        return 1;
    // A short write puts the old bytes back: the whole replacement that
    // follows may find no room either, and must then leave the text loaded.
    const size_t changed = last - first;
    if (pwrite(fd.get(), now + first, changed, static_cast<off_t>(first)) != static_cast<ssize_t>(changed)) {
        (void) pwrite(fd.get(), was.data() + first, changed, static_cast<off_t>(first));
        return 1;
    }
    fd.reset();
    if (release)
        (void) release_pid_lock(lock_path);
    return 0;
}

// The section columns of one statistics keyword: "%s " per section, or the
// keyword alone without sections.
template <class F>
static void put_sections(FILE* out, const char* key, int sections, F each)
{
    fputs(key, out);
    if (sections > 0)
        fputc(' ', out);
    for (int s = 0; s < sections; ++s)
        each(s);
    fputc('\n', out);
}

static int write_user_record(userfile* record, int release)
{
    // uf carries flags only once the login has filled it; the anonymous
    // account's file is never written.
    if (has_type(uf.flags, FLAG_TYPE_ANONYMOUS)) {
        if (release)
            unlock_userfile(record->name);
        return 0;
    }
    char* text = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&text, &len);
    if (!out)
        fatal("malloc failed");
    const userfile& u = *record;
    fprintf(out, "USER %s\n", u.comment[0] ? u.comment : u.name);
    fprintf(out, "GENERAL %d,%lu %d %lu %lu\n", u.allotment_section,
            static_cast<unsigned long>(u.wkly_allotment), u.idle_time,
            static_cast<unsigned long>(u.max_dlspeed), static_cast<unsigned long>(u.max_ulspeed));
    fprintf(out, "LOGINS %d %d %d %d\n", u.num_logins[0], u.num_logins[1], u.max_sim_down, u.max_sim_up);
    fprintf(out, "TIMEFRAME %d %d\n", u.timeframe[0], u.timeframe[1]);
    fprintf(out, "FLAGS %.100s\n", u.flags);
    fprintf(out, "TAGLINE %.64s\n", u.tagline);
    fprintf(out, "DIR %.64s\n", u.startup_dir);
    fprintf(out, "ADDED %ld %s\n", static_cast<long>(u.added_time), u.added_by);
    fprintf(out, "EXPIRES %ld\n", static_cast<long>(u.expires));
    int sections = columns_of(u);
    put_sections(out, "CREDITS", sections,
                 [&](int s) { fprintf(out, "%lld ", static_cast<long long>(u.sections[s].credits)); });
    put_sections(out, "RATIO", sections, [&](int s) { fprintf(out, "%d ", u.sections[s].ratio); });
    for (const auto& x : xfer_lines) {
        put_sections(out, x.key, sections, [&](int s) {
            const xfer_stats& b = u.sections[s].*x.block;
            fprintf(out, "%u %llu %lu ", b.files, static_cast<unsigned long long>(b.amount),
                    static_cast<unsigned long>(b.seconds));
        });
    }
    put_sections(out, "NUKE", sections, [&](int s) {
        const section_stats& b = u.sections[s];
        fprintf(out, "%lu %u %llu ", static_cast<unsigned long>(b.nuke_last), b.nuke_count,
                static_cast<unsigned long long>(b.nuke_amount));
    });
    fprintf(out, "TIME %d %ld %d %ld\n", u.login_count, static_cast<long>(u.last_login), u.time_limit,
            static_cast<long>(u.time_on_today));
    for (int i = 0; i < MAX_GROUPS && u.groups[i][0]; ++i)
        fprintf(out, "GROUP %.15s %d\n", u.groups[i], u.group_gadmin[i]);
    for (int i = 0; i < MAX_GROUPS && u.private_groups[i][0]; ++i)
        fprintf(out, "PRIVATE %.100s\n", u.private_groups[i]);
    for (const user_ip* ip = u.ip_list; ip; ip = ip->next) {
        if (!storable_mask(ip->text, ip->kind, ip == u.ip_list)) {
            errorlog("Tried to add an invalid IP or DNS entry to the userfile for %s: %s", u.name, ip->text);
            continue;
        }
        fprintf(out, "%s %s\n", ip->kind == USER_IP_HOST ? "DNS" : "IP", ip->text);
    }
    if (fclose(out) != 0)
        fatal("malloc failed");

    // Against the text read under the lock, held since, which kept every
    // other writer off the file: a rewrite that changes nothing is left out,
    // and one that keeps the length writes only the bytes that changed.
    char lock[4096];
    account_lock_path(USER_FILES, record->name, lock, sizeof(lock));
    unsigned long hold = pid_lock_hold(lock);
    int result = 0;
    int since_load = hold != 0 && hold == last_loaded.hold && last_loaded.name == record->name;
    if (since_load && last_loaded.text.size() == len && memcmp(last_loaded.text.data(), text, len) == 0) {
        if (release)
            unlock_userfile(record->name);
    } else if (!since_load || rewrite_in_place(lock, last_loaded.text, text, len, release) != 0) {
        char path[4096];
        account_file_path(USER_FILES, record->name, path, sizeof(path));
        result = replace_account_file_held(path, lock, text, len, "userfile", release);
    }
    // The lock kept, a further write of the record compares with what the
    // file now holds.
    if (!release && since_load && result == 0)
        last_loaded.text.assign(text, len);
    free(text);
    if (uf.name[0] && strcmp(record->name, uf.name) == 0 && record != &uf)
        copy_user(&uf, record);
    return result;
}

int update_user(userfile* record)
{
    return write_user_record(record, 1);
}

int write_user(userfile* record)
{
    return write_user_record(record, 0);
}
