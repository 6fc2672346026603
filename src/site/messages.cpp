// Message files and text display.
#include "site/messages.h"

#include "accounts/acl.h"
#include "accounts/state.h"
#include "accounts/userfile.h"
#include "base/config.h"
#include "base/conn.h"
#include "base/ending.h"
#include "base/log.h"
#include "base/patterns.h"
#include "base/popen.h"
#include "base/reply.h"
#include "base/sitecall.h"
#include "base/state.h"
#include "base/strutil.h"
#include "files/cwd.h"
#include "files/search.h"
#include "site/cookies.h"
#include "site/nukelog.h"
#include "site/oneliners.h"
#include "site/state.h"
#include "site/toplists.h"
#include "site/usercookies.h"
#include "site/who.h"
#include "site/wipe.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/stat.h>

// Includes ("%!", "%=", "%@") nest at most this deep; a file that includes
// itself stops there without a word.
constexpr int MESSAGE_NESTING_MAX = 8;

// The nesting of show_message while a file is being sent, kept by
// show_message_at; 0 between messages.
static int message_depth = 0;

// Lines of %EXEC output read at most.
constexpr int EXEC_LINES_MAX = 999;

// A line as message files and plain files take it: a carriage return first
// becomes a blank, the line ends at its first line feed, then at its first
// carriage return.
static void clean_line(char* line)
{
    if (line[0] == '\r')
        line[0] = ' ';
    line[strcspn(line, "\n")] = '\0';
    line[strcspn(line, "\r")] = '\0';
}

static int show_message_at(int code, const char* path, int trusted);

// The text of "%NUKES" and the like: the two characters after the word.
static void count_text(const char* after, char* out)
{
    size_t n = strnlen(after, 2);
    memcpy(out, after, n);
    out[n] = '\0';
}

namespace {

struct toplist_directive {
    const char* word;
    toplist_kind kind;
};

} // namespace

static const toplist_directive toplist_directives[] = {
    {"%WEEKUP", TOPLIST_WKUP},         {"%WEEKDN", TOPLIST_WKDN},         {"%DAYUP", TOPLIST_DAYUP},
    {"%DAYDN", TOPLIST_DAYDN},         {"%MONTHUP", TOPLIST_MONTHUP},     {"%MONTHDN", TOPLIST_MONTHDN},
    {"%ALLUP", TOPLIST_ALUP},          {"%ALLDN", TOPLIST_ALDN},          {"%GALLTOP", TOPLIST_GPAL},
    {"%GWKTOP", TOPLIST_GPWK},         {"%GWKDOWN", TOPLIST_GPWD},        {"%GALLDOWN", TOPLIST_GPAD},
    {"%GMONTHUP", TOPLIST_GPMONTHUP}, {"%GMONTHDN", TOPLIST_GPMONTHDN}, {"%GDAYUP", TOPLIST_GPDAYUP},
    {"%GDAYDN", TOPLIST_GPDAYDN},     {"%NUKETOP", TOPLIST_NUKETOP},
};

static int starts(const char* line, const char* word)
{
    return strncmp(line, word, strlen(word)) == 0;
}

// Runs the line's directive if it has one: 1 with what it adds to the count
// in *counted, 0 for a plain line. Directive lines are never expanded.
static int directive(int code, const char* line, int trusted, int* counted)
{
    *counted = 0;
    if (line[0] != '%')
        return 0;
    if (starts(line, "%REQS")) {
        *counted = show_requests(code);
        return 1;
    }
    if (starts(line, "%ONEL")) {
        *counted = show_oneliners(code);
        return 1;
    }
    if (starts(line, "%LASTON")) {
        *counted = show_lastonline(code, "");
        return 1;
    }
    for (const auto& t : toplist_directives) {
        if (starts(line, t.word)) {
            site_stats(code, t.kind, line + strlen(t.word));
            return 1;
        }
    }
    char count[3];
    if (starts(line, "%NUKES")) {
        count_text(line + 6, count);
        list_nukes(code, count);
        return 1;
    }
    if (starts(line, "%UNNUKES")) {
        count_text(line + 8, count);
        list_unnukes(code, count);
        return 1;
    }
    if (starts(line, "%EXEC")) {
        if (trusted)
            exec_cookie(code, line + 5);
        return 1;
    }
    if (starts(line, "%WHO")) {
        who(code, WHO_MODE_ROWS);
        return 1;
    }
    if (starts(line, "%NEW")) {
        count_text(line + 4, count);
        const char* dir = line + strcspn(line, "./");
        show_newx(code, *dir ? dir : nullptr, count, send_new_row);
        return 1;
    }
    if (starts(line, "%=")) {
        if (trusted)
            *counted = show_flag_equal(code, line + 2);
        return 1;
    }
    if (starts(line, "%!")) {
        if (trusted)
            *counted = show_message(code, line + 2);
        return 1;
    }
    if (starts(line, "%@")) {
        if (trusted)
            *counted = show_group_equal(code, line + 2);
        return 1;
    }
    return 0;
}

// The variant shown now: path itself or path.k, k the time modulo the number
// of variants (numbered from 1 without a gap) plus one. *st gets the status
// of the last file the count examined.
static void choose_variant(const char* path, char* chosen, size_t size, struct stat* st)
{
    int n = 0;
    for (;;) {
        char variant[4096];
        qv_trunc_sprintf(variant, sizeof(variant), "%s.%d", path, n + 1);
        struct stat vst;
        if (stat(variant, &vst) != 0)
            break;
        *st = vst;
        ++n;
    }
    long long k = static_cast<long long>(time(nullptr) + zonecorr) % (n + 1);
    if (k < 0)
        k += n + 1;
    if (k == 0)
        bounded_copy(chosen, path, size);
    else
        qv_trunc_sprintf(chosen, size, "%s.%lld", path, k);
}

// A file only the site's operator can have written: root's, and writable by
// nobody else.
static int site_owned(const struct stat& st)
{
    return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

static int show_message_at(int code, const char* path, int trusted)
{
    struct stat st;
    if (stat(path, &st) != 0)
        return 0;
    if (message_depth >= MESSAGE_NESTING_MAX)
        return 0;
    char chosen[4096];
    choose_variant(path, chosen, sizeof(chosen), &st);
    FILE* f = fopen(chosen, "r");
    if (!f)
        return 1;
    // A site text that a user could have written (his upload, or a file
    // others may write) is shown as his own message files are, whoever
    // named it: the status is of the file opened, not of the path.
    struct stat opened;
    if (trusted && (fstat(fileno(f), &opened) != 0 || !site_owned(opened)))
        trusted = 0;
    ++message_depth;
    int count = 0;
    char line[1024];
    char out[1024];
    while (fgets(line, sizeof(line), f)) {
        clean_line(line);
        int counted;
        if (directive(code, line, trusted, &counted)) {
            count += counted;
            continue;
        }
        if (trusted)
            cookiefmt(code, line, out, sizeof(out), &st);
        else
            cookiefmt_untrusted(code, line, out, sizeof(out), &st);
        lreply_noflush(code, "%s", out);
        ++count;
    }
    --message_depth;
    qv_flush(&ctrl_conn);
    fclose(f);
    return 1 + count;
}

int show_message(int code, const char* path)
{
    return show_message_at(code, path, 1);
}

int show_configured_message(int code, const char* keyword, const char* path)
{
    int shown = show_message(code, path);
    struct stat st;
    if (shown == 0 && stat(path, &st) != 0)
        errorlog("%s %s: the message file cannot be shown: %s", keyword, path, strerror(errno));
    return shown;
}

int show_file(int code, const char* path)
{
    return show_message(code, path);
}

int show_user_message(int code, const char* path)
{
    return show_message_at(code, path, 0);
}

int show_message_about(int code, const char* path, const userfile* subject)
{
    const userfile* outer = cookie_user;
    cookie_user = subject;
    int res = show_message(code, path);
    cookie_user = outer;
    return res;
}

void exec_cookie(int code, const char* cmdline)
{
    char cmd[1024];
    bounded_copy(cmd, cmdline, sizeof(cmd));
    trim_inplace(cmd);
    FILE* out = qorvex_tokenize_popen(cmd, 0);
    if (!out)
        return;
    char line[8192];
    for (int n = 0; n < EXEC_LINES_MAX && fgets(line, sizeof(line), out); ++n) {
        size_t len = strlen(line);
        if (len > 0 && line[len - 1] == '\n')
            line[len - 1] = '\0';
        lreply_noflush(code, "%s", line);
    }
    qv_flush(&ctrl_conn);
    (void) ftpd_pclose(out);   // the program's verdict means nothing here
}

int show_flag_equal(int code, const char* text)
{
    if (text[0] == '/')
        return 0;
    // At most 51 flag characters before the path.
    constexpr size_t FLAGS_MAX = 51;
    int hit = 0;
    size_t i = 0;
    for (; i < FLAGS_MAX && text[i] && text[i] != '/'; ++i)
        if (strchr(cookie_subject().flags, text[i]))
            hit = 1;
    if (!hit)
        return 0;
    char path[1024];
    bounded_copy(path, text + i, sizeof(path));
    return show_message(code, path);
}

// 1 when a group slot of the record holds exactly the name (case counts).
static int same_group(const char (&slot)[15], const char* name)
{
    size_t n = strnlen(slot, sizeof(slot));
    return n > 0 && n == strlen(name) && memcmp(slot, name, n) == 0;
}

int show_group_equal(int code, const char* text)
{
    constexpr size_t GROUP_MAX = 50;
    const char* blank = static_cast<const char*>(memchr(text, ' ', strnlen(text, GROUP_MAX + 1)));
    // Without a blank in reach the line names no path: nothing is shown.
    if (!blank || static_cast<size_t>(blank - text) > GROUP_MAX)
        return 0;
    char group[GROUP_MAX + 1];
    memcpy(group, text, static_cast<size_t>(blank - text));
    group[blank - text] = '\0';
    const userfile& subject = cookie_subject();
    int member = 0;
    for (int i = 0; i < MAX_GROUPS; ++i)
        if (same_group(subject.groups[i], group) || same_group(subject.private_groups[i], group))
            member = 1;
    if (!member)
        return 0;
    char path[1024];
    bounded_copy(path, blank, sizeof(path));
    trim_inplace(path);
    return show_message(code, path);
}

int display_file(int code, const char* path)
{
    FILE* f = fopen(path, "r");
    if (!f)
        return 0;
    char line[1024];
    while (fgets(line, sizeof(line), f)) {
        clean_line(line);
        lreply_noflush(code, "%s", line);
    }
    qv_flush(&ctrl_conn);
    fclose(f);
    return 1;
}

// The name formatted from fmt (cut when longer) under the directory of
// datapath; the whole path must fit.
static int show_named(int code, const char* dir, const char* fmt, va_list ap)
{
    char name[8192];
    vsnprintf(name, sizeof(name), fmt, ap);
    char path[4096];
    qv_sprintf(path, sizeof(path), "%s/%s/%s", datapath, dir, name);
    return show_message(code, path);
}

int show_text(int code, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int res = show_named(code, "text", fmt, ap);
    va_end(ap);
    return res;
}

int show_help(int code, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int res = show_named(code, "help", fmt, ap);
    va_end(ap);
    return res;
}

// The day a log line was written, from the month, day and year words of its
// ctime stamp, at 00:00:00 local time. 1 when a word is missing, 2 when they
// do not make a date, 0 with *when set.
static int log_line_day(const char* line, time_t* when)
{
    char words[5][16];
    const char* p = line;
    for (auto& w : words) {
        p += strspn(p, " ");
        size_t n = strcspn(p, " ");
        if (n == 0)
            return 1;
        bounded_copy(w, p, n + 1 < sizeof(w) ? n + 1 : sizeof(w));
        p += n;
    }
    static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const char* m = strlen(words[1]) == 3 ? strstr(months, words[1]) : nullptr;
    if (!m || (m - months) % 3 != 0 || !is_numeric(words[2]) || !is_numeric(words[4]))
        return 2;
    struct tm tm{};
    tm.tm_mon = static_cast<int>((m - months) / 3);
    tm.tm_mday = atoi(words[2]);
    tm.tm_year = atoi(words[4]) - 1900;
    tm.tm_isdst = -1;
    time_t t = mktime(&tm);
    if (t == static_cast<time_t>(-1))
        return 2;
    *when = t;
    return 0;
}

void show_log(int code, const char* arg, const char* file)
{
    long days = 0;
    char word[1024] = "";
    if (arg) {
        char first[1024] = "", second[1024] = "";
        const char* p = arg + strspn(arg, " ");
        size_t n = strcspn(p, " ");
        bounded_copy(first, p, n + 1 < sizeof(first) ? n + 1 : sizeof(first));
        p += n;
        p += strspn(p, " ");
        n = strcspn(p, " ");
        bounded_copy(second, p, n + 1 < sizeof(second) ? n + 1 : sizeof(second));
        if (first[0] && is_numeric(first)) {
            days = strtol(first, nullptr, 10);
            bounded_copy(word, second, sizeof(word));
        } else {
            bounded_copy(word, first, sizeof(word));
        }
    }

    char path[4096];
    qv_sprintf(path, sizeof(path), "%s/logs/%s", datapath, file);
    struct stat st;
    if (stat(path, &st) != 0) {
        stringreply(code, str::file_open_failed, 0, file);
        return;
    }
    if (st.st_size == 0) {
        stringreply(code, str::log_empty, 0, file);
        return;
    }
    FILE* f = fopen(path, "r");
    if (!f) {
        stringreply(code, str::file_open_failed, 0, file);
        return;
    }
    time_t now = time(nullptr) + zonecorr;
    char line[1024];
    while (fgets(line, sizeof(line), f)) {
        // Only the line feed goes: a line cut by the buffer keeps its last character.
        size_t len = strlen(line);
        if (len > 0 && line[len - 1] == '\n')
            line[len - 1] = '\0';
        if (days > 0) {
            time_t day = 0;
            int bad = log_line_day(line, &day);
            if (bad == 1) {
                stringreply(code, str::log_corrupted_line, 1, file);
                reply(code, "%s", line);
            } else if (bad == 2) {
                stringreply(code, str::log_corrupted_line, 0, file);
            }
            if (bad) {
                fclose(f);
                errorlog("Error: %s log is corrupted: %s", file, line);
                return;
            }
            if ((now - day) / 86400 >= days)
                continue;
        }
        if (word[0] && !strstr(line, word))
            continue;
        lreply_noflush(code, "%s", line);
    }
    fclose(f);
    stringreply(code, str::done, 0);
}

int sitecmd_log(const site_call& call)
{
    show_log(call.code, call.arg, call.file);
    return 0;
}

int show_userfile(const site_call& call)
{
    if (invaliduser(call.arg, 0) != 0) {
        stringreply(call.code, str::no_such_user, 0, call.arg);
        return 1;
    }
    char path[4096];
    qv_sprintf(path, sizeof(path), "%s/users/%s", datapath, call.arg);
    // Plain text: a tagline or comment is the user's own text and may hold
    // anything that would otherwise run as a cookie or a directive.
    display_file(call.code, path);
    stringreply(call.code, str::done, 0);
    return 0;
}

int sitecmd_new(const site_call& call)
{
    const char* arg = call.arg;
    show_text(call.code, "new.head");
    if (!arg)
        show_newx(call.code, nullptr, "10", send_new_row);
    else if (arg[0] == '.')
        show_newx(call.code, ".", arg[1] == ' ' && arg[2] ? arg + 2 : "10", send_new_row);
    else
        show_newx(call.code, nullptr, arg, send_new_row);
    show_text(call.code, "new.foot");
    stringreply(call.code, str::done, 0);
    return 0;
}

// The messages of the directory CWD has just entered, before its success
// reply: each kind in its configuration order.
static void show_dir_messages(const char* dir)
{
    config_entry* cursor = nullptr;
    if (!seen_welcome) {
        int shown = 0;
        while (config_entry* e = getaclentry("newsfile", &cursor)) {
            if (!e->args[0] || !e->args[1])
                break;
            if (has_access("newsfile", 1, 1, e) && show_configured_message(250, "newsfile", e->args[0]) > 1)
                shown = 1;
        }
        if (shown)
            seen_welcome = 1;
    }
    cursor = nullptr;
    while (config_entry* e = getaclentry("msgpath", &cursor)) {
        if (!e->args[0] || !e->args[1] || !e->args[2])
            break;
        // The file lies in the directory users enter, often one they
        // upload to: it runs nothing and includes nothing.
        if (comparedir(e->args[0], dir) && has_access("msgpath", 1, 2, e))
            show_user_message(250, e->args[1]);
    }
    // Description files: a relative name is taken in the directory entered.
    cursor = nullptr;
    while (config_entry* e = getaclentry("show_diz", &cursor)) {
        if (!e->args[0])
            break;
        if (!e->args[1] || has_access("show_diz", 1, 1, e))
            display_file(250, e->args[0]);
    }
    cursor = nullptr;
    while (config_entry* e = getaclentry("show_totals", &cursor)) {
        if (!e->args[0])
            break;
        for (int i = 1; i < CONFIG_MAX_ARGS && e->args[i]; ++i) {
            if (comparedir(e->args[i], dir)) {
                show_bytes(250, atoi(e->args[0]));
                break;
            }
        }
    }
}

int cwd(const char* path)
{
    if (change_dir(path) != 0)
        return 1;
    char dir[4096];
    qv_strcpy(dir, currentdir, sizeof(dir));
    show_dir_messages(dir);
    ack("CWD");
    return 0;
}
