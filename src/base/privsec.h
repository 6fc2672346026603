// Privileged sections: the handled signals held and the effective id 0 around
// a call that needs root after login, such as opening a site file.
#pragma once

#include <sys/types.h>

// The effective user id, kept here rather than asked of the system: every
// change of it after start-up goes through set_effective_uid (the login's
// drop, the sections' raises and drops, the logout's raise), so the kept id
// is the process's own. A child made by fork() inherits it with the ids.
uid_t effective_uid();
// seteuid(uid), the kept id following it. 0, or -1 with errno; after a
// failure the id is asked of the system again at the next look.
int set_effective_uid(uid_t uid);

// The signal part of a privileged section. Both do nothing while userid is 0
// (before login, or for an account with numeric id 0).
void delay_signaling();
void enable_signaling();

// The logout's raise: signals held and effective id 0 until the process
// ends. No section is open after it, so the writers' own sections inside the
// logout find root already, as before login. 0, or -1 with errno, logged to
// syslog: the logout then goes on as the user.
int become_root_until_exit();

// Signals held and effective id 0 for the object's lifetime. One opened
// inside another does nothing: the outer one raised, and drops at its end,
// so that writes that follow each other share one raise and one drop.
// Every change of ids after login goes through one of these: a raise that
// fails never goes on as if raised, and a drop that fails ends the session,
// since going on as root is the danger.
struct priv_section {
    priv_section();                  // delay_signaling(), then seteuid(0); a failure is the assertion report
    // For a writer that may run inside a section or before login (a log
    // line): nothing when the process is root already. A failed raise opens
    // no section and leaves held() false: the caller does without root.
    enum when_needed_tag { WHEN_NEEDED };
    explicit priv_section(when_needed_tag);
    ~priv_section();                 // previous effective id back, checked; enable_signaling()
    priv_section(const priv_section&) = delete;
    priv_section& operator=(const priv_section&) = delete;

    bool held() const { return held_root; }

private:
    unsigned saved_euid;
    bool opened = false;             // this object raised, and drops on its end
    bool held_root = false;
};
