// Signal handlers and the full logout routine. The handlers record what
// arrived and return; act_on_recorded_signals() acts on it in ordinary code.
// Only the ends that cannot wait (a fault, an abort) happen in a handler,
// with async-signal-safe calls; every other end goes through dologout().
#include "base/ending.h"
#include "accounts/state.h"
#include "protocol/signals.h"

#include "accounts/acl.h"
#include "accounts/accountlock.h"
#include "accounts/creditmove.h"
#include "accounts/userfile.h"
#include "base/config.h"
#include "base/conn.h"
#include "base/ending.h"
#include "base/log.h"
#include "base/privsec.h"
#include "base/reply.h"
#include "base/state.h"
#include "base/timeutil.h"
#include "base/tls.h"
#include "core/online.h"
#include "core/state.h"
#include "core/timers.h"
#include "files/pump.h"
#include "files/transfer.h"
#include "files/state.h"
#include "protocol/state.h"
#include "site/oneliners.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <initializer_list>
#include <sys/stat.h>
#include <unistd.h>

static const int randomsig_signals[] = {
    SIGTERM, SIGINT,  SIGQUIT, SIGILL,  SIGTRAP,  SIGABRT,   SIGFPE,  SIGBUS,
    SIGSEGV, SIGSYS,  SIGALRM, SIGTSTP, SIGTTIN,  SIGTTOU,   SIGIO,   SIGXCPU,
    SIGXFSZ, SIGWINCH, SIGVTALRM, SIGPROF, SIGUSR1, SIGUSR2,
};

// Signals whose handler ends the process itself: a fault would strike again
// if the handler returned, and an abort must not come back.
static const int crash_signals[] = {SIGILL, SIGTRAP, SIGABRT, SIGFPE, SIGBUS, SIGSEGV, SIGSYS};

// Recorded by the handlers below; taken by act_on_recorded_signals().
static volatile sig_atomic_t pipe_broken = 0;     // SIGPIPE
static volatile sig_atomic_t ending_signal = 0;   // the first other signal that ends the connection

// The local time's distance from UTC, read at start-up: the crash report may
// not ask the time-zone code.
static long crash_utc_offset = 0;

static void randomsig(int sig);
static void crashsig(int sig);
static void sigreloadconfig(int sig);
static void lostconn(int sig);

static int is_crash_signal(int sig)
{
    for (int c : crash_signals)
        if (c == sig)
            return 1;
    return 0;
}

// Each handler runs with every signal blocked; the previous mask comes back
// when it returns. Without SA_RESTART a read or write waiting on the client
// returns, and its wrapper acts on what the handler recorded.
static void set_handler(int sig, void (*handler)(int), int flags)
{
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigfillset(&sa.sa_mask);
    sa.sa_flags = flags;
    if (sigaction(sig, &sa, nullptr) < 0 && sig == SIGURG)
        errorlog("signal: %m");
}

void hold_signals_until_handled()
{
    // A fault must still end the process at once: the signals it raises
    // stay open.
    sigset_t held;
    sigfillset(&held);
    for (int sig : crash_signals)
        sigdelset(&held, sig);
    sigprocmask(SIG_SETMASK, &held, nullptr);
}

void install_signal_handlers()
{
    // The reload waits for the next command whatever it interrupts.
    set_handler(SIGHUP, sigreloadconfig, SA_RESTART);
    set_handler(SIGPIPE, lostconn, 0);
    set_handler(SIGURG, myoob, SA_RESTART);
    for (int sig : randomsig_signals)
        set_handler(sig, is_crash_signal(sig) ? crashsig : randomsig, 0);
    // Refused by the system; asked for all the same, and the refusal ignored.
    set_handler(SIGKILL, randomsig, 0);
    set_handler(SIGSTOP, randomsig, 0);

    // Only now that every handler stands: a signal held since the start
    // arrives here, and a SIGHUP among them is the reload it asks for.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    sigemptyset(&block_sigmask);
    for (int sig : {SIGHUP, SIGPIPE, SIGURG, SIGKILL, SIGSTOP})
        sigaddset(&block_sigmask, sig);
    for (int sig : randomsig_signals)
        if (sig != SIGSEGV)
            sigaddset(&block_sigmask, sig);

    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local))
        crash_utc_offset = local.tm_gmtoff;
}

// Exit statuses of the signal ends that skip dologout.
constexpr int EXIT_STATUS_ABORT = 6;            // SIGABRT, the assertion report's abort among them
constexpr int EXIT_STATUS_SIGNAL_HELD = 33;     // signals held, or still root before login
constexpr int EXIT_STATUS_CRASH = 255;          // a fault after login: as a lost connection

static void randomsig(int sig)
{
    if (!ending_signal)
        ending_signal = sig;
    // The alarm rings a second later, should this signal have landed between
    // a check of the record and the blocking call after it: the alarm
    // interrupts that call, and this record is acted on before its own.
    alarm(1);
}

// The reload itself waits for the command reader: the code this interrupts
// may be walking the list that the reload frees.
static void sigreloadconfig(int)
{
    reload_requested = 1;
}

// Judged when it arrives: a transfer or an upload check sees its own failed
// write, and a broken data connection must not end the session once the
// transfer has given up on it.
static void lostconn(int)
{
    if (!testing_file && xfer.transflag == TRANSFLAG_EMPTY && !logging_out)
        pipe_broken = 1;
}

// An error-log line made and written with async-signal-safe calls alone, in
// the form of the log writer's: head, then middle (at most middle_max
// characters), then tail. Before the change of root, where lines go to
// syslog, and when the log cannot be opened, nothing is written.
static void crash_log(const char* head, const char* middle, size_t middle_max, const char* tail)
{
    if (!logging_initialized)
        return;
    char line[1024];
    size_t len = 0;
    auto add = [&line, &len](const char* text, size_t max) {
        for (; *text && max > 0 && len < sizeof(line) - 1; --max)
            line[len++] = *text++;
    };
    auto add_number = [&add](unsigned long n) {
        char digits[24];
        char* p = digits + sizeof(digits) - 1;
        *p = '\0';
        do
            *--p = static_cast<char>('0' + n % 10);
        while ((n /= 10) != 0);
        add(p, sizeof(digits));
    };
    char when[25];
    utc_ctime_text(time(nullptr) + zonecorr + crash_utc_offset, when);
    add(when, 24);
    add(" [", 2);
    size_t pid_start = len;
    add_number(static_cast<unsigned long>(getpid()));
    while (len < pid_start + 8)
        line[len++] = ' ';
    add("] ", 2);
    add(head, sizeof(line));
    add(middle, middle_max);
    add(tail, sizeof(line));
    line[len++] = '\n';

    char path[4096 + 32];
    size_t plen = 0;
    for (const char* part : {static_cast<const char*>(datapath), "/logs/error.log"})
        for (; *part && plen < sizeof(path) - 1; ++part)
            path[plen++] = *part;
    path[plen] = '\0';
    // Created 0644 whatever the umask, never through a link: as the log writer does.
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0)
        (void) fchmod(fd, 0644);   // best effort: the line still goes out
    else if (errno == EEXIST)
        fd = open(path, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    // One call: the process ends next. A part of the line (a full disk) is
    // cut back, so the next writer's line does not glue onto it.
    ssize_t n = write(fd, line, len);
    if (n > 0 && static_cast<size_t>(n) < len) {
        off_t end = lseek(fd, 0, SEEK_CUR);
        if (end >= n)
            (void) ftruncate(fd, end - n);
    }
    (void) close(fd);
}

static void crash_log_signal(const char* head, int sig, const char* tail)
{
    char digits[12];
    char* p = digits + sizeof(digits) - 1;
    *p = '\0';
    unsigned n = static_cast<unsigned>(sig);
    do
        *--p = static_cast<char>('0' + n % 10);
    while ((n /= 10) != 0);
    crash_log(head, p, sizeof(digits), tail);
}

static const char held_head[] = "ERROR : signal ";
static const char held_tail[] = " was received while we were blocking signals or while we were uid 0 -> "
                                "skipping logout procedures and stopping qorvex";

// Nothing of the logout is safe here: the line, then the end.
static void crashsig(int sig)
{
    if (sig == SIGABRT)
        _exit(EXIT_STATUS_ABORT);
    if (sig == SIGSEGV) {
        const char* action = online_own_status();
        if (action)
            crash_log("ERROR : qorvex crashed while processing ", action, 255,
                      " !!! please report this to the developers ASAP");
        else
            crash_log("ERROR : qorvex crashed while initializing", "", 0, "");
    } else {
        crash_log_signal("WARNING : qorvex received signal ", sig, "");
    }
    if (delaying || geteuid() == 0) {
        crash_log_signal(held_head, sig, held_tail);
        _exit(EXIT_STATUS_SIGNAL_HELD);
    }
    _exit(EXIT_STATUS_CRASH);
}

[[noreturn]] static void end_on_signal(int sig)
{
    if (sig == SIGTERM)
        errorlog("WARNING : qorvex was terminated from outside by other process");
    else
        errorlog("WARNING : qorvex received signal %d", sig);
    if (delaying || geteuid() == 0) {
        errorlog("%s%d%s", held_head, sig, held_tail);
        _exit(EXIT_STATUS_SIGNAL_HELD);
    }
    (void) chdir("/");   // somewhere that always exists for what logout runs
    signal(SIGABRT, SIG_DFL);
    signal(SIGILL, SIG_DFL);
    connection_lost = 1;
    dologout(-1);
}

void act_on_recorded_signals()
{
    if (logging_out) {
        // A logout that such a signal interrupts finishes without waiting
        // for the client.
        if (idle_expired || ending_signal)
            qv_stop_blocking(&ctrl_conn);
        return;
    }
    if (ending_signal)
        end_on_signal(ending_signal);
    if (pipe_broken) {
        pipe_broken = 0;
        // A transfer and an upload check see their own failed writes.
        if (!testing_file && xfer.transflag == TRANSFLAG_EMPTY) {
            connection_lost = 1;
            dologout(-1);
        }
    }
    if (idle_expired && !connection_timeout)
        idle_logout(SIGALRM);
}

// The logged-in user's part of the logout: the LOGOUT line, the time
// online booked to the user file and the last-online record.
static void book_session(int status, time_t now)
{
    if (logging && status != 10) {
        if (loglogins != IDENTS_SHOWN)
            loginlog("LOGOUT: disabled@disabled (disabled) \"%.23s\" \"%.15s\" \"%.64s\"", uf.name, uf.groups[0],
                     uf.tagline);
        else
            loginlog("LOGOUT: %s@%s (%s) \"%.23s\" \"%.15s\" \"%.64s\"", remote.authuser, remote.host, remote.ip, uf.name,
                     uf.groups[0], uf.tagline);
    }
    userfile_lock user_lock;
    if (user_lock.lockload(uf.name) != 0)
        return;
    if (sess.login_unrecorded) {
        ++ug.login_count;
        ug.last_login = sess.logintime;
    }
    // ctime's first ten characters name the weekday, month and day.
    char then_text[32], now_text[32];
    time_t then = sess.logintime;
    if (ctime_r(&then, then_text) && ctime_r(&now, now_text) && strncmp(then_text, now_text, 10) == 0) {
        ug.time_on_today += now - sess.logintime;
    } else {
        struct tm local;
        localtime_r(&now, &local);
        ug.time_on_today = local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
    }
    (void) user_lock.update(&ug);   // the logout has no one to tell
    if (!has_access("hideuser", 1, 0, nullptr))
        add_lastonline(sess.logintime);
}

// The full logout: what the layers above the base hold is released before the
// base tears the connections down.
void logout_session(int status)
{
    time_t now = time(nullptr);
    if (is_qorvex_locked()) {
        qorvex_unlock();
        errorlog("we were locked in logout... please report this if you can replicate");
    }
    begin_logout(status);
    // The client sees the end now, not after the clean-up below.
    qv_end_ctrl_conn();
    now += zonecorr;

    // A transfer cut short is settled by the transfer code's own hook.
    if (xfer.transflag != TRANSFLAG_EMPTY)
        settle_cut_transfer();
    xfer.transflag = TRANSFLAG_EMPTY;

    // Root for the files the logout writes; a failed raise is logged there,
    // and the user's own rights write what they can.
    (void) become_root_until_exit();
    // The upload record this session kept, now that no upload is left.
    remove_upload_move();

    if (sess.logged_in)
        book_session(status, now);

    clear_pid();
    clear_user_struct(&uf);
    clear_user_struct(&ug);
    base_logout(status);
}
