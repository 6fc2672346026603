// Signal handlers and the full logout routine. Handlers run on top of whatever they interrupted and never return into it
// when they end the connection: every end goes through dologout().
#include "base/ending.h"
#include "accounts/state.h"
#include "protocol/signals.h"

#include "accounts/userfile.h"
#include "base/config.h"
#include "base/conn.h"
#include "base/ending.h"
#include "base/log.h"
#include "base/privsec.h"
#include "base/reply.h"
#include "base/state.h"
#include "base/tls.h"
#include "core/online.h"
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

static void randomsig(int sig);
static void sigreloadconfig(int sig);
static void lostconn(int sig);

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

// Exit statuses of the signal ends that skip dologout.
constexpr int EXIT_STATUS_ABORT = 6;            // SIGABRT, the assertion report's abort among them
constexpr int EXIT_STATUS_SIGNAL_HELD = 33;     // signals held, or still root before login

static void randomsig(int sig)
{
    if (sig == SIGABRT)
        _exit(EXIT_STATUS_ABORT);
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
        _exit(EXIT_STATUS_SIGNAL_HELD);
    }
    (void) chdir("/");   // somewhere that always exists for what logout runs
    signal(SIGABRT, SIG_DFL);
    signal(SIGILL, SIG_DFL);
    connection_lost = 1;
    dologout(-1);
}

static void sigreloadconfig(int)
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
        stringreply(530, str::config_unreadable, 0, path);
        errorlog("Error reading config file");
        dologout(0);
    }
}

static void lostconn(int)
{
    int saved_errno = errno;
    if (testing_file || transflag != TRANSFLAG_EMPTY || logging_out) {
        errno = saved_errno;
        return;
    }
    connection_lost = 1;
    dologout(-1);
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
    if (logging_out) {
        errorlog("we crashed during logout, avoiding loop... please report this if you can replicate");
        exit(status == LOGOUT_STATUS_IDLE ? 1 : status);
    }
    logging_out = 1;
    // After a lost connection nothing more can arrive, and the flush the
    // signal interrupted may already have written what is queued.
    if (ctrl_conn.buffering && !connection_lost)
        qv_flush(&ctrl_conn);
    // The client sees the end now, not after the clean-up below.
    qv_end_ctrl_conn();
    now += zonecorr;
    (void) now;   // XXX: the time online is booked with the user record

    // XXX: a transfer cut short is settled (upload check, download credits)
    // once transfers exist.
    transflag = TRANSFLAG_EMPTY;

    delay_signaling();
    (void) seteuid(0);   // already root before login; nothing to report after it

    // XXX: the LOGOUT line, the time online and the last-online record come
    // with the login code; nobody can be logged in yet.

    clear_pid();
    clear_user_struct(&uf);
    clear_user_struct(&ug);
    base_logout(status);
}
