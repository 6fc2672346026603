// SIGALRM's three uses: the idle time-out between commands, and the
// one-second watchdog that data connections and transfers arm around steps
// that may block. Arming and disarming save and restore the idle seconds.
// The handler records what happened and leaves the I/O to ordinary code, the
// watchdog's limit included: the calls it interrupts fail, and the guarded
// step returns on its own way.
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
#include <sys/time.h>
#include <unistd.h>

// The watchdog's limit and its ticks so far, in seconds.
static int toolong_timeout_max = 0;
static int toolong_timeout_count = 0;

// Set by a tick that did not end the step; taken by watchdog_tick_taken().
static volatile sig_atomic_t watchdog_ticked = 0;
// The watchdog is armed: the alarm's rings are its ticks. The handler stays
// installed throughout; arming and disarming only turn this over, rather
// than swap the handler twice around every step that may block.
static volatile sig_atomic_t watchdog_armed = 0;

typedef void (*sig_handler)(int);
static int toolong_old_alarm = -1;
// The SIGALRM handler this file installed last; null before the first. The
// only other installer, the TLS handshake's limit, puts back what it found.
static sig_handler alarm_handler_now = nullptr;

// The handler interrupts what it lands in (no SA_RESTART): a read, write
// or handshake waiting on the client returns, and its wrapper acts on the
// time-out, or on the watchdog's limit, or goes on after a plain tick.
static void set_alarm_handler(sig_handler h)
{
    struct sigaction sa {};
    sa.sa_handler = h;
    sigfillset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGALRM, &sa, nullptr);
    alarm_handler_now = h;
}

void install_toolong()
{
    set_alarm_handler(toolong);
}

void keep_toolong()
{
    if (alarm_handler_now != toolong)
        set_alarm_handler(toolong);
}

static void watchdog_tick();

void toolong(int sig)
{
    if (watchdog_armed) {
        watchdog_tick();
        return;
    }
    (void) sig;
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
                     escape_for_log(user_shown, sizeof(user_shown), remote.authuser), remote.ip, limit);
    }
    dologout(LOGOUT_STATUS_IDLE);
}

idle_alarm idle_alarm_left()
{
    struct itimerval now {};
    (void) getitimer(ITIMER_REAL, &now);   // fails only for a bad timer kind
    return idle_alarm{static_cast<long long>(now.it_value.tv_sec) * 1000000 + now.it_value.tv_usec};
}

idle_alarm idle_alarm_restart(unsigned seconds)
{
    struct itimerval value {}, old {};
    value.it_value.tv_sec = static_cast<time_t>(seconds);
    (void) setitimer(ITIMER_REAL, &value, &old);   // alarm(seconds), the old value to the microsecond
    return idle_alarm{static_cast<long long>(old.it_value.tv_sec) * 1000000 + old.it_value.tv_usec};
}

void idle_alarm_restore(idle_alarm left)
{
    struct itimerval value {};
    value.it_value.tv_sec = static_cast<time_t>(left.usec / 1000000);
    value.it_value.tv_usec = static_cast<suseconds_t>(left.usec % 1000000);
    (void) setitimer(ITIMER_REAL, &value, nullptr);
}

void init_toolong(int limit)
{
    qv_assert(!watchdog_armed);
    qv_assert(toolong_old_alarm == -1);
    toolong_timeout_max = limit;
    toolong_timeout_count = 0;
    watchdog_ticked = 0;
    watchdog_expired = 0;
    watchdog_armed = 1;
    toolong_old_alarm = static_cast<int>(alarm(1));
}

int clean_toolong()
{
    qv_assert(watchdog_armed);
    int expired = watchdog_expired;
    alarm(static_cast<unsigned>(toolong_old_alarm > 0 ? toolong_old_alarm : 0));
    toolong_old_alarm = -1;
    watchdog_armed = 0;
    watchdog_expired = 0;
    return expired;
}

int try_clean_toolong()
{
    return watchdog_armed ? clean_toolong() : 0;
}

void reset_toolong_timer()
{
    toolong_timeout_count = 0;
    alarm(1);
}

// Runs in the handler, with every signal blocked; records the limit, or the
// tick for the step to poll the control connection outside the handler, and
// ticks again: after the limit too, should it land between a wrapper's
// check and its next blocking call.
static void watchdog_tick()
{
    if (++toolong_timeout_count >= toolong_timeout_max)
        watchdog_expired = 1;
    else
        watchdog_ticked = 1;
    alarm(1);
}

int watchdog_tick_taken()
{
    if (!watchdog_ticked)
        return 0;
    watchdog_ticked = 0;
    return 1;
}

void check_sigalrm()
{
    // Only a privileged section left open holds SIGALRM from one command to
    // the next: every other block is lifted where it is made, and no handler
    // jumps out of its frame with the handler's mask in force. So the mask is
    // asked for only then, not on every command.
    sigset_t current;
    if (delaying && sigprocmask(SIG_BLOCK, nullptr, &current) == 0 && sigismember(&current, SIGALRM)) {
        errorlog("ALRM is BLOCKED !!! fixing... maybe we should clean all blocks on qorvex start, report this to qv devs");
        sigset_t alrm;
        sigemptyset(&alrm);
        sigaddset(&alrm, SIGALRM);
        sigprocmask(SIG_UNBLOCK, &alrm, nullptr);
    }
    if (watchdog_armed)
        my_assert_fail("!watchdog_armed", __FILE__, __LINE__, __func__);
}
