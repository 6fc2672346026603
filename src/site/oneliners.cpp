// Oneliners, requests and last-online list.
#include "site/oneliners.h"

#include "accounts/acl.h"
#include "accounts/state.h"
#include "accounts/userfile.h"
#include "base/config.h"
#include "base/fileio.h"
#include "base/log.h"
#include "base/privsec.h"
#include "base/reply.h"
#include "base/sitecall.h"
#include "base/state.h"
#include "base/strutil.h"
#include "base/turns.h"
#include "base/unique_fd.h"
#include "core/state.h"
#include "files/state.h"
#include "site/cookies.h"
#include "site/messages.h"
#include "site/state.h"
#include "site/usermsg.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

static_assert(sizeof(oneliner_record) == 216);
static_assert(offsetof(oneliner_record, group) == 24);
static_assert(offsetof(oneliner_record, tagline) == 48);
static_assert(offsetof(oneliner_record, time) == 112);
static_assert(offsetof(oneliner_record, message) == 116);
static_assert(sizeof(laston_record) == 136);
static_assert(offsetof(laston_record, login) == 112);
static_assert(offsetof(laston_record, logout) == 116);
static_assert(offsetof(laston_record, uploaded) == 120);
static_assert(offsetof(laston_record, downloaded) == 124);
static_assert(offsetof(laston_record, status) == 128);

namespace {

constexpr int REQUESTS_MAX = 50;     // the table; a larger configured maximum is clamped
constexpr size_t SHOWN_LINE_SIZE = 8192;

// The first template line of name, loading the template when the cache has none.
const cookie_line* first_template_line(const char* name)
{
    cookie_line* cursor = nullptr;
    if (cookie_line* l = getacookie(name, &cursor))
        return l;
    readcookies(name);
    cursor = nullptr;
    return getacookie(name, &cursor);
}

// Appends one record, whole or not at all, in the turn at the file, as
// effective id 0. 0, or -1.
int append_site_record(const char* file, const void* rec, size_t len)
{
    char path[4096 + 64];
    qv_sprintf(path, sizeof(path), "%s/logs/%s", datapath, file);
    priv_section priv;
    file_turn turn(path);
    unique_fd fd(open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (fd.fd < 0)
        return -1;
    return append_record(fd.fd, rec, len) < 0 ? -1 : 0;
}

// The number of oneliners to list, 0 when the listing is off.
int oneliners_shown()
{
    config_entry* cursor = nullptr;
    config_entry* e = getaclentry("oneliners", &cursor);
    return e && e->args[0] ? atoi(e->args[0]) : 0;
}

// The requests file and its maximum; 0 when requests are off.
int requests_setting(const char** file, int* max)
{
    config_entry* cursor = nullptr;
    config_entry* e = getaclentry("requests", &cursor);
    if (!e || !e->args[0] || !e->args[1] || atoi(e->args[1]) == 0)
        return 0;
    *file = e->args[0];
    *max = atoi(e->args[1]);
    if (*max > REQUESTS_MAX || *max < 0)
        *max = REQUESTS_MAX;
    return 1;
}

// One stored request: its two lines with their line feeds.
struct request_entry {
    char head[50];                   // user name and time
    char text[80];
};

// Reads one line into out (size bytes), cut to size - 2 characters and
// ended by a line feed. 0 at the end of the file.
int read_request_line(FILE* f, char* out, size_t size)
{
    if (!fgets(out, static_cast<int>(size), f))
        return 0;
    size_t n = strlen(out);
    if (n && out[n - 1] == '\n')
        return 1;
    // A hand-edited line longer than the table holds: the rest is dropped.
    int c;
    while ((c = fgetc(f)) != EOF && c != '\n') {
    }
    if (n > size - 2)
        n = size - 2;
    out[n] = '\n';
    out[n + 1] = '\0';
    return 1;
}

// The stored requests, oldest first; with more than the table holds, the
// newest stay.
int read_requests(FILE* f, request_entry* table)
{
    int count = 0;
    request_entry e;
    while (read_request_line(f, e.head, sizeof(e.head)) && read_request_line(f, e.text, sizeof(e.text))) {
        if (count == REQUESTS_MAX) {
            memmove(table, table + 1, sizeof(request_entry) * (REQUESTS_MAX - 1));
            --count;
        }
        table[count++] = e;
    }
    return count;
}

// The requests file for reading. The caller holds the turn at it, in which
// every change reads and replaces it: no change is lost, and no lock that
// another account could hold on the file is ever waited for.
FILE* open_requests(const char* path)
{
    return fopen(path, "r");
}

// A new requests file beside the old one, with the old one's mode (0644 when
// none), never writable by accounts other than its owner, whatever the umask.
FILE* create_requests_temp(const char* temp, const char* path)
{
    struct stat st;
    mode_t mode = stat(path, &st) == 0 ? (st.st_mode & 0755) : 0644;
    (void) unlink(temp);                 // a dead process's leftover of this id
    int fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        return nullptr;
    (void) fchmod(fd, mode);             // best effort: the umask may have cut it
    FILE* f = fdopen(fd, "w");
    if (!f)
        ::close(fd);
    return f;
}

// Closes the new requests file and puts it in place of the old one, unless
// it could not be written whole (a full disk): then the old one stays. The
// temporary files of rewrites killed on the way are removed. 0, or -1 with
// the new file removed.
int replace_requests(FILE* out, const char* temp, const char* path)
{
    int bad = fflush(out) != 0 || ferror(out);
    bad = fclose(out) != 0 || bad;
    int err = errno;
    remove_dead_temporaries(path, ".temp");
    if (bad) {
        errorlog("Could not write %s: %s; %s left as it was", temp, strerror(err), path);
        (void) unlink(temp);
        return -1;
    }
    if (rename(temp, path) != 0) {
        errorlog("Unable to rename %s to %s: error %d", temp, path, errno);
        (void) unlink(temp);
        return -1;
    }
    return 0;
}

void fill_local_date(time_t t, cookie_ctx* ctx)
{
    struct tm tm;
    localtime_r(&t, &tm);
    snprintf(ctx->field[3], sizeof(ctx->field[3]), "%02d", tm.tm_mday);
    snprintf(ctx->field[4], sizeof(ctx->field[4]), "%02d", tm.tm_mon + 1);
    snprintf(ctx->field[5], sizeof(ctx->field[5]), "%04d", tm.tm_year + 1900);
}

void hour_minute(time_t t, char* out, size_t size)
{
    struct tm tm;
    localtime_r(&t, &tm);
    strftime(out, size < 10 ? size : 10, "%H:%M", &tm);
}

} // namespace

int add_oneliner(const site_call& call)
{
    config_entry* cursor = nullptr;
    config_entry* e = getaclentry("oneliners", &cursor);
    if (!e || !e->args[0]) {
        stringreply(call.code, str::oneliners_disabled, 0);
        return 1;
    }
    oneliner_record rec;
    memset(&rec, 0, sizeof(rec));
    qv_strcpy(rec.user, uf.name, sizeof(rec.user));
    qv_strcpy(rec.group, uf.groups[0], sizeof(rec.group));
    qv_strcpy(rec.tagline, uf.tagline, sizeof(rec.tagline));
    rec.time = static_cast<int32_t>(time(nullptr));
    bounded_copy(rec.message, call.arg, sizeof(rec.message));
    if (append_site_record("oneliners.log", &rec, sizeof(rec)) != 0) {
        perror_reply(call.code, "oneliners.log");
        return 1;
    }
    if (strlen(call.arg) <= 100)
        stringreply(call.code, str::oneliner_added, 0);
    else
        stringreply(call.code, str::oneliner_cut, 0, 100);
    return 0;
}

int show_oneliners(int code)
{
    int n = oneliners_shown();
    if (n == 0) {
        // Inside the caller's reply (a message file's line): never final.
        stringreply(code, str::oneliners_disabled, 1);
        return 0;
    }
    char path[4096 + 64];
    qv_sprintf(path, sizeof(path), "%s/logs/oneliners.log", datapath);
    unique_fd fd(open(path, O_RDONLY));
    if (fd.fd < 0)
        return 0;
    struct stat st;
    off_t records = fstat(fd.fd, &st) == 0 ? st.st_size / static_cast<off_t>(sizeof(oneliner_record)) : 0;
    off_t first = n > 0 && records > n ? records - n : 0;
    const cookie_line* line = first_template_line("onel.body");
    cc.count = 0;
    if (line) {
        oneliner_record rec;
        char out[SHOWN_LINE_SIZE];
        for (off_t i = first; read_record_at(fd.fd, &rec, sizeof(rec), i * sizeof(rec)) == 1; ++i) {
            ++cc.count;
            rec.user[sizeof(rec.user) - 1] = rec.group[sizeof(rec.group) - 1] = '\0';
            rec.tagline[sizeof(rec.tagline) - 1] = rec.message[sizeof(rec.message) - 1] = '\0';
            bounded_copy(cc.field[0], rec.user, sizeof(cc.field[0]));
            bounded_copy(cc.field[1], rec.group, sizeof(cc.field[1]));
            bounded_copy(cc.field[2], rec.tagline, sizeof(cc.field[2]));
            fill_local_date(rec.time, &cc);
            bounded_copy(cc.field[6], rec.message, sizeof(cc.field[6]));
            cookiefmt(code, line->text, out, sizeof(out), nullptr);
            lreply(code, "%s", out);
        }
    }
    return cc.count;
}

int sitecmd_onel(const site_call& call)
{
    // The listing's own refusal is a final reply; the list's frame would
    // follow it with a second one.
    if (oneliners_shown() == 0) {
        stringreply(call.code, str::oneliners_disabled, 0);
        return 0;
    }
    show_text(call.code, "onel.head");
    show_oneliners(call.code);
    show_text(call.code, "onel.foot");
    stringreply(call.code, str::done, 0);
    return 0;
}

// The requests file and its size (as requests_setting) and this process's
// temporary file beside it, for a rewrite. 0, or 1 after the refusal was
// answered: the site keeps no requests.
static int requests_and_temp(int code, const char** path, int* max, char* temp, size_t size)
{
    if (!requests_setting(path, max)) {
        stringreply(code, str::requests_disabled, 0);
        return 1;
    }
    qv_sprintf(temp, size, "%s.%u.temp", *path, static_cast<unsigned>(getpid()));
    return 0;
}

int add_request(const site_call& call)
{
    const char* text = call.arg;
    if (strlen(text) < 3) {
        stringreply(call.code, str::request_too_short, 0);
        return 1;
    }
    const char* path;
    int max;
    char temp[4096 + 32];
    if (requests_and_temp(call.code, &path, &max, temp, sizeof(temp)) != 0)
        return 1;
    {
        priv_section priv;
        file_turn turn(path);
        FILE* out = create_requests_temp(temp, path);
        if (!out) {
            stringreply(call.code, str::requests_file_write_failed, 0, temp);
            errorlog("Can't create file %s while adding a request. Permission problem? Disk full?", temp);
            return 1;
        }
        FILE* in = open_requests(path);
        if (!in) {
            fclose(out);
            unlink(temp);
            stringreply(call.code, str::requests_file_write_failed, 0, path);
            errorlog("Can't create file %s while adding a request. Permission problem? Disk full?", path);
            return 1;
        }
        static request_entry table[REQUESTS_MAX];
        int count = read_requests(in, table);
        int first = count >= max ? count - max + 1 : 0;
        for (int i = first; i < count; ++i) {
            fputs(table[i].head, out);
            fputs(table[i].text, out);
        }
        char when[32];
        snprintf(when, sizeof(when), "%ld", static_cast<long>(time(nullptr)));
        fprintf(out, "%-24.24s%-24.24s\n", uf.name, when);
        fprintf(out, "%-75.75s\n", text);
        fclose(in);
        // The rename happens in the turn, so a change waiting for it reads
        // this file and loses nothing.
        if (replace_requests(out, temp, path) != 0) {
            stringreply(call.code, str::requests_file_write_failed, 0, path);
            return 1;
        }
    }
    stringreply(call.code, str::request_added, 0);
    if (logging)
        log_wtmp("REQUEST: \"%s\" \"%.23s\" \"%s\" \"%s\"", text, uf.name, uf.groups[0], uf.tagline);
    requestlog("%s requested %s", uf.name, text);
    return 0;
}

int request_filled(const site_call& call)
{
    long n = strtol(call.arg, nullptr, 10);
    const char* path;
    int max;
    char temp[4096 + 32];
    if (requests_and_temp(call.code, &path, &max, temp, sizeof(temp)) != 0)
        return 1;
    char requester[50] = "";
    char text[80] = "";
    {
        priv_section priv;
        file_turn turn(path);
        FILE* out = create_requests_temp(temp, path);
        if (!out) {
            stringreply(call.code, str::requests_tempfile_failed, 0, temp);
            return 1;
        }
        FILE* in = open_requests(path);
        if (!in) {
            fclose(out);
            unlink(temp);
            stringreply(call.code, str::file_open_failed, 0, path);
            return 1;
        }
        static request_entry table[REQUESTS_MAX];
        int count = read_requests(in, table);
        for (int i = 0; i < count; ++i) {
            if (i + 1 != n) {
                fputs(table[i].head, out);
                fputs(table[i].text, out);
                continue;
            }
            sscanf(table[i].head, "%49s", requester);
            bounded_copy(text, table[i].text, sizeof(text));
            trim_inplace(text);
        }
        fclose(in);
        // Told filled only once the file without it is in place.
        if (replace_requests(out, temp, path) != 0) {
            stringreply(call.code, str::requests_tempfile_failed, 0, temp);
            return 1;
        }
        if (requester[0]) {
            stringreply(call.code, str::request_filled, 1, requester);
            stringreply(call.code, str::requests_file_updated, 0);
            if (logging)
                log_wtmp("REQFILLED: \"%s\" \"%.23s\" \"%s\" \"%s\" \"%.23s\"", text, uf.name, uf.groups[0],
                         uf.tagline, requester);
        }
    }
    if (!requester[0]) {
        stringreply(call.code, str::no_such_request, 0);
        return 1;
    }
    if (strcmp(requester, uf.name) != 0) {
        char msg[256];
        snprintf(msg, sizeof(msg), "%.23s Your request was filled by %.23s: ", requester, uf.name);
        send_msg(call.code, msg, MSG_KIND_SYSTEM);
        snprintf(msg, sizeof(msg), "%.23s %s", requester, text);
        send_msg(call.code, msg, MSG_KIND_SYSTEM);
        snprintf(msg, sizeof(msg), "%s Please download it asap.", requester);
        send_msg(call.code, msg, MSG_KIND_SYSTEM);
    }
    requestlog("%s filled: %s, requested by %s", uf.name, text, requester);
    return 0;
}

int show_requests(int code)
{
    const char* path;
    int max;
    if (!requests_setting(&path, &max)) {
        stringreply(code, str::requests_disabled, 1);
        return 0;
    }
    FILE* f = fopen(path, "r");
    if (!f) {
        stringreply(code, str::requests_file_open_failed, 1);
        return 0;
    }
    static request_entry table[REQUESTS_MAX];
    int count = read_requests(f, table);
    fclose(f);
    for (int i = 0; i < count; ++i) {
        char user[24];
        bounded_copy(user, table[i].head, sizeof(user));
        trim_inplace(table[i].text);
        stringreply(code, str::request_row, 1, i + 1, user, table[i].text);
    }
    return count;
}

int sitecmd_request(const site_call& call)
{
    show_text(call.code, "request.head");
    show_requests(call.code);
    show_text(call.code, "request.foot");
    stringreply(call.code, str::done, 0);
    return 0;
}

void add_lastonline(time_t login_time)
{
    config_entry* cursor = nullptr;
    config_entry* e = getaclentry("lastonline", &cursor);
    if (!e || !e->args[0])
        return;
    int mode = atoi(e->args[0]);
    if (mode > 0 && !ul_this_call && !dl_this_call && !connection_adduser && !connection_nuked) {
        if (mode == 2 || (mode == 1 && connection_timeout))
            return;
    }
    laston_record rec;
    memset(&rec, 0, sizeof(rec));
    qv_strcpy(rec.user, uf.name, sizeof(rec.user));
    qv_strcpy(rec.group, uf.groups[0], sizeof(rec.group));
    qv_strcpy(rec.tagline, uf.tagline, sizeof(rec.tagline));
    rec.login = static_cast<int32_t>(login_time);
    rec.logout = static_cast<int32_t>(time(nullptr) + zonecorr);
    rec.uploaded = static_cast<uint32_t>(ulbytes_this_call);
    rec.downloaded = static_cast<uint32_t>(dlbytes_this_call);
    rec.status[0] = ul_this_call ? 'U' : '-';
    rec.status[1] = dl_this_call ? 'D' : '-';
    rec.status[2] = connection_lost ? 'L' : '-';
    rec.status[3] = connection_timeout ? 'T' : '-';
    rec.status[4] = connection_adduser ? 'A' : '-';
    (void) append_site_record("laston.log", &rec, sizeof(rec));
}

int show_lastonline(int code, const char* arg)
{
    config_entry* cursor = nullptr;
    config_entry* e = getaclentry("lastonline", &cursor);
    if (!e || !e->args[0]) {
        stringreply(code, str::no_last_online_list, 1);
        return 0;
    }
    char words[4096];
    qv_strcpy(words, arg, sizeof(words));
    int count = 0, count_set = 0;
    const char* user = nullptr;
    const char* group = nullptr;
    const char* type = nullptr;
    char* save = nullptr;
    for (char* w = strtok_r(words, " ", &save); w; w = strtok_r(nullptr, " ", &save)) {
        if (!count_set && strspn(w, "0123456789") == strlen(w)) {
            count = atoi(w);
            count_set = 1;
        } else if (w[0] == '-' && !user) {
            user = w + 1;
        } else if (w[0] == '=' && !group) {
            group = w + 1;
        } else if (!type) {
            type = w;
        }
    }
    if (count <= 0)
        count = e->args[1] ? atoi(e->args[1]) : 10;

    const cookie_line* line = first_template_line("laston.body");
    if (!line)
        return 0;
    char path[4096 + 64];
    qv_sprintf(path, sizeof(path), "%s/logs/laston.log", datapath);
    unique_fd fd(open(path, O_RDONLY));
    if (fd.fd < 0) {
        stringreply(code, str::no_last_online_list, 1);
        return 0;
    }
    struct stat st;
    off_t records = fstat(fd.fd, &st) == 0 ? st.st_size / static_cast<off_t>(sizeof(laston_record)) : 0;
    int shown = 0;
    laston_record rec;
    char out[SHOWN_LINE_SIZE];
    for (off_t i = records - 1; i >= 0 && shown < count; --i) {
        if (read_record_at(fd.fd, &rec, sizeof(rec), i * sizeof(rec)) != 1)
            break;
        rec.user[sizeof(rec.user) - 1] = rec.group[sizeof(rec.group) - 1] = '\0';
        rec.tagline[sizeof(rec.tagline) - 1] = rec.status[sizeof(rec.status) - 1] = '\0';
        if ((user && strcmp(rec.user, user) != 0) || (group && strcmp(rec.group, group) != 0) ||
            (type && !strchr(rec.status, type[0])))
            continue;
        ++shown;
        bounded_copy(cc.field[0], rec.user, sizeof(cc.field[0]));
        bounded_copy(cc.field[1], rec.group, sizeof(cc.field[1]));
        bounded_copy(cc.field[2], rec.tagline, sizeof(cc.field[2]));
        hour_minute(rec.login, cc.field[3], sizeof(cc.field[3]));
        hour_minute(rec.logout, cc.field[4], sizeof(cc.field[4]));
        snprintf(cc.field[5], sizeof(cc.field[5]), "%u", rec.uploaded);
        snprintf(cc.field[6], sizeof(cc.field[6]), "%u", rec.downloaded);
        bounded_copy(cc.field[7], rec.status, sizeof(cc.field[7]));
        cookiefmt(code, line->text, out, sizeof(out), nullptr);
        lreply(code, "%s", out);
    }
    return 1 + shown;
}

int sitecmd_laston(const site_call& call)
{
    show_text(call.code, "laston.head");
    show_lastonline(call.code, call.arg ? call.arg : "");
    show_text(call.code, "laston.foot");
    stringreply(call.code, str::done, 0);
    return 0;
}
