// Directory totals, SITE WIPE and custom commands.
#include "site/wipe.h"

#include "accounts/acl.h"
#include "accounts/creditmove.h"
#include "accounts/pwdb.h"
#include "accounts/state.h"
#include "accounts/userfile.h"
#include "base/config.h"
#include "base/ending.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/patterns.h"
#include "base/popen.h"
#include "base/privsec.h"
#include "base/reply.h"
#include "base/sitecall.h"
#include "base/state.h"
#include "base/strutil.h"
#include "base/unique_fd.h"
#include "files/dirlog.h"
#include "files/dirops.h"
#include "files/privpath.h"
#include "site/cookies.h"
#include "site/messages.h"
#include "site/state.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

int compare_owner_totals(const owner_total* a, const owner_total* b)
{
    if (a->bytes != b->bytes)
        return a->bytes > b->bytes ? -1 : 1;
    if (a->files != b->files)
        return a->files > b->files ? -1 : 1;
    return 1;
}

// 1 when an "ignore_type" pattern matches the name.
static int ignored_type(const char* name)
{
    config_entry* cursor = nullptr;
    while (config_entry* e = getaclentry("ignore_type", &cursor))
        for (int i = 0; i < 50 && e->args[i]; ++i)
            if (match(name, e->args[i]))
                return 1;
    return 0;
}

// Adds the file to its owner's row; a new owner takes the first free row.
// The bytes when the file was tallied, else 0.
static uint64_t tally(owner_total* rows, int nrows, const struct stat& st)
{
    char owner[64];
    const pw_entry* pw = get_pw_uid(static_cast<uint16_t>(st.st_uid));
    if (pw)
        qv_trunc_sprintf(owner, sizeof(owner), "%s", pw->pw_name);
    else
        qv_trunc_sprintf(owner, sizeof(owner), "%-8u", static_cast<unsigned>(st.st_uid));
    if (strlen(owner) >= sizeof(rows->user))
        my_assert_fail("strlen(owner) < sizeof(rows->user)", __FILE__, __LINE__, __func__);
    if (invaliduser(owner, 0) != 0)
        return 0;
    for (int i = 0; i < nrows; ++i) {
        owner_total& r = rows[i];
        if (r.user[0] && strcmp(r.user, owner) != 0)
            continue;
        if (!r.user[0]) {
            const char* group = getgroup(static_cast<uint32_t>(st.st_gid / 100 * 100));
            if (strlen(group) >= sizeof(r.group))
                my_assert_fail("strlen(group) < sizeof(r.group)", __FILE__, __LINE__, __func__);
            bounded_copy(r.user, owner, sizeof(r.user));
            bounded_copy(r.group, group, sizeof(r.group));
        }
        r.bytes += static_cast<uint64_t>(st.st_size);
        ++r.files;
        return static_cast<uint64_t>(st.st_size);
    }
    return 0;
}

int show_bytes(int code, int nrows)
{
    if (nrows <= 0)
        return 0;
    auto rows = static_cast<owner_total*>(calloc(static_cast<size_t>(nrows), sizeof(owner_total)));
    if (!rows)
        return 0;
    DIR* d = opendir(".");
    float dirsum = 0;
    int files = 0;
    uint64_t tallied = 0;
    if (d) {
        while (struct dirent* de = readdir(d)) {
            struct stat st;
            if (lstat(de->d_name, &st) != 0 || !S_ISREG(st.st_mode) || ignored_type(de->d_name))
                continue;
            ++files;
            dirsum += static_cast<float>(st.st_size);
            tallied += tally(rows, nrows, st);
        }
        closedir(d);
    }
    cookie_line* cursor = nullptr;
    if (!rows[0].user[0] || !getacookie("show_totals.body", &cursor)) {
        free(rows);
        return 0;
    }
    int used = 0;
    while (used < nrows && rows[used].user[0])
        ++used;
    std::stable_sort(rows, rows + used, [](const owner_total& a, const owner_total& b) {
        return compare_owner_totals(&a, &b) < 0;
    });

    snprintf(cc.field[8], sizeof(cc.field[8]), "%lu", static_cast<unsigned long>(tallied));
    snprintf(cc.field[4], sizeof(cc.field[4]), "%f", static_cast<double>(dirsum));
    commafmt(cc.field[0], sizeof(cc.field[0]), static_cast<uint64_t>(dirsum));
    snprintf(cc.field[1], sizeof(cc.field[1]), "%d", files);
    cc.count = 0;
    show_text(code, "show_totals.head");
    for (int i = 0; i < used; ++i) {
        const owner_total& r = rows[i];
        ++cc.count;
        snprintf(cc.field[2], sizeof(cc.field[2]), "%lu", static_cast<unsigned long>(r.bytes));
        bounded_copy(cc.field[3], r.user, sizeof(cc.field[3]));
        bounded_copy(cc.field[7], r.group, sizeof(cc.field[7]));
        commafmt(cc.field[5], sizeof(cc.field[5]), r.bytes);
        snprintf(cc.field[6], sizeof(cc.field[6]), "%d", r.files);
        cursor = nullptr;
        while (cookie_line* l = getacookie("show_totals.body", &cursor)) {
            char out[256];
            cookiefmt(code, l->text, out, sizeof(out), nullptr);
            lreply(code, "%s", out);
        }
    }
    show_text(code, "show_totals.foot");
    free(rows);
    return 0;
}

// A subtree that -r keeps: the delete right denies it or the user may not see it.
static int kept_subtree(const char* path)
{
    return !rights_check("delete", path, RIGHTS_PATH_AS_DIRECTORY) || !check_gpath(path);
}

// The next entry of the stream past "." and "..", or null at its end.
static struct dirent* next_entry(DIR* d)
{
    while (struct dirent* de = readdir(d))
        if (strcmp(de->d_name, ".") != 0 && strcmp(de->d_name, "..") != 0)
            return de;
    return nullptr;
}

// Removes the directory name of the directory dirfd and what it holds; path
// is its text, for the rights and visibility of what it holds. Every level
// is opened by descriptor without following a link, and every removal names
// its entry in the directory already open: an entry swapped for a link
// during the walk is removed as the link, never followed.
static int wipedir_at(int recursive, int dirfd, const char* name, const char* path)
{
    unique_fd owned(openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    DIR* d = adopt_as_dir(owned);
    if (!d)
        return 1;
    int fd = ::dirfd(d);
    while (struct dirent* de = next_entry(d)) {
        char entry[4096];
        qv_trunc_sprintf(entry, sizeof(entry), "%s/%s", path, de->d_name);
        struct stat st;
        int failed;
        if (fstatat(fd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            failed = 1;
        else if (!S_ISDIR(st.st_mode))
            failed = unlinkat(fd, de->d_name, 0) != 0;
        else if (!recursive)
            failed = unlinkat(fd, de->d_name, AT_REMOVEDIR) != 0;
        else if (kept_subtree(entry))
            continue;   // left in place; the removal of this directory then fails
        else
            failed = wipedir_at(1, fd, de->d_name, entry);
        if (failed) {
            closedir(d);
            return 1;
        }
    }
    closedir(d);
    return unlinkat(dirfd, name, AT_REMOVEDIR) != 0;
}

int wipedir(int recursive, const char* path)
{
    const char* name;
    unique_fd dirfd(open_parent_no_links(path, &name));
    if (dirfd.fd < 0)
        return 1;
    return wipedir_at(recursive, dirfd.fd, name, path);
}

// 1 when the folded path is the home as written.
static int same_as_home(const char* path)
{
    size_t n = strlen(home);
    while (n > 1 && home[n - 1] == '/')
        --n;
    return strlen(path) == n && strncmp(path, home, n) == 0;
}

// 1 when path is root or lies below it, by whole components.
static int inside(const char* path, const char* root)
{
    size_t n = strlen(root);
    if (n == 1 && root[0] == '/')
        return 1;
    return strncmp(path, root, n) == 0 && (path[n] == '\0' || path[n] == '/');
}

// The target with every link on its way resolved but a link at its end, so
// that it is compared with the root resolved the same way and removed where
// it really lies. 0, or 1 when its directory does not resolve.
static int resolve_target(const char* client_path, path_buf& out)
{
    path_buf path;
    if (!qv_real_path(client_path, path, 0))
        return 1;
    struct stat st;
    char resolved[PATH_MAX];
    // A directory (a final "." or ".." among them) resolves whole.
    if (lstat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
        if (!realpath(path, resolved))
            return 1;
        return out.assign(resolved) ? 0 : 1;
    }
    char* slash = strrchr(path.text, '/');
    if (!slash)
        return 1;
    *slash = '\0';
    if (!realpath(path[0] ? path.text : "/", resolved))
        return 1;
    return out.format("%s/%s", strcmp(resolved, "/") == 0 ? "" : resolved, slash + 1) ? 0 : 1;
}

// The removal itself: each removal runs in a privileged section of its own,
// and the directory database, which takes its own, is updated between them.
// The target is reached from its directory, opened without following links,
// and the tree below it by descriptor (see wipedir_at). 0 done, 1 failed
// (answered).
static int wipe_target(int code, const char* arg, const char* target, const struct stat& st, int recursive)
{
    const char* name;
    unique_fd parent;
    {
        priv_section root_ids;
        parent.reset(open_parent_no_links(target, &name));
    }
    int failed;
    if (!S_ISDIR(st.st_mode)) {
        // A file's removal is recorded as a DELE's is, so that the totals
        // of a WIPE killed after the unlink are booked by the next touch;
        // a deletion of the path an ended process left goes first.
        int recorded = 0;
        if (!S_ISLNK(st.st_mode)) {
            settle_credit_moves_left(CREDIT_MOVE_DELETE, target);
            recorded = begin_file_removal(target, &st, 0, nullptr) != -1;
        }
        {
            priv_section root_ids;
            failed = parent.fd < 0 || unlinkat(parent.fd, name, 0) != 0;
        }
        parent.reset();
        if (failed) {
            end_credit_move();
            stringreply(code, str::wipe_unlink_failed, 0, arg);
            return 1;
        }
        stringreply(code, str::wipe_file_done, 0, arg);
        if (recorded) {
            book_file_removal();
        } else if (!S_ISLNK(st.st_mode)) {
            char dir[4096];
            bounded_copy(dir, target, sizeof(dir));
            *strrchr(dir, '/') = '\0';
            dirlog_update(dir[0] ? dir : "/", static_cast<uint64_t>(st.st_size), DIRLOG_FILE_REMOVED);
        }
        return 0;
    }
    unique_fd owned;
    if (parent.fd >= 0) {
        priv_section root_ids;
        owned.reset(openat(parent.fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    DIR* d = adopt_as_dir(owned);
    if (!d) {
        stringreply(code, str::wipe_opendir_failed, 0);
        return 1;
    }
    int fd = ::dirfd(d);
    while (struct dirent* de = next_entry(d)) {
        char entry[4096];
        qv_trunc_sprintf(entry, sizeof(entry), "%s/%s", target, de->d_name);
        struct stat est;
        int is_dir = fstatat(fd, de->d_name, &est, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(est.st_mode);
        if (is_dir && !recursive) {
            closedir(d);
            stringreply(code, str::wipe_has_subdirs, 0);
            return 1;
        }
        if (is_dir && kept_subtree(entry))
            continue;
        {
            priv_section root_ids;
            failed = is_dir ? wipedir_at(1, fd, de->d_name, entry) : unlinkat(fd, de->d_name, 0) != 0;
        }
        if (failed) {
            // The entry's name lives in the directory stream: replied before it closes.
            if (is_dir)
                stringreply(code, str::wipe_subdir_failed, 0, de->d_name);
            else
                stringreply(code, str::wipe_unlink_failed, 0, de->d_name);
            closedir(d);
            return 1;
        }
        if (is_dir)
            dirlog_edit(entry, nullptr, DIRLOG_STATUS_DELETED);
    }
    closedir(d);
    int err = 0;
    {
        priv_section root_ids;
        if (unlinkat(parent.fd, name, AT_REMOVEDIR) != 0)
            err = errno;
    }
    parent.reset();
    if (err) {
        stringreply(code, str::wipe_rmdir_failed, 0, arg, err);
        return 1;
    }
    dirlog_edit(target, nullptr, DIRLOG_STATUS_DELETED);
    stringreply(code, str::wipe_dir_done, 0);
    return 0;
}

int sitewipe(const site_call& call)
{
    int code = call.code;
    char* arg = call.arg;
    int recursive = 0;
    if (strncasecmp(arg, "-r ", 3) == 0) {
        recursive = 1;
        arg += 3;
        while (*arg == ' ')
            ++arg;
        if (!*arg) {
            stringreply(code, str::wipe_bad_target, 0, "");
            return 1;
        }
    }
    // The root is resolved by the kernel, whatever form a link that leads to
    // it has; the argument naming the root as written (the home itself) is
    // refused before its last link is left unresolved like any other target's.
    char root_resolved[PATH_MAX];
    path_buf target, logical;
    if (!qv_real_path(arg, logical, 0)) {
        stringreply(code, str::wipe_bad_target, 0, arg);
        return 1;
    }
    if (same_as_home(logical)) {
        stringreply(code, str::wipe_root_refused, 0);
        return 1;
    }
    if (!realpath(home, root_resolved) || resolve_target(arg, target) != 0) {
        stringreply(code, str::wipe_bad_target, 0, arg);
        return 1;
    }
    if (strcmp(root_resolved, target) == 0) {
        stringreply(code, str::wipe_root_refused, 0);
        return 1;
    }
    struct stat st;
    if (!inside(target, root_resolved) || lstat(target, &st) != 0 ||
        !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) {
        stringreply(code, str::wipe_bad_target, 0, arg);
        return 1;
    }
    if (!rights_check("delete", target, S_ISDIR(st.st_mode) ? RIGHTS_PATH_AS_DIRECTORY : RIGHTS_PATH_AS_GIVEN)) {
        stringreply(code, str::wipe_not_allowed, 0);
        return 1;
    }
    char parent[4096];
    bounded_copy(parent, target, sizeof(parent));
    char* slash = strrchr(parent, '/');
    if (!slash) {
        stringreply(code, str::wipe_no_parent, 0);
        return 1;
    }
    *slash = '\0';
    struct stat pst;
    if (stat(parent[0] ? parent : "/", &pst) != 0 || !(pst.st_mode & 0200)) {
        stringreply(code, str::wipe_parent_not_writable, 0);
        return 1;
    }

    if (wipe_target(code, arg, target, st, recursive) != 0)
        return 1;
    if (logging) {
        path_buf linked;
        if (!qv_real_path(arg, linked, 1))
            (void) linked.assign(target);     // the same size
        log_wtmp("WIPE%s: \"%s\" \"%.23s\" \"%s\" \"%s\"", recursive ? "-r" : "", linked.text, uf.name, uf.groups[0],
                 uf.tagline);
    }
    return 0;
}

int custom_cmd(int code, char* arg, config_entry* entry)
{
    if (!entry->args[2])
        return 1;
    for (char* p = entry->args[0]; *p; ++p)
        *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    char keyword[64];
    qv_trunc_sprintf(keyword, sizeof(keyword), "custom-%s", entry->args[0]);
    // The access check answers a denial with its own final reply.
    if (!has_access(keyword, 0, 0, nullptr))
        return 1;
    if (strcasecmp(entry->args[1], "TEXT") == 0) {
        show_message(code, entry->args[2]);
        stringreply(code, str::done, 0);
        return 0;
    }
    if (strcasecmp(entry->args[1], "EXEC") != 0)
        return 1;

    char text[4096];
    bounded_copy(text, arg ? arg : "", sizeof(text));
    trim_inplace(text);
    // The user's words follow a fixed "--", so none of them can be taken for
    // an option of the operator's program.
    FILE* f = qorvex_tokenize_popen(entry->args[2], 3, entry->args[3] ? entry->args[3] : "", "--", text);
    if (!f) {
        int err = errno;
        reply(550, "%s: %s.", entry->args[0], strerror(err));
        return 1;
    }
    long max_lines = get_from_acl_numeric("max_sitecmd_lines", 9999);
    long lines = 0;
    char line[8192];
    while (fgets(line, sizeof(line), f)) {
        size_t len = strlen(line);
        if (len > 0 && line[len - 1] == '\n')
            line[len - 1] = '\0';
        lreply(code, "%s", line);
        reply_flush();   // the program's pace, not our buffer's, sets when lines show
        if (++lines >= max_lines) {
            stringreply(code, str::output_line_limit, 1);
            break;
        }
    }
    int status = ftpd_pclose(f);
    int result = 0;
    if (status == 0) {
        stringreply(code, str::done, 0);
    } else {
        stringreply(lines == 0 ? 530 : code, str::command_failed, 0);
        result = 1;
    }
    // The program may have changed the user's own file.
    load_userfile(uf.name);
    return result;
}
