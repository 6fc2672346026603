// Online table, site lock and privileged sections.
#include "core/online.h"

#include "core/log.h"
#include "core/signals.h"
#include "core/state.h"

#include <csignal>
#include <syslog.h>
#include <unistd.h>

static sigset_t saved_sigmask;

// XXX: the shared online table, its extension table and the semaphore are not
// built yet; no slot is claimed, so PID stays -1 and nothing is shown to others.
void init_shm() {}

void clear_pid()
{
    if (PID < 0)
        return;
}

void qorvex_lock()
{
    qv_assert(!is_qorvex_locked());
    // XXX: the semaphore operation comes with the online table.
    site_lock_held = 1;
}

void qorvex_unlock()
{
    qv_assert(is_qorvex_locked());
    site_lock_held = 0;
}

int is_qorvex_locked()
{
    return site_lock_held;
}

void delay_signaling()
{
    if (userid == 0)
        return;
    if (geteuid() == 0) {
        if (delaying)
            return;
        delaying = 1;
        errorlog("delay_signaling was called with euid=0, but delaying wasnt turned on !!!");
        my_assert_fail("0", __FILE__, __LINE__, "delay_signaling");
    }
    if (delaying) {
        // genlog opens its own section; without the guard this report would
        // recurse through it.
        static int reporting;
        if (!reporting) {
            reporting = 1;
            errorlog("called delay_signaling again without calling enable_signaling");
            reporting = 0;
        }
        return;
    }
    delaying = 1;
    if (sigprocmask(SIG_BLOCK, &block_sigmask, &saved_sigmask) < 0)
        syslog(LOG_ERR, "sigprocmask: %m");
}

void enable_signaling()
{
    if (userid == 0)
        return;
    if (geteuid() == 0) {
        if (delaying)
            return;
        delaying = 1;
        errorlog("enable_signaling was called with euid=0, but delaying wasnt turned on !!!");
        my_assert_fail("0", __FILE__, __LINE__, "enable_signaling");
    }
    if (!delaying) {
        errorlog("called enable_signaling again without calling delay_signaling");
        return;
    }
    delaying = 0;
    if (sigprocmask(SIG_SETMASK, &saved_sigmask, nullptr) < 0)
        syslog(LOG_ERR, "sigprocmask: %m");
}
