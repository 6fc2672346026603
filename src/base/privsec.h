// Privileged sections: the handled signals held and the effective id 0 around
// a call that needs root after login, such as opening a site file.
#pragma once

// The signal part of a privileged section. Both do nothing while userid is 0
// (before login, or for an account with numeric id 0).
void delay_signaling();
void enable_signaling();

// Signals held and effective id 0 for the object's lifetime. Not nestable.
struct priv_section {
    priv_section();                  // delay_signaling(), then seteuid(0), checked
    ~priv_section();                 // previous effective id back, checked; enable_signaling()
    priv_section(const priv_section&) = delete;
    priv_section& operator=(const priv_section&) = delete;

private:
    unsigned saved_euid;
};
