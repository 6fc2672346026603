// SIGALRM's three uses: the idle time-out between commands, and the
// one-second watchdog that data connections and transfers arm around steps
// that may block. Arming and disarming save and restore the idle seconds.
// The handlers record what happened and leave the I/O to ordinary code; only
// the watchdog's limit leaves the step from the handler, by its jump.
#include "core/timers.h"

#include "accounts/state.h"
#include "base/conn.h"
#include "base/ending.h"
#include "base/log.h"
#include "base/reply.h"
#include "base/state.h"
#include "base/strutil.h"
#include "core/state.h"

#include <csignal>
#include <unistd.h>

// The watchdog's limit and its ticks so far, in seconds.
static int toolong_timeout_max = 0;
static int toolong_timeout_count = 0;

// Set by a tick that did not end the step; taken by watchdog_poll_if_ticked().
static volatile sig_atomic_t watchdog_ticked = 0;

typedef void (*sig_handler)(int);
static sig_handler toolong_oldsig = nullptr;
static int toolong_old_alarm = -1;

// The idle alarm interrupts what it lands in (no SA_RESTART): a read or write
// waiting on the client returns, and its wrapper acts on the time-out. The
// watchdog's ticks let interrupted calls go on; its limit jumps out instead.
static sig_handler set_alarm_handler(sig_handler h)
{
    struct sigaction sa {}, old {};
    sa.sa_handler = h;
    sigfillset(&sa.sa_mask);
    sa.sa_flags = h == toolong ? 0 : SA_RESTART;
    sigaction(SIGALRM, &sa, &old);
    return old.sa_handler;
}

void install_toolong()
{
    set_alarm_handler(toolong);
}

void toolong(int)
{
    idle_expired = 1;
    // The alarm rings again a second later, should this one have landed
    // between a check of the flag and the blocking call after it.
    alarm(1);
}

void idle_logout(int sig)
{
    // Once: the alarm keeps ringing, and the failed writes below give
    // act_on_signals its turn.
    connection_timeout = 1;
    idle_expired = 0;
    // During a transfer the limit that ran out is the transfer's own.
    int limit = transfer_stall_timeout > 0 ? transfer_stall_timeout : idle_timeout;
    // The client may have stopped reading. The 421 gets one attempt that
    // cannot wait, and so does everything the logout still writes.
    qv_stop_blocking(&ctrl_conn);
    if (sig > 0)
        stringreply(421, str::idle_timeout, 0, limit);
    else
        reply(421, "Timeout : closing control connection.");
    if (logging) {
        char user_shown[LOG_TEXT_SIZE];
        const char* who = uf.name[0] ? uf.name : "unknown";   // the account, once logged in
        if (loglogins)
            loginlog("TIMEOUT: %s (disabled@disabled) timed out after being idle %d seconds.", who,
                     limit);
        else
            loginlog("TIMEOUT: %s (%s@%s) timed out after being idle %d seconds.", who,
                     escape_for_log(user_shown, sizeof(user_shown), authuser), remoteip, limit);
    }
    dologout(LOGOUT_STATUS_IDLE);
}

static void toolong_handler(int sig);

void init_toolong(int limit)
{
    toolong_timeout_max = limit;
    toolong_timeout_count = 0;
    watchdog_ticked = 0;
    toolong_oldsig = set_alarm_handler(toolong_handler);
    qv_assert(toolong_oldsig == toolong);
    qv_assert(toolong_old_alarm == -1);
    toolong_old_alarm = static_cast<int>(alarm(1));
}

void clean_toolong()
{
    alarm(static_cast<unsigned>(toolong_old_alarm > 0 ? toolong_old_alarm : 0));
    toolong_old_alarm = -1;
    qv_assert(toolong_oldsig == toolong);
    toolong_oldsig = set_alarm_handler(toolong);
    qv_assert(toolong_oldsig == toolong_handler);
    toolong_oldsig = nullptr;
}

void try_clean_toolong()
{
    if (toolong_oldsig)
        clean_toolong();
}

void reset_toolong_timer()
{
    toolong_timeout_count = 0;
    alarm(1);
}

// Runs with every signal blocked; either leaves the guarded step through
// toolong_jmp or records the tick, for the step to poll the control
// connection outside the handler, and ticks again.
static void toolong_handler(int sig)
{
    if (sig > 0)
        qv_assert(sig == SIGALRM);
    if (++toolong_timeout_count >= toolong_timeout_max)
        siglongjmp(toolong_jmp, 1);
    watchdog_ticked = 1;
    alarm(1);
}

void watchdog_poll_if_ticked()
{
    if (!watchdog_ticked)
        return;
    watchdog_ticked = 0;
    if (watchdog_poll)
        watchdog_poll();
}

void check_sigalrm()
{
    sigset_t current;
    sigprocmask(SIG_BLOCK, nullptr, &current);
    if (sigismember(&current, SIGALRM)) {
        errorlog("ALRM is BLOCKED !!! fixing... maybe we should clean all blocks on qorvex start, report this to qv devs");
        sigset_t alrm;
        sigemptyset(&alrm);
        sigaddset(&alrm, SIGALRM);
        sigprocmask(SIG_UNBLOCK, &alrm, nullptr);
    }
    if (toolong_oldsig != nullptr)
        my_assert_fail("toolong_oldsig == ((void *)0)", __FILE__, __LINE__, __func__);
}
