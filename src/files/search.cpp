// Directory database rebuild and searches.
#include "files/search.h"

#include "accounts/pwdb.h"
#include "accounts/rights.h"
#include "accounts/state.h"
#include "base/ending.h"
#include "base/fileio.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/patterns.h"
#include "base/privsec.h"
#include "base/reply.h"
#include "base/sitecall.h"
#include "base/state.h"
#include "base/strutil.h"
#include "base/timeutil.h"
#include "base/unique_fd.h"
#include "core/online.h"
#include "files/cwd.h"
#include "files/dirlog.h"
#include "files/privpath.h"
#include "files/state.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

// --- Reading the database a chunk at a time ---

static void dirlog_path(char* out, size_t size)
{
    qv_sprintf(out, size, "%s/logs/dirlog", datapath);
}

// Records per read: the searches walk the whole file, so one read call per
// record would cost more than the work on it.
constexpr size_t DIRLOG_CHUNK = 256;

// A walk over the whole records of the file, forwards or from the end; the
// file is closed with the walk. The chunk is static: one walk at a time.
struct dirlog_walk {
    unique_fd fd;
    int backwards;
    off_t next;                      // forwards: the next record; backwards: one past it
    off_t end;                       // records in the file
    size_t have;                     // records in the chunk
    size_t at;                       // the next one to hand out
};
static dirlog_record walk_chunk[DIRLOG_CHUNK];

// Opens the database for a walk. 0, or -1 with errno.
static int dirlog_walk_open(dirlog_walk* w, int backwards)
{
    char path[4096];
    dirlog_path(path, sizeof(path));
    w->fd.reset(::open(path, O_RDONLY | O_CLOEXEC));
    if (!w->fd)
        return -1;
    struct stat st;
    if (fstat(w->fd.get(), &st) != 0) {
        w->fd.reset();   // errno kept
        return -1;
    }
    w->backwards = backwards;
    w->end = st.st_size / static_cast<off_t>(sizeof(dirlog_record));
    w->next = backwards ? w->end : 0;
    w->have = w->at = 0;
    return 0;
}

// The next record of the walk, or null at its end (or a read error).
static const dirlog_record* dirlog_walk_next(dirlog_walk* w)
{
    if (w->at == w->have) {
        off_t first, count;
        if (w->backwards) {
            count = w->next > static_cast<off_t>(DIRLOG_CHUNK) ? static_cast<off_t>(DIRLOG_CHUNK) : w->next;
            first = w->next - count;
        } else {
            first = w->next;
            count = w->end - first > static_cast<off_t>(DIRLOG_CHUNK) ? static_cast<off_t>(DIRLOG_CHUNK)
                                                                       : w->end - first;
        }
        if (count <= 0)
            return nullptr;
        size_t len = static_cast<size_t>(count) * sizeof(dirlog_record);
        if (read_record_at(w->fd.get(), walk_chunk, len, first * static_cast<off_t>(sizeof(dirlog_record))) != 1)
            return nullptr;
        w->next = w->backwards ? first : first + count;
        w->have = static_cast<size_t>(count);
        w->at = 0;
    }
    size_t i = w->at++;
    return &walk_chunk[w->backwards ? w->have - 1 - i : i];
}

// 1 when the record's path lies at or below the directory, compared by
// whole components (case ignored with nocase).
static int path_below(const char* path, const char* dir, int nocase)
{
    size_t n = strlen(dir);
    while (n > 1 && dir[n - 1] == '/')
        --n;
    if ((nocase ? strncasecmp(path, dir, n) : strncmp(path, dir, n)) != 0)
        return 0;
    return (n == 1 && dir[0] == '/') || path[n] == '/' || path[n] == '\0';
}

// The records the listings show: not nuked or deleted, and visible.
static int listable(const dirlog_record* r)
{
    return r->status != DIRLOG_STATUS_NUKED && r->status != DIRLOG_STATUS_DELETED && check_gpath(r->dirname);
}

int sitecmd_update(const site_call& call)
{
    if (strncmp(call.arg, "-v ", 3) == 0)
        update(call.arg + 3, 0);
    else
        update(call.arg, 1);
    return 0;
}

// --- Numbered shortcuts ---

int cwdx(const char*, const char* number)
{
    char target[DIRLOG_NAME_SIZE] = "";
    {
        dirlog_walk w;
        if (dirlog_walk_open(&w, 1) != 0) {
            stringreply(550, str::dirlog_unavailable, 0);
            errorlog("Error opening dirlog database for user %s.", uf.name);
            numchk = 0;
            return 1;
        }
        int left = atoi(number);
        while (const dirlog_record* r = dirlog_walk_next(&w)) {
            if (!listable(r) || !check_home(r->dirname))
                continue;
            if (--left == 0) {
                bounded_copy(target, r->dirname, sizeof(target));
                break;
            }
        }
    }
    if (!target[0]) {
        stringreply(550, str::no_directory_numbered, 0);
        numchk = 0;
        return 1;
    }
    char path[DIRLOG_NAME_SIZE + 1];
    qv_sprintf(path, sizeof(path), "%s", strip_homedir(target));
    int r = change_dir(path);
    if (r != 0)
        numchk = 0;   // only the success reply reads and clears it
    return r;
}

// --- SITE SEARCH ---

// 1 when every blank-separated word of text occurs in the path, case ignored.
static int holds_all_words(const char* path, const char* text)
{
    char word[256];
    const char* p = text;
    for (;;) {
        while (*p == ' ')
            ++p;
        if (!*p)
            return 1;
        size_t n = strcspn(p, " ");
        if (n >= sizeof(word))
            return 0;   // no path of a record holds so long a word
        memcpy(word, p, n);
        word[n] = '\0';
        if (!strcasestr(path, word))
            return 0;
        p += n;
    }
}

int slocate(const site_call& call)
{
    int code = call.code;
    const char* text = call.arg ? call.arg : "";
    dirlog_walk w;
    if (dirlog_walk_open(&w, 0) != 0) {
        stringreply(550, str::dirlog_unavailable, 0);
        errorlog("Error opening dirlog database for user %s.", uf.name);
        return 1;
    }
    stringreply(code, str::search_head, 1, text);
    int shown = 0;
    while (const dirlog_record* r = dirlog_walk_next(&w)) {
        if (!check_gpath(r->dirname) || !check_home(r->dirname) || !holds_all_words(r->dirname, text))
            continue;
        char age[32];
        bounded_copy(age, hms_format(r->time), sizeof(age));
        trim_inplace(age);
        char info[128];
        if (r->status == DIRLOG_STATUS_NUKED)
            qv_strcpy(info, "!f*NUKED*", sizeof(info));
        else if (r->files != 0)
            qv_sprintf(info, sizeof(info), "!C(!E%dF!C/!E%.1fM!C/!E%s!C)", r->files,
                       static_cast<double>(r->bytes) / 1024000, age);
        else
            qv_strcpy(info, "!b=Empty=", sizeof(info));
        stringreply(code, str::search_row, 1, strip_homedir(r->dirname), info);
        ++shown;
    }
    stringreply(code, str::search_end, 0, shown, shown < 2 ? "y" : "ies");
    return 0;
}

// --- SITE NEW ---

void show_newx(int code, const char* path, const char* count, new_row_fn send_row)
{
    char under[4096];
    if (!path) {
        pw_entry* pw = pw_locate(uf.name);
        qv_strcpy(under, pw && pw->pw_dir ? pw->pw_dir : home, sizeof(under));
    } else if (strcmp(path, ".") == 0) {
        qv_sprintf(under, sizeof(under), "%s/", currentdir);
    } else {
        qv_strcpy(under, path, sizeof(under));
    }
    int wanted = atoi(count);
    if (wanted < 1)
        wanted = 10;

    dirlog_walk w;
    if (dirlog_walk_open(&w, 1) != 0)
        return;
    int row = 1;
    while (row <= wanted) {
        const dirlog_record* r = dirlog_walk_next(&w);
        if (!r)
            break;
        if (!listable(r) || !path_below(r->dirname, under, 1))
            continue;
        char fields[5][255];
        qv_strcpy(fields[0], r->dirname, sizeof(fields[0]));
        const char* slash = strrchr(r->dirname, '/');
        qv_strcpy(fields[1], slash ? slash + 1 : r->dirname, sizeof(fields[1]));
        if (r->files == 0) {
            qv_strcpy(fields[2], "   =Empty= ", sizeof(fields[2]));
        } else {
            char size[32];
            if (r->bytes <= 1073741824ULL)
                qv_sprintf(size, sizeof(size), "%3.1fM", static_cast<double>(r->bytes) / 1048576);
            else
                qv_sprintf(size, sizeof(size), "%3.3fG", static_cast<double>(r->bytes) / 1073741824);
            trim_inplace(size);
            qv_sprintf(fields[2], sizeof(fields[2]), "%3dF%7.7s", r->files, size);
        }
        if (pw_entry* pw = get_pw_uid(r->uploader))
            bounded_copy(fields[3], pw->pw_name, sizeof(fields[3]));
        else
            qv_sprintf(fields[3], sizeof(fields[3]), "%-8u", static_cast<unsigned>(r->uploader));
        bounded_copy(fields[4], hms_format(r->time), sizeof(fields[4]));
        const char* const row_fields[5] = {fields[0], fields[1], fields[2], fields[3], fields[4]};
        send_row(code, row, row_fields);
        ++row;
    }
}

// --- SITE UPDATE ---

// The records of the database in time order, oldest first, while one
// SITE UPDATE runs.
struct dirlog_node {
    dirlog_record* data;
    dirlog_node* prev;
    dirlog_node* next;
};
static dirlog_node* update_head;
static dirlog_node* update_tail;

static void storelog(dirlog_record* r, dirlog_node* node)
{
    node->data = r;
    dirlog_node* at = update_head;
    while (at && at->data->time < r->time)
        at = at->next;
    node->next = at;
    node->prev = at ? at->prev : update_tail;
    if (node->prev)
        node->prev->next = node;
    else
        update_head = node;
    if (at)
        at->prev = node;
    else
        update_tail = node;
}

// Takes a copy of the record into the list. 0, or 1 when memory ran out.
static int store_copy(const dirlog_record* r)
{
    auto* copy = static_cast<dirlog_record*>(malloc(sizeof(dirlog_record)));
    auto* node = static_cast<dirlog_node*>(malloc(sizeof(dirlog_node)));
    if (!copy || !node) {
        free(copy);
        free(node);
        return 1;
    }
    *copy = *r;
    storelog(copy, node);
    return 0;
}

static int read_dirlog()
{
    dirlog_walk w;
    if (dirlog_walk_open(&w, 0) != 0)
        return errno == ENOENT ? 0 : 1;
    int failed = 0;
    off_t seen = 0;
    while (const dirlog_record* r = dirlog_walk_next(&w)) {
        ++seen;
        if (store_copy(r) != 0) {
            failed = 1;
            break;
        }
    }
    if (!failed && seen != w.end)
        failed = 1;   // a read error ended the walk early
    return failed;
}

static int update_log(const dirlog_record* r)
{
    for (dirlog_node* n = update_head; n; n = n->next) {
        if (strcmp(n->data->dirname, r->dirname) == 0) {
            dirlog_record* d = n->data;
            d->status = r->status;
            d->time = r->time;
            d->uploader = r->uploader;
            d->group = r->group;
            d->files = r->files;
            d->bytes = r->bytes;
            memcpy(d->dirname, r->dirname, sizeof(d->dirname));
            return 0;
        }
    }
    return store_copy(r);
}

static void free_dirlog()
{
    for (dirlog_node* n = update_head; n;) {
        if (!n->data)
            my_assert_fail("log->data", "update", __LINE__, "free_dirlog");
        dirlog_node* next = n->next;
        free(n->data);
        free(n);
        n = next;
    }
    update_head = update_tail = nullptr;
}

// Levels of subdirectories get_dir_size goes down; deeper ones count nothing.
constexpr int DIR_SIZE_DEPTH = 64;

// Each level is opened through the one above it, so an entry swapped for a
// link during the walk is never followed, wherever on the way it lies. The
// stream is closed here: one descriptor a level.
static void dir_size_below(DIR* d, int depth, uint32_t* files, uint64_t* bytes)
{
    int fd = ::dirfd(d);
    while (struct dirent* de = readdir(d)) {
        if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0 || strcmp(de->d_name, ".message") == 0)
            continue;
        // Links are counted as what they are, never followed: a link to a
        // large tree elsewhere adds nothing.
        struct stat st;
        if (fstatat(fd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISREG(st.st_mode)) {
                ++*files;
                *bytes += static_cast<uint64_t>(st.st_size);
            } else if (S_ISDIR(st.st_mode) && depth < DIR_SIZE_DEPTH) {
                unique_fd sub(openat(fd, de->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (DIR* below = adopt_as_dir(sub))
                    dir_size_below(below, depth + 1, files, bytes);
            }
        }
    }
    closedir(d);
}

void get_dir_size(int dirfd, const char* name, uint16_t* files, uint64_t* bytes)
{
    uint32_t count = 0;
    uint64_t total = 0;
    unique_fd fd(openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (DIR* d = adopt_as_dir(fd))
        dir_size_below(d, 0, &count, &total);
    *files = static_cast<uint16_t>(count);
    *bytes = total;
}

static int write_dirlog()
{
    char path[4096];
    dirlog_path(path, sizeof(path));
    struct stat st;
    int existed = stat(path, &st) == 0;
    mode_t mode = existed ? st.st_mode & 07777 : 0644;
    char tmp[4096 + 8];
    qv_sprintf(tmp, sizeof(tmp), "%s.lock", path);
    unique_fd fd(::open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd.fd < 0)
        return 1;
    for (dirlog_node* n = update_head; n; n = n->next) {
        if (write_full(fd.fd, n->data, sizeof(dirlog_record)) != 0) {
            fd.reset();
            (void) chmod(tmp, mode);   // best effort: the file is removed next
            (void) unlink(tmp);        // best effort: the failure is reported
            return 1;
        }
    }
    fd.reset();
    (void) chmod(tmp, mode);   // best effort: the mode is the old file's or the default
    if (!existed) {
        (void) unlink(tmp);    // best effort: the failure is reported
        return 1;
    }
    if (rename(tmp, path) != 0) {
        (void) unlink(tmp);    // best effort: the failure is reported
        return 1;
    }
    return 0;
}

// The records the scan of one SITE UPDATE found, kept until they are merged.
static dirlog_record* scanned;
static size_t scanned_count;
static size_t scanned_room;

// 0, or 1 when memory ran out.
static int keep_scanned(const dirlog_record* r)
{
    if (scanned_count == scanned_room) {
        size_t room = scanned_room ? 2 * scanned_room : 64;
        auto* grown = static_cast<dirlog_record*>(realloc(scanned, room * sizeof(dirlog_record)));
        if (!grown)
            return 1;
        scanned = grown;
        scanned_room = room;
    }
    scanned[scanned_count++] = *r;
    return 0;
}

static void free_scanned()
{
    free(scanned);
    scanned = nullptr;
    scanned_count = scanned_room = 0;
}

// The subdirectories of the current directory, as records, with a line for
// each name. 0, or 1 on failure.
static int scan_current_dir(const char* pattern, int quiet)
{
    char dir[4096];
    if (!getcwd(dir, sizeof(dir)) || dir[0] != '/')
        return 1;
    // The directory the user is in, not what its path may lead to by now;
    // what it holds is reached through it.
    unique_fd cwd(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    int cwdfd = cwd.fd;
    DIR* d = adopt_as_dir(cwd);
    if (!d)
        return 1;
    while (struct dirent* de = readdir(d)) {
        if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0)
            continue;
        if (pattern[0] == '\0' || match_path_pattern(pattern, de->d_name, 0)) {
            char path[4096 * 2];
            snprintf(path, sizeof(path), "%s/%s", strcmp(dir, "/") == 0 ? "" : dir, de->d_name);
            struct stat st;
            if (fstatat(cwdfd, de->d_name, &st, 0) != 0)
                continue;
            if (S_ISDIR(st.st_mode)) {
                if ((st.st_mode & 0700) != 0700) {
                    stringreply(200, str::update_skipped_no_access, 1, de->d_name);
                    continue;
                }
                if (strlen(path) > DIRLOG_NAME_MAX) {
                    // A cut path would name another directory.
                    stringreply(200, str::update_path_too_long, 1, de->d_name);
                    continue;
                }
                dirlog_record r{};
                r.status = DIRLOG_STATUS_NEW;
                r.time = static_cast<int32_t>(st.st_mtime);
                r.uploader = static_cast<uint16_t>(st.st_uid);
                r.group = static_cast<uint16_t>(st.st_gid);
                bounded_copy(r.dirname, path, sizeof(r.dirname));
                get_dir_size(cwdfd, de->d_name, &r.files, &r.bytes);
                if (keep_scanned(&r) != 0) {
                    closedir(d);
                    return 1;
                }
                stringreply(200, str::update_stored, 1, de->d_name);
                continue;
            }
        }
        if (quiet == 0)
            stringreply(200, str::update_skipped_not_directory, 1, de->d_name);
    }
    closedir(d);
    return 0;
}

// Reads the database, merges the scanned records and writes it back; the
// caller holds the site lock. 0, or 1 on failure.
static int merge_scanned()
{
    if (read_dirlog() != 0)
        return 1;
    for (size_t i = 0; i < scanned_count; ++i)
        if (update_log(&scanned[i]) != 0)
            return 1;
    return write_dirlog();
}

void update(const char* pattern, int quiet)
{
    int failed;
    {
        priv_section root;
        failed = scan_current_dir(pattern, quiet);
        // The read, merge and rename under the site lock, so a record that
        // another connection adds meanwhile is not lost; the client's lines
        // all went out before, so a slow reader cannot hold the lock.
        if (!failed) {
            site_lock held;
            failed = merge_scanned();
            free_dirlog();
        }
        free_scanned();
    }
    if (failed)
        stringreply(200, str::update_failed, 0);
    else
        stringreply(200, str::done, 0);
}
