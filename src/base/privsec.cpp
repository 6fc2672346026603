// Privileged sections. Signals are held first so that no handler runs (and
// logs, or logs out) while the process is root.
#include "base/privsec.h"

#include "base/ending.h"
#include "base/log.h"
#include "base/state.h"

#include <cerrno>
#include <csignal>
#include <syslog.h>
#include <unistd.h>

static sigset_t saved_sigmask;
static int priv_section_open;

// Written by set_effective_uid alone; UNKNOWN_EUID until the first look and
// after a failed change.
constexpr uid_t UNKNOWN_EUID = static_cast<uid_t>(-1);
static uid_t kept_euid = UNKNOWN_EUID;

uid_t effective_uid()
{
    if (kept_euid == UNKNOWN_EUID)
        kept_euid = geteuid();
    return kept_euid;
}

int set_effective_uid(uid_t uid)
{
    if (seteuid(uid) == 0) {
        kept_euid = uid;
        return 0;
    }
    int saved = errno;
    kept_euid = UNKNOWN_EUID;
    errno = saved;
    return -1;
}

// Root outside a section: a raise that skipped the signal hold, reported
// once as the program's own fault.
static void report_root_without_delay(const char* caller)
{
    delaying = 1;
    errorlog("%s was called with euid=0, but delaying wasnt turned on !!!", caller);
    my_assert_fail("0", __FILE__, __LINE__, caller);
}

void delay_signaling()
{
    if (userid == 0)
        return;
    if (effective_uid() == 0) {
        if (delaying)
            return;
        report_root_without_delay("delay_signaling");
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
    if (effective_uid() == 0) {
        if (delaying)
            return;
        report_root_without_delay("enable_signaling");
    }
    if (!delaying) {
        errorlog("called enable_signaling again without calling delay_signaling");
        return;
    }
    delaying = 0;
    if (sigprocmask(SIG_SETMASK, &saved_sigmask, nullptr) < 0)
        syslog(LOG_ERR, "sigprocmask: %m");
}

// A logout that starts inside a section (an assertion report, a fatal
// error) finds root already.
int become_root_until_exit()
{
    delay_signaling();
    if (set_effective_uid(0) == 0)
        return 0;
    int saved = errno;
    syslog(LOG_ERR, "seteuid(0) at logout: %m");
    errno = saved;
    return -1;
}

priv_section::priv_section()
{
    // Inside another section, root already: the outer one drops.
    if (priv_section_open && effective_uid() == 0 && (delaying || userid == 0)) {
        held_root = true;
        return;
    }
    qv_assert(!priv_section_open);
    priv_section_open = 1;
    delay_signaling();
    saved_euid = effective_uid();
    // Root already (before login): nothing to raise.
    int rc = saved_euid == 0 ? 0 : set_effective_uid(0);
    if (rc != 0) {
        // No section is open for the report's own log line to trip over.
        enable_signaling();
        priv_section_open = 0;
    }
    qv_assert(rc == 0);
    opened = true;
    held_root = true;
}

priv_section::priv_section(when_needed_tag)
{
    saved_euid = effective_uid();
    if (saved_euid == 0) {
        held_root = true;
        return;
    }
    if (priv_section_open)
        return;   // one is open without root: its raise failed, and is being reported
    delay_signaling();
    if (set_effective_uid(0) != 0) {
        enable_signaling();
        return;
    }
    priv_section_open = 1;
    opened = true;
    held_root = true;
}

priv_section::~priv_section()
{
    if (!opened)
        return;
    // A drop that the system refused leaves root: the assertion report ends
    // the session rather than let it go on.
    if (saved_euid != 0) {
        int rc = set_effective_uid(saved_euid);
        qv_assert(rc == 0);
    }
    qv_assert(effective_uid() == saved_euid);
    enable_signaling();
    priv_section_open = 0;
}
