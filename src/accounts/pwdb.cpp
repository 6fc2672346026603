// The passwd-style and group-style databases: one list per file holding every
// line as read, writers serialised by a pid lock file, and a rewrite that
// keeps the previous file as "%s-" and moves "%s+" over the file.
#include "accounts/pwdb.h"

#include "accounts/lockfile.h"
#include "accounts/state.h"
#include "base/fileio.h"
#include "base/log.h"
#include "base/privsec.h"
#include "base/state.h"
#include "base/strutil.h"
#include "base/unique_fd.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// Room for either path with any suffix of ours ("%s.%d", "%s.lock", "%s-").
constexpr size_t DB_PATH_SIZE = sizeof(pwd_path) + 32;
static_assert(sizeof(pwd_path) == sizeof(grp_path));

constexpr size_t GR_LINE_SIZE = 32768;
// fputsx breaks a long group line so that every physical line fits a reader
// with an 8192-byte buffer, backslash and newline included.
constexpr size_t GR_FIRST_CHUNK = 8189;
constexpr size_t GR_NEXT_CHUNK = 8188;

// ---------------------------------------------------------------------------
// Number fields

// A decimal id that must fit max; a value that does not is refused rather
// than cut, since a cut 65536 would be 0, root. 0 must stand alone in the
// field, so that text without digits never reads as root; other values may
// be followed by text, which is ignored.
static int parse_id(const char* field, unsigned long long max, unsigned long long* out)
{
    if (field[0] == '\0')
        return 0;
    errno = 0;
    char* end;
    unsigned long long v = strtoull(field, &end, 10);
    if (errno == ERANGE || v > max || end == field)
        return 0;
    // strtoull takes a sign and wraps a negative value.
    for (const char* p = field; p < end; ++p)
        if (*p == '-')
            return 0;
    if (v == 0) {
        for (const char* p = field; *p; ++p)
            if (!isdigit(static_cast<unsigned char>(*p)))
                return 0;
    }
    *out = v;
    return 1;
}

// ---------------------------------------------------------------------------
// Line parsers and writers

// Splits buf at ":" into n fields; a further ":" ends the last one. 0 when
// there are fewer.
static int split_fields(char* buf, char** fields, int n)
{
    char* p = buf;
    for (int i = 0; i < n; ++i) {
        fields[i] = p;
        char* colon = strchr(p, ':');
        if (!colon)
            return i == n - 1;
        *colon = '\0';
        p = colon + 1;
    }
    return 1;
}

pw_entry* qv_sgetpwent(const char* line)
{
    static char buf[PW_LINE_SIZE];
    static pw_entry entry;
    bounded_copy(buf, line, sizeof(buf));

    char* f[7];
    if (!split_fields(buf, f, 7))
        return nullptr;
    unsigned long long uid, gid;
    if (!parse_id(f[2], UINT16_MAX, &uid) || !parse_id(f[3], UINT16_MAX, &gid))
        return nullptr;
    size_t dirlen = strlen(f[5]);
    if (dirlen > 1 && f[5][dirlen - 1] == '/')
        f[5][dirlen - 1] = '\0';
    entry = pw_entry{f[0], f[1], static_cast<uint16_t>(uid), static_cast<uint16_t>(gid), f[4], f[5], f[6]};
    return &entry;
}

// One line of at most size - 1 characters without its newline; null at the end.
static char* read_line(char* buf, size_t size, FILE* f)
{
    if (!fgets(buf, static_cast<int>(size), f))
        return nullptr;
    buf[strcspn(buf, "\n")] = '\0';
    return buf;
}

pw_entry* qv_fgetpwent(FILE* f)
{
    static char line[PW_LINE_SIZE];
    return read_line(line, sizeof(line), f) ? qv_sgetpwent(line) : nullptr;
}

int qv_putpwent(const pw_entry* e, FILE* f)
{
    if (fprintf(f, "%s:%s", e->pw_name, e->pw_passwd) < 0 ||
        fprintf(f, ":%d:%d:%s", e->pw_uid, e->pw_gid, e->pw_gecos) < 0 ||
        fprintf(f, ":%s:%s\n", e->pw_dir, e->pw_shell) < 0)
        return 1;
    return 0;
}

gr_entry* qv_sgetgrent(const char* line)
{
    static char buf[GR_LINE_SIZE];
    static gr_entry entry;
    bounded_copy(buf, line, sizeof(buf));
    char* nl = strrchr(buf, '\n');
    if (nl)
        *nl = '\0';

    char* f[4];
    if (!split_fields(buf, f, 4))
        return nullptr;
    // The gid may carry text after its digits, and text without digits
    // reads as 0, as written by hand; only a value that does not fit is refused.
    if (f[2][0] == '\0')
        return nullptr;
    errno = 0;
    unsigned long long gid = strtoull(f[2], nullptr, 10);
    if (errno == ERANGE || gid > UINT32_MAX)
        return nullptr;
    entry = gr_entry{f[0], f[1], static_cast<uint32_t>(gid), static_cast<int32_t>(strtol(f[3], nullptr, 10))};
    return &entry;
}

// Reads one logical line into buf: a backslash right before the line end
// joins the next physical line, both removed. Null at the end of the file.
static char* fgetsx(char* buf, int size, FILE* f)
{
    char* p = buf;
    int left = size;
    while (left > 1 && fgets(p, left, f)) {
        size_t n = strlen(p);
        if (n >= 2 && p[n - 1] == '\n' && p[n - 2] == '\\') {
            p += n - 2;
            left -= static_cast<int>(n - 2);
            *p = '\0';
            continue;
        }
        return buf;
    }
    return p != buf ? buf : nullptr;
}

// Writes text, breaking it with a backslash and a newline after the first
// GR_FIRST_CHUNK characters and after every GR_NEXT_CHUNK more. 0, or -1.
static int fputsx(const char* text, FILE* f)
{
    size_t len = strlen(text);
    size_t chunk = GR_FIRST_CHUNK;
    while (len > chunk) {
        if (fwrite(text, 1, chunk, f) != chunk || fputs("\\\n", f) < 0)
            return -1;
        text += chunk;
        len -= chunk;
        chunk = GR_NEXT_CHUNK;
    }
    return fwrite(text, 1, len, f) == len ? 0 : -1;
}

gr_entry* qv_fgetgrent(FILE* f)
{
    static char line[GR_LINE_SIZE];
    return fgetsx(line, sizeof(line), f) ? qv_sgetgrent(line) : nullptr;
}

int qv_putgrent(const gr_entry* e, FILE* f)
{
    static char line[GR_LINE_SIZE + 64];
    // A line cut short would lose its numbers; refuse instead.
    if (strlen(e->gr_name) + strlen(e->gr_passwd) + 32 > sizeof(line))
        return -1;
    // %u: a gid above INT_MAX written as %d would read back negative.
    if (e->gr_extra != 0)
        (void) snprintf(line, sizeof(line), "%s:%s:%u:%d", e->gr_name, e->gr_passwd, e->gr_gid, e->gr_extra);
    else
        (void) snprintf(line, sizeof(line), "%s:%s:%u:", e->gr_name, e->gr_passwd, e->gr_gid);
    if (fputsx(line, f) != 0 || fputc('\n', f) == EOF)
        return -1;
    return 0;
}

// ---------------------------------------------------------------------------
// The passwd stream, apart from the list

// Opened by qv_setpwent (or the first qv_getpwent), closed by qv_endpwent.
static FILE* pwent_stream;

int qv_setpwent()
{
    if (pwent_stream) {
        rewind(pwent_stream);
        return 0;
    }
    pwent_stream = fopen(pwd_path, "r");
    return pwent_stream ? 0 : -1;
}

pw_entry* qv_getpwent()
{
    if (!pwent_stream && qv_setpwent() != 0)
        return nullptr;
    // A line that does not parse is passed over, not taken for the end.
    while (!feof(pwent_stream) && !ferror(pwent_stream)) {
        if (pw_entry* e = qv_fgetpwent(pwent_stream))
            return e;
    }
    return nullptr;
}

pw_entry* qv_getpwnam(const char* name)
{
    if (qv_setpwent() != 0)
        return nullptr;
    while (pw_entry* e = qv_getpwent())
        if (strcmp(e->pw_name, name) == 0)
            return e;
    return nullptr;
}

pw_entry* qv_getpwuid(uint16_t uid)
{
    if (qv_setpwent() != 0)
        return nullptr;
    while (pw_entry* e = qv_getpwent())
        if (e->pw_uid == uid)
            return e;
    return nullptr;
}

int qv_endpwent()
{
    if (!pwent_stream)
        return 0;
    int rc = fclose(pwent_stream);
    pwent_stream = nullptr;
    return rc == 0 ? 0 : -1;
}

// ---------------------------------------------------------------------------
// Entry copies

pw_entry* pw_dup(const pw_entry* e)
{
    auto* c = static_cast<pw_entry*>(calloc(1, sizeof(pw_entry)));
    if (!c)
        return nullptr;
    c->pw_uid = e->pw_uid;
    c->pw_gid = e->pw_gid;
    c->pw_name = strdup(e->pw_name);
    c->pw_passwd = strdup(e->pw_passwd);
    c->pw_gecos = strdup(e->pw_gecos);
    c->pw_dir = strdup(e->pw_dir);
    c->pw_shell = strdup(e->pw_shell);
    if (!c->pw_name || !c->pw_passwd || !c->pw_gecos || !c->pw_dir || !c->pw_shell) {
        pw_free(c);
        return nullptr;
    }
    return c;
}

void pw_free(pw_entry* e)
{
    if (!e)
        return;
    free(e->pw_name);
    free(e->pw_passwd);
    free(e->pw_gecos);
    free(e->pw_dir);
    free(e->pw_shell);
    free(e);
}

gr_entry* copy_group_entry(const gr_entry* e)
{
    auto* c = static_cast<gr_entry*>(calloc(1, sizeof(gr_entry)));
    if (!c)
        return nullptr;
    c->gr_gid = e->gr_gid;
    c->gr_extra = e->gr_extra;
    c->gr_name = strdup(e->gr_name);
    c->gr_passwd = strdup(e->gr_passwd);
    if (!c->gr_name || !c->gr_passwd) {
        gr_free(c);
        return nullptr;
    }
    return c;
}

void gr_free(gr_entry* e)
{
    if (!e)
        return;
    free(e->gr_name);
    free(e->gr_passwd);
    free(e);
}

// ---------------------------------------------------------------------------
// The lock (lockfile.h)

struct db_lock {
    int held;
    pid_t pid;                       // the process that took it; a child inherits held
};

static int take_lock(const char* path, db_lock* lk)
{
    lk->pid = getpid();
    if (!take_database_lock(path))
        return 0;
    lk->held = 1;
    return 1;
}

// Forgets the lock and removes its file. 1 when removed.
static int drop_lock(const char* path, db_lock* lk)
{
    if (!lk->held || lk->pid != getpid())
        return 0;
    lk->held = 0;
    return release_database_lock(path);
}

// ---------------------------------------------------------------------------
// Opening and rewriting

// The files belong to root. A caller already at effective id 0 (a writer,
// which holds a privileged section, or the process before login) keeps its
// ids: sections do not nest.
static FILE* open_as_root(const char* path, const char* mode)
{
    priv_section root(priv_section::WHEN_NEEDED);
    return fopen(path, mode);
}

// Creates path afresh with mode 0 (the caller sets the mode): a file or link
// left there is removed first, never written through.
static int create_afresh(const char* path)
{
    (void) unlink(path);   // absent is the usual case; a failure shows in the open
    mode_t old = umask(0777);
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    umask(old);
    return fd;
}

// Copies the file open on src into "%s-" with its owner and mode & mask. 1, or 0.
static int write_backup(const char* path, int src, mode_t mask)
{
    struct stat st;
    if (fstat(src, &st) < 0)
        return 0;
    char bak[DB_PATH_SIZE];
    qv_sprintf(bak, sizeof(bak), "%s-", path);
    int fd = create_afresh(bak);
    if (fd < 0)
        return 0;
    int ok = fchown(fd, st.st_uid, st.st_gid) == 0 && fchmod(fd, st.st_mode & mask) == 0;
    char buf[8192];
    for (off_t at = 0; ok;) {
        ssize_t n = pread(src, buf, sizeof(buf), at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        ok = write_full(fd, buf, static_cast<size_t>(n)) == 0;
        at += n;
    }
    if (close(fd) != 0)
        ok = 0;
    return ok;
}

// Creates "%s+" owned by root with the mode of the file open on src & mask.
static FILE* open_new_file(const char* path, int src, mode_t mask)
{
    struct stat st;
    if (fstat(src, &st) < 0)
        return nullptr;
    char tmp[DB_PATH_SIZE];
    qv_sprintf(tmp, sizeof(tmp), "%s+", path);
    unique_fd fd(create_afresh(tmp));
    if (fd.fd < 0)
        return nullptr;
    if (fchown(fd.fd, 0, 0) != 0 || fchmod(fd.fd, st.st_mode & mask) != 0) {
        fd.reset();    // failing already
        (void) unlink(tmp);
        return nullptr;
    }
    FILE* f = fdopen(fd.fd, "w");
    if (!f) {
        fd.reset();    // failing already
        (void) unlink(tmp);
        return nullptr;
    }
    fd.release();   // the stream owns it now
    return f;
}

// Closes "%s+" and moves it over path; after a failed write or close the new
// file is removed, after a failed rename it stays. 1, or 0.
static int finish_new_file(const char* path, FILE* f, int write_failed)
{
    char tmp[DB_PATH_SIZE];
    qv_sprintf(tmp, sizeof(tmp), "%s+", path);
    if (write_failed)
        (void) fflush(f);   // the file is removed below either way
    if (fclose(f) != 0 || write_failed) {
        (void) unlink(tmp);   // failing already; a leftover is removed by the next rewrite
        return 0;
    }
    return rename(tmp, path) == 0;
}

// ---------------------------------------------------------------------------
// The passwd list

// Besides pwf_head: filled by pw_open, changed by pw_update and pw_remove,
// dropped by pw_open, pw_close (stream only) and pw_free_all.
static pwf_node* pwf_tail;
static pwf_node* pwf_cursor;
static int pw_list_open;
static int pw_list_mode;
static int pw_changed;
static FILE* pw_stream;
static db_lock pw_lk;

// The file holds password hashes: its rewrite and backup are never readable
// by others, whatever the old file allowed.
constexpr mode_t PW_MODE_MASK = 0600;

void pw_free_all()
{
    for (pwf_node* n = pwf_head; n;) {
        pwf_node* next = n->pwf_next;
        free(n->pwf_line);
        pw_free(n->pwf_entry);
        free(n);
        n = next;
    }
    pwf_head = pwf_tail = pwf_cursor = nullptr;
    if (pw_stream)
        (void) fclose(pw_stream);   // read only
    pw_stream = nullptr;
    pw_list_open = 0;
}

static pwf_node* pw_append(char* line, pw_entry* e)
{
    auto* n = static_cast<pwf_node*>(calloc(1, sizeof(pwf_node)));
    if (!n)
        return nullptr;
    n->pwf_line = line;
    n->pwf_entry = e;
    n->pwf_changed = line == nullptr;
    if (pwf_tail)
        pwf_tail->pwf_next = n;
    else
        pwf_head = n;
    pwf_tail = n;
    return n;
}

int pw_open(int mode)
{
    pw_free_all();
    if (mode != 0 && mode != 2) {
        errno = EINVAL;
        return 0;
    }
    pw_stream = open_as_root(pwd_path, mode == 2 ? "r+" : "r");
    if (!pw_stream)
        return 0;
    // Whole lines are kept, however long, so that a rewrite gives them back
    // as they were; only the parser is bounded.
    char* line = nullptr;
    size_t cap = 0;
    ssize_t len;
    while ((len = getline(&line, &cap, pw_stream)) >= 0) {
        if (len > 0 && line[len - 1] == '\n')
            line[len - 1] = '\0';
        char* copy = strdup(line);
        pw_entry* parsed = qv_sgetpwent(line);
        pw_entry* e = parsed ? pw_dup(parsed) : nullptr;
        if (!copy || (parsed && !e) || !pw_append(copy, e)) {
            free(copy);
            pw_free(e);
            free(line);
            pw_free_all();
            errno = ENOMEM;
            return 0;
        }
    }
    free(line);
    pw_list_open = 1;
    pw_list_mode = mode;
    pwf_cursor = nullptr;
    pw_changed = 0;
    return 1;
}

static int pw_held_elsewhere()
{
    return pw_lk.held && pw_lk.pid != getpid();
}

int pw_close()
{
    if (!pw_list_open) {
        errno = EINVAL;
        return 0;
    }
    if (pw_held_elsewhere()) {
        pw_free_all();
        pw_lk.held = 0;
        errno = EACCES;
        return 0;
    }
    if (pw_list_mode != 2 || !pw_changed) {
        (void) fclose(pw_stream);   // read only
        pw_stream = nullptr;
        pw_list_open = 0;
        return 1;
    }
    int src = fileno(pw_stream);
    if (!write_backup(pwd_path, src, PW_MODE_MASK))
        return 0;
    FILE* out = open_new_file(pwd_path, src, PW_MODE_MASK);
    (void) fclose(pw_stream);   // read only
    pw_stream = nullptr;
    pw_list_open = 0;
    if (!out)
        return 0;
    int failed = 0;
    for (pwf_node* n = pwf_head; n && !failed; n = n->pwf_next) {
        if (n->pwf_changed && n->pwf_entry)
            failed = qv_putpwent(n->pwf_entry, out) != 0;
        else
            failed = fputs(n->pwf_line ? n->pwf_line : "", out) < 0 || fputc('\n', out) == EOF;
    }
    return finish_new_file(pwd_path, out, failed);
}

int pw_lock()
{
    if (pw_lk.held && pw_lk.pid == getpid())
        return 1;
    pw_lk.held = 0;
    return take_lock(pwd_path, &pw_lk);
}

int pw_unlock()
{
    if (pw_list_open) {
        pw_list_mode = 0;
        if (!pw_close())
            return 0;
    }
    return drop_lock(pwd_path, &pw_lk);
}

int pw_update(const pw_entry* e)
{
    if (!pw_list_open || pw_list_mode != 2) {
        errno = EINVAL;
        return 0;
    }
    pw_entry* copy = pw_dup(e);
    if (!copy) {
        errno = ENOMEM;
        return 0;
    }
    for (pwf_node* n = pwf_head; n; n = n->pwf_next) {
        if (n->pwf_entry && strcmp(n->pwf_entry->pw_name, copy->pw_name) == 0) {
            pw_free(n->pwf_entry);   // may be e itself: copied above
            n->pwf_entry = copy;
            n->pwf_changed = 1;
            pwf_cursor = n;
            pw_changed = 1;
            return 1;
        }
    }
    if (!pw_append(nullptr, copy)) {
        pw_free(copy);
        errno = ENOMEM;
        return 0;
    }
    pw_changed = 1;
    return 1;
}

int pw_remove(const char* name)
{
    if (!pw_list_open || pw_list_mode != 2) {
        errno = EINVAL;
        return 0;
    }
    pwf_node* prev = nullptr;
    for (pwf_node* n = pwf_head; n; prev = n, n = n->pwf_next) {
        if (!n->pwf_entry || strcmp(n->pwf_entry->pw_name, name) != 0)
            continue;
        (prev ? prev->pwf_next : pwf_head) = n->pwf_next;
        if (pwf_tail == n)
            pwf_tail = prev;
        if (pwf_cursor == n)
            pwf_cursor = prev;
        free(n->pwf_line);
        pw_free(n->pwf_entry);
        free(n);
        pw_changed = 1;
        return 1;
    }
    errno = ENOENT;
    return 0;
}

static int pw_open_for_lookup()
{
    if (pw_list_open)
        return 1;
    if (pw_open(0))
        return 1;
    errno = EINVAL;
    return 0;
}

pw_entry* pw_locate(const char* name)
{
    if (!pw_open_for_lookup())
        return nullptr;
    for (pwf_node* n = pwf_head; n; n = n->pwf_next) {
        if (n->pwf_entry && strcmp(n->pwf_entry->pw_name, name) == 0) {
            pwf_cursor = n;
            return n->pwf_entry;
        }
    }
    errno = ENOENT;
    return nullptr;
}

// The first line of the mapped file that begins with "name:" and parses to
// an entry of that name, from start on; null when none does.
static pw_entry* find_in_text(const char* text, size_t size, const char* name)
{
    size_t nlen = strlen(name);
    std::string needle = std::string("\n") + name + ":";
    const char* end = text + size;
    // The first line has no newline before it: its test stands apart.
    const char* line = text;
    bool at_start = true;
    while (line < end) {
        if (!at_start) {
            auto* hit = static_cast<const char*>(memmem(line - 1, static_cast<size_t>(end - line) + 1,
                                                        needle.data(), needle.size()));
            if (!hit)
                return nullptr;
            line = hit + 1;
        }
        at_start = false;
        auto* nl = static_cast<const char*>(memchr(line, '\n', static_cast<size_t>(end - line)));
        const char* line_end = nl ? nl : end;
        size_t len = static_cast<size_t>(line_end - line);
        if (len > nlen && memcmp(line, name, nlen) == 0 && line[nlen] == ':') {
            // The parser keeps what its buffer holds of a longer line, as
            // it does for pw_open's whole lines.
            char buf[PW_LINE_SIZE];
            size_t take = std::min(len, sizeof(buf) - 1);
            memcpy(buf, line, take);
            buf[take] = '\0';
            pw_entry* e = qv_sgetpwent(buf);
            if (e && strcmp(e->pw_name, name) == 0)
                return e;
        }
        if (!nl)
            return nullptr;
        line = nl + 1;
    }
    return nullptr;
}

pw_entry* pw_find(const char* name)
{
    if (pw_list_open)
        return pw_locate(name);
    unique_fd fd;
    {
        priv_section root(priv_section::WHEN_NEEDED);
        fd.reset(open(pwd_path, O_RDONLY | O_CLOEXEC));
    }
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0) {
        errno = EINVAL;
        return nullptr;
    }
    if (st.st_size <= 0) {
        errno = ENOENT;
        return nullptr;
    }
    auto size = static_cast<size_t>(st.st_size);
    void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (map == MAP_FAILED)
        return pw_locate(name);   // the list reads what a mapping cannot
    pw_entry* e = find_in_text(static_cast<const char*>(map), size, name);
    (void) munmap(map, size);
    if (!e)
        errno = ENOENT;
    return e;
}

pw_entry* pw_next()
{
    if (!pw_open_for_lookup())
        return nullptr;
    for (pwf_node* n = pwf_cursor ? pwf_cursor->pwf_next : pwf_head; n; n = n->pwf_next) {
        if (n->pwf_entry) {
            pwf_cursor = n;
            return n->pwf_entry;
        }
    }
    pwf_cursor = nullptr;
    return nullptr;
}

int pw_rewind()
{
    if (!pw_list_open) {
        errno = EINVAL;
        return 0;
    }
    pwf_cursor = nullptr;
    return 1;
}

pw_entry* get_pw_uid(uint16_t uid)
{
    if (!pw_open_for_lookup())
        return nullptr;
    for (pwf_node* n = pwf_head; n; n = n->pwf_next)
        if (n->pwf_entry && n->pwf_entry->pw_uid == uid)
            return n->pwf_entry;
    return nullptr;
}

const char* getuser(uint16_t uid)
{
    static char number[10];
    if (pw_entry* e = get_pw_uid(uid))
        return e->pw_name;
    qv_sprintf(number, sizeof(number), "%-8u", static_cast<unsigned>(uid));
    return number;
}

int total_users()
{
    if (!pw_open_for_lookup())
        return 65535;   // so that a limit on the number of users refuses new ones
    int count = 0;
    for (pwf_node* n = pwf_head; n; n = n->pwf_next)
        if (n->pwf_entry)
            ++count;
    return count;
}

// ---------------------------------------------------------------------------
// The group list

// Besides grf_head: filled by gr_open, changed by gr_update and gr_remove,
// freed by a successful gr_close.
static grf_node* grf_tail;
static grf_node* grf_cursor;
static int gr_list_open;
static int gr_list_mode;
static int gr_changed;
static FILE* gr_stream;
static db_lock gr_lk;

static void gr_free_all()
{
    for (grf_node* n = grf_head; n;) {
        grf_node* next = n->grf_next;
        free(n->grf_line);
        gr_free(n->grf_entry);
        free(n);
        n = next;
    }
    grf_head = grf_tail = grf_cursor = nullptr;
    if (gr_stream)
        (void) fclose(gr_stream);   // read only
    gr_stream = nullptr;
    gr_list_open = 0;
}

static grf_node* gr_append(char* line, gr_entry* e)
{
    auto* n = static_cast<grf_node*>(calloc(1, sizeof(grf_node)));
    if (!n)
        return nullptr;
    n->grf_line = line;
    n->grf_entry = e;
    n->grf_changed = line == nullptr;
    if (grf_tail)
        grf_tail->grf_next = n;
    else
        grf_head = n;
    grf_tail = n;
    return n;
}

int gr_is_open()
{
    return gr_list_open;
}

int gr_open(int mode)
{
    if (gr_list_open || (mode != 0 && !(mode == 2 && gr_lk.held))) {
        errno = EINVAL;
        return 0;
    }
    // What a failed close left behind is not the file any more.
    gr_free_all();
    gr_stream = open_as_root(grp_path, mode == 2 ? "r+" : "r");
    if (!gr_stream)
        return 0;
    // Read with the parser's own line size: a shorter buffer would split a
    // long logical line into two, and the rewrite would keep them split.
    static char line[GR_LINE_SIZE];
    while (fgetsx(line, sizeof(line), gr_stream)) {
        char* nl = strrchr(line, '\n');
        if (nl)
            *nl = '\0';
        char* copy = strdup(line);
        gr_entry* parsed = qv_sgetgrent(line);
        gr_entry* e = parsed ? copy_group_entry(parsed) : nullptr;
        if (!copy || (parsed && !e) || !gr_append(copy, e)) {
            free(copy);
            gr_free(e);
            gr_free_all();
            errno = ENOMEM;
            return 0;
        }
    }
    gr_list_open = 1;
    gr_list_mode = mode;
    grf_cursor = nullptr;
    gr_changed = 0;
    return 1;
}

int gr_close()
{
    if (!gr_list_open) {
        errno = EINVAL;
        return 0;
    }
    if (gr_lk.held && gr_lk.pid != getpid()) {
        gr_free_all();
        gr_lk.held = 0;
        errno = EACCES;
        return 0;
    }
    if (gr_list_mode != 2 || !gr_changed) {
        gr_free_all();
        return 1;
    }
    int src = fileno(gr_stream);
    if (!write_backup(grp_path, src, 07777))
        return 0;
    FILE* out = open_new_file(grp_path, src, 07777);
    (void) fclose(gr_stream);   // read only
    gr_stream = nullptr;
    gr_list_open = 0;
    if (!out)
        return 0;
    int failed = 0;
    for (grf_node* n = grf_head; n && !failed; n = n->grf_next) {
        if (n->grf_changed && n->grf_entry)
            failed = qv_putgrent(n->grf_entry, out) != 0;
        else
            failed = fputsx(n->grf_line ? n->grf_line : "", out) != 0 || fputc('\n', out) == EOF;
    }
    if (!finish_new_file(grp_path, out, failed))
        return 0;
    gr_free_all();
    return 1;
}

int gr_lock()
{
    if (gr_lk.held)
        return 1;
    return take_lock(grp_path, &gr_lk);
}

int gr_unlock()
{
    if (gr_list_open) {
        gr_list_mode = 0;
        if (!gr_close())
            return 0;
    }
    return drop_lock(grp_path, &gr_lk);
}

int gr_update(const gr_entry* e)
{
    if (!gr_list_open || gr_list_mode != 2) {
        errno = EINVAL;
        return 0;
    }
    gr_entry* copy = copy_group_entry(e);
    if (!copy) {
        errno = ENOMEM;
        return 0;
    }
    for (grf_node* n = grf_head; n; n = n->grf_next) {
        if (n->grf_entry && strcmp(n->grf_entry->gr_name, copy->gr_name) == 0) {
            gr_free(n->grf_entry);   // may be e itself: copied above
            n->grf_entry = copy;
            n->grf_changed = 1;
            grf_cursor = n;
            gr_changed = 1;
            return 1;
        }
    }
    if (!gr_append(nullptr, copy)) {
        gr_free(copy);
        errno = ENOMEM;
        return 0;
    }
    gr_changed = 1;
    return 1;
}

int gr_remove(const char* name)
{
    if (!gr_list_open) {
        errno = EINVAL;
        return 0;
    }
    grf_node* prev = nullptr;
    for (grf_node* n = grf_head; n; prev = n, n = n->grf_next) {
        if (!n->grf_entry || strcmp(n->grf_entry->gr_name, name) != 0)
            continue;
        (prev ? prev->grf_next : grf_head) = n->grf_next;
        if (grf_tail == n)
            grf_tail = prev;
        if (grf_cursor == n)
            grf_cursor = prev;
        free(n->grf_line);
        gr_free(n->grf_entry);
        free(n);
        gr_changed = 1;
        return 1;
    }
    errno = ENOENT;
    return 0;
}

gr_entry* gr_locate(char* name)
{
    if (!gr_list_open) {
        errno = EINVAL;
        return nullptr;
    }
    for (grf_node* n = grf_head; n; n = n->grf_next) {
        if (n->grf_entry && strcasecmp(n->grf_entry->gr_name, name) == 0) {
            grf_cursor = n;
            // Equal ignoring case: the same length, so the caller's buffer holds it.
            memcpy(name, n->grf_entry->gr_name, strlen(name));
            return n->grf_entry;
        }
    }
    errno = ENOENT;
    return nullptr;
}

gr_entry* gr_next()
{
    if (!gr_list_open) {
        errno = EINVAL;
        return nullptr;
    }
    for (grf_node* n = grf_cursor ? grf_cursor->grf_next : grf_head; n; n = n->grf_next) {
        if (n->grf_entry) {
            grf_cursor = n;
            return n->grf_entry;
        }
    }
    grf_cursor = nullptr;
    return nullptr;
}

int gr_rewind()
{
    if (!gr_list_open) {
        errno = EINVAL;
        return 0;
    }
    grf_cursor = nullptr;
    return 1;
}

const char* getgroup(uint32_t gid)
{
    static char number[10];
    if (gr_list_open || gr_open(0)) {
        for (grf_node* n = grf_head; n; n = n->grf_next)
            if (n->grf_entry && n->grf_entry->gr_gid == gid)
                return n->grf_entry->gr_name;
    }
    qv_trunc_sprintf(number, sizeof(number), "%-8u", gid);
    return number;
}

// getgroupid's stream: opened on first use and kept open, reopened when the
// rewrite moved a new file over the path.
static FILE* group_stream;

int rewind_group_file()
{
    if (group_stream) {
        struct stat open_st, path_st;
        if (fstat(fileno(group_stream), &open_st) == 0 && stat(grp_path, &path_st) == 0 &&
            open_st.st_dev == path_st.st_dev && open_st.st_ino == path_st.st_ino) {
            rewind(group_stream);
            return 0;
        }
        (void) fclose(group_stream);   // read only
        group_stream = nullptr;
    }
    group_stream = fopen(grp_path, "r");
    return group_stream ? 0 : -1;
}

gr_entry* getgroupid(uint32_t gid)
{
    if (rewind_group_file() != 0)
        return nullptr;
    // A line that does not parse is passed over, not taken for the end.
    while (!feof(group_stream) && !ferror(group_stream)) {
        gr_entry* e = qv_fgetgrent(group_stream);
        if (e && e->gr_gid == gid)
            return e;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Group writers

int open_files()
{
    if (!gr_lock()) {
        errorlog("Unable to lock group file");
        return 1;
    }
    if (!gr_open(2)) {
        errorlog("Unable to open group file");
        return 1;
    }
    return 0;
}

int close_files()
{
    if (!gr_close()) {
        errorlog("Unable to close group file");
        return 1;
    }
    (void) gr_unlock();   // the list is closed; only the lock file is left to remove
    return 0;
}

static int ends_with_ci(const char* s, const char* suffix)
{
    size_t n = strlen(s), m = strlen(suffix);
    return n >= m && strcasecmp(s + n - m, suffix) == 0;
}

int check_new_name()
{
    const char* name = new_group.name;
    size_t len = strnlen(name, sizeof(new_group.name));
    if (len == 0 || len > 14)
        return 2;
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (!isprint(c) || c == ' ' || c == ':' || c == '/')
            return 1;
    }
    // The name becomes a file under groups/ and is met by the same rules
    // as user names: no hidden or parent names, no template, lock or
    // temporary-file names.
    if (name[0] == '.' || strstr(name, "..") || strncasecmp(name, "default.", 8) == 0 ||
        ends_with_ci(name, ".lock"))
        return 1;
    const char* dot = strrchr(name, '.');
    if (dot && dot[1] && strspn(dot + 1, "0123456789") == strlen(dot + 1))
        return 1;
    return 0;
}

static int gid_in_use(int32_t gid)
{
    for (grf_node* n = grf_head; n; n = n->grf_next)
        if (n->grf_entry && n->grf_entry->gr_gid == static_cast<uint32_t>(gid))
            return 1;
    return 0;
}

constexpr int32_t GID_FIRST = 100;
constexpr int32_t GID_STEP = 100;
constexpr int32_t GID_LAST = 60000;

int find_new_gid()
{
    if (!gr_list_open) {
        errno = EINVAL;
        return 1;
    }
    // One walk in file order usually finds a gid above every one in use.
    int32_t gid = GID_FIRST;
    for (grf_node* n = grf_head; n; n = n->grf_next) {
        gr_entry* e = n->grf_entry;
        if (!e)
            continue;
        if (strcmp(e->gr_name, new_group.name) == 0)
            return 1;
        if (e->gr_gid >= static_cast<uint32_t>(gid) && e->gr_gid <= static_cast<uint32_t>(GID_LAST))
            gid = static_cast<int32_t>(e->gr_gid) + GID_STEP;
    }
    // A gid above GID_LAST seen before a lower one can be met again by the
    // walk's result; then, as when the walk ran past the end, the first free
    // step from the bottom is taken.
    if (gid != GID_LAST + GID_STEP && !gid_in_use(gid)) {
        new_group.gid = gid;
        return 0;
    }
    for (gid = GID_FIRST; gid_in_use(gid); gid += GID_STEP)
        if (gid >= GID_LAST)
            return 1;
    new_group.gid = gid;
    return 0;
}

int grp_update()
{
    char name[sizeof(new_group.name)];
    char description[sizeof(new_group.description)];
    bounded_copy(name, new_group.name, sizeof(name));
    bounded_copy(description, new_group.description, sizeof(description));
    gr_entry e{name, description, static_cast<uint32_t>(new_group.gid), new_group.number};
    if (gr_update(&e))
        return 0;
    (void) gr_unlock();   // the failure is reported by the result
    return 1;
}
