// The welcome text of a login, shown as the login shows it (show_message,
// every line through cookiefmt and the reply writer into the buffered control
// connection), once with its cookies and once written out literally, the two
// alternating, in one process. The control connection writes to standard
// output, which the caller points at a sink.
//
//   cookies_welcome CONF USER WELCOME PLAIN COUNT OTHERS
//
// CONF is the site's configuration (its datapath holds the user files of USER
// and of user01 ... userOTHERS, who are online too), WELCOME the text with
// cookies; PLAIN is written here: the same lines with the cookies' values in
// place. Each text is shown COUNT times. Prints on standard error
// "<seconds with cookies> <seconds literal> <lines> <cookies>".
#include "accounts/state.h"
#include "accounts/userfile.h"
#include "base/config.h"
#include "base/conn.h"
#include "base/settings.h"
#include "base/state.h"
#include "base/strutil.h"
#include "core/state.h"
#include "site/cookies.h"
#include "site/messages.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

void fill_slot(online_slot& s, int pid, const char* user, const char* dir, time_t since)
{
    s.procid = pid;
    bounded_copy(s.username, user, sizeof(s.username));
    bounded_copy(s.tagline, "on the site", sizeof(s.tagline));
    bounded_copy(s.host, "someone@127.0.0.1", sizeof(s.host));
    bounded_copy(s.currentdir, dir, sizeof(s.currentdir));
    bounded_copy(s.status, "IDLE", sizeof(s.status));
    s.groupid = 300;
    s.login_time = static_cast<int32_t>(since + zonecorr);
}

// The state a login leaves before show_welcome(): settings, the user's
// record in uf, the online table with the own slot, the preloaded templates.
bool log_in(const char* conf, const char* user, int others)
{
    if (readacl(conf) != 1) {
        fprintf(stderr, "cannot read %s\n", conf);
        return false;
    }
    read_datapath_setting();
    read_path_settings();
    read_remaining_settings();
    if (load_userfile(user) != 0) {
        fprintf(stderr, "cannot load user %s under %s\n", user, datapath);
        return false;
    }
    copy_user(&uf, &ug);
    init_cookie();

    // The slots a login finds: its own, claimed by init_shm at connection
    // time, and the other users' in the slots after it.
    max_users = static_cast<int>(get_from_acl_numeric("max_users", 10));
    if (others + 1 > max_users) {
        fprintf(stderr, "%d users do not fit in %d slots\n", others + 1, max_users);
        return false;
    }
    static std::vector<online_slot> table;
    table.assign(static_cast<size_t>(max_users), online_slot{});
    online = table.data();
    time_t now = time(nullptr);
    fill_slot(table[0], getpid(), user, "/site", now);
    own_slot = 0;
    for (int i = 1; i <= others; ++i) {
        char name[24];
        snprintf(name, sizeof(name), "user%02d", i);
        fill_slot(table[static_cast<size_t>(i)], getpid() + i, name, "/site/incoming", now - 60 * i);
    }
    qv_strcpy(home, "/site", sizeof(home));
    qv_strcpy(currentdir, "/site", sizeof(currentdir));
    dolreplies = 1;
    return true;
}

// PLAIN: each line of WELCOME expanded, its percent signs doubled so that
// showing it gives the expansion back.
bool write_plain(const char* welcome, const char* plain)
{
    FILE* in = fopen(welcome, "r");
    FILE* out = fopen(plain, "w");
    if (!in || !out) {
        fprintf(stderr, "cannot open %s or %s\n", welcome, plain);
        return false;
    }
    char line[1024];
    char expanded[1024];
    while (fgets(line, sizeof(line), in)) {
        line[strcspn(line, "\n")] = '\0';
        cookiefmt(230, line, expanded, sizeof(expanded), nullptr);
        for (const char* p = expanded; *p; ++p) {
            if (*p == '%')
                fputc('%', out);
            fputc(*p, out);
        }
        fputc('\n', out);
    }
    fclose(in);
    return fclose(out) == 0;
}

// What the client receives for the file.
std::string shown(int pipe_read, const char* path)
{
    show_message(230, path);
    std::string got;
    char buf[65536];
    ssize_t n = read(pipe_read, buf, sizeof(buf));
    if (n > 0)
        got.assign(buf, static_cast<size_t>(n));
    return got;
}

int count_cookies(const char* path)
{
    FILE* f = fopen(path, "r");
    if (!f)
        return 0;
    int n = 0;
    int prev = 0;
    for (int c; (c = fgetc(f)) != EOF; prev = c)
        if (prev == '%' && c == '[')
            ++n;
    fclose(f);
    return n;
}

double seconds_of(const char* path)
{
    auto t = std::chrono::steady_clock::now();
    show_message(230, path);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 7)
        return 2;
    const char* welcome = argv[3];
    const char* plain = argv[4];
    long count = strtol(argv[5], nullptr, 10);
    if (!log_in(argv[1], argv[2], atoi(argv[6])))
        return 1;

    // The connection keeps one descriptor; a pipe stands there while the two
    // texts are compared, then the sink.
    int conn_fd = dup(1);
    int p[2];
    if (conn_fd < 0 || pipe(p) != 0 || dup2(p[1], conn_fd) < 0)
        return 1;
    ctrl_conn.rsock = -1;
    ctrl_conn.wsock = conn_fd;
    qv_activate_buffer(&ctrl_conn, 1);
    // The clock cookie may tick between writing the literal text and showing
    // the other; a second try falls within one second.
    std::string with, without;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (!write_plain(welcome, plain))
            return 1;
        with = shown(p[0], welcome);
        without = shown(p[0], plain);
        if (with == without)
            break;
    }
    if (with != without || with.empty()) {
        fprintf(stderr, "the two texts differ:\n%s--\n%s", with.c_str(), without.c_str());
        return 1;
    }
    int lines = 0;
    for (char c : with)
        lines += c == '\n';
    if (dup2(1, conn_fd) < 0)
        return 1;

    double cookies = 0;
    double literal = 0;
    // Alternate which goes first, so neither always follows the other.
    for (long i = 0; i < count; ++i) {
        if (i % 2 == 0) {
            cookies += seconds_of(welcome);
            literal += seconds_of(plain);
        } else {
            literal += seconds_of(plain);
            cookies += seconds_of(welcome);
        }
    }
    fprintf(stderr, "%.6f %.6f %d %d\n", cookies, literal, lines, count_cookies(welcome));
    return 0;
}
