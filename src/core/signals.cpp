// Signal handlers, the logout routine, fatal() and the assertion report.
// Handlers run on top of whatever they interrupted and never return into it
// when they end the connection: every end goes through dologout().
#include "core/signals.h"

#include "accounts/userfile.h"
#include "core/config.h"
#include "core/conn.h"
#include "core/log.h"
#include "core/online.h"
#include "core/reply.h"
#include "core/settings.h"
#include "core/state.h"
#include "core/tls.h"
#include "files/pump.h"
#include "files/state.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <unistd.h>

static const int randomsig_signals[] = {
    SIGTERM, SIGINT,  SIGQUIT, SIGILL,  SIGTRAP,  SIGABRT,   SIGFPE,  SIGBUS,
    SIGSEGV, SIGSYS,  SIGALRM, SIGTSTP, SIGTTIN,  SIGTTOU,   SIGIO,   SIGXCPU,
    SIGXFSZ, SIGWINCH, SIGVTALRM, SIGPROF, SIGUSR1, SIGUSR2,
};

static void set_handler(int sig, void (*handler)(int))
{
    struct sigaction sa {};
    sa.sa_handler = handler;
    // Each handler runs with every signal blocked; the previous mask comes
    // back when it returns.
    sigfillset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (sigaction(sig, &sa, nullptr) < 0 && sig == SIGURG)
        errorlog("signal: %m");
}

void install_signal_handlers()
{
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    set_handler(SIGHUP, sigreloadconfig);
    set_handler(SIGPIPE, lostconn);
    set_handler(SIGURG, myoob);
    for (int sig : randomsig_signals)
        set_handler(sig, randomsig);
    // Refused by the system; asked for all the same, and the refusal ignored.
    set_handler(SIGKILL, randomsig);
    set_handler(SIGSTOP, randomsig);

    sigemptyset(&block_sigmask);
    for (int sig : {SIGHUP, SIGPIPE, SIGURG, SIGKILL, SIGSTOP})
        sigaddset(&block_sigmask, sig);
    for (int sig : randomsig_signals)
        if (sig != SIGSEGV)
            sigaddset(&block_sigmask, sig);
}

void randomsig(int sig)
{
    if (sig == SIGABRT)
        _exit(6);
    if (sig == SIGSEGV) {
        const char* action = online_own_status();
        if (action)
            errorlog("ERROR : qorvex crashed while processing %.255s !!! please report this to the developers ASAP",
                     action);
        else
            errorlog("ERROR : qorvex crashed while initializing");
    } else if (sig == SIGTERM) {
        errorlog("WARNING : qorvex was terminated from outside by other process");
    } else {
        errorlog("WARNING : qorvex received signal %d", sig);
    }
    if (delaying || geteuid() == 0) {
        errorlog("ERROR : signal %d was received while we were blocking signals or while we were uid 0 -> "
                 "skipping logout procedures and stopping qorvex",
                 sig);
        _exit(33);
    }
    (void) chdir("/");   // somewhere that always exists for what logout runs
    signal(SIGABRT, SIG_DFL);
    signal(SIGILL, SIG_DFL);
    connection_lost = 1;
    dologout(-1);
}

void sigreloadconfig(int)
{
    const char* name = get_from_acl("reload_config", nullptr);
    if (!name)
        return;
    // The name points into the text that the reload frees.
    char path[4096];
    if (strlen(name) >= sizeof(path))
        return;
    strcpy(path, name);
    cleanup_acl();
    if (!readacl(path)) {
        stringreply(530, 612, 0, path);
        errorlog("Error reading config file");
        dologout(0);
    }
}

void lostconn(int)
{
    int saved_errno = errno;
    if (testing_file || transflag != TRANSFLAG_EMPTY || logging_out) {
        errno = saved_errno;
        return;
    }
    connection_lost = 1;
    dologout(-1);
}

void dologout(int status)
{
    time_t now = time(nullptr);
    if (is_qorvex_locked()) {
        qorvex_unlock();
        errorlog("we were locked in logout... please report this if you can replicate");
    }
    if (logging_out) {
        errorlog("we crashed during logout, avoiding loop... please report this if you can replicate");
        exit(status == 10 ? 1 : status);
    }
    logging_out = 1;
    // After a lost connection nothing more can arrive, and the flush the
    // signal interrupted may already have written what is queued.
    if (ctrl_conn.buffering && !connection_lost)
        qv_flush(&ctrl_conn);
    now += zonecorr;
    (void) now;   // XXX: the time online is booked with the user record

    // XXX: a transfer cut short is settled (upload check, download credits)
    // once transfers exist.
    transflag = TRANSFLAG_EMPTY;

    delay_signaling();
    (void) seteuid(0);   // already root before login; nothing to report after it

    // XXX: the LOGOUT line, the time online and the last-online record come
    // with the login code; nobody can be logged in yet.

    cleanup_acl();
    clear_pid();
    qv_close_data();
    clear_user_struct(&uf);
    clear_user_struct(&ug);

    if (ctrl_conn.buffering) {
        if (connection_lost)
            qv_discard_buffer(&ctrl_conn);
        else
            qv_activate_buffer(&ctrl_conn, 0);
    }
    if (ctrl_conn.ssl)
        tls_close_session(&ctrl_conn);
    ctrl_conn.rsock = -1;
    ctrl_conn.wsock = -1;
    qv_assert_conn_empty(&ctrl_conn);
    tls_cleanup();

    exit(status == 10 ? 1 : status);
}

void fatal(const char* msg)
{
    stringreply(451, 552, 0, msg);
    stringreply(221, 553, 0);
    errorlog("called fatal() with %s", msg);
    dologout(0);
}

void my_assert_fail(const char* expr, const char* file, int line, const char* func)
{
    static int reported = 0;
    if (reported)
        abort();
    reported = 1;
    // The reply first, as on every way out: the log line may wait for a lock.
    if (ctrl_conn.buffering) {
        reply(550, "ASSERT: (%s) in file %s line %d inside function %s", expr, file, line, func);
    }
    errorlog("ASSERT: (%s) in file %s line %d inside function %s", expr, file, line, func);
    if (logging_out)
        abort();
    dologout(0);
}
