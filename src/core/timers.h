// The idle time-out, the daily time limit and the one-second watchdog; all
// run on SIGALRM, one at a time.
#pragma once

// SIGALRM between commands: 421 and logout after the idle time. 0 when
// called directly (a stalled step), the signal number from the alarm.
[[noreturn]] void toolong(int sig);
void init_toolong(int limit);
void clean_toolong();
// clean_toolong() when the watchdog is armed: for ways out that may come
// before or after the arming.
void try_clean_toolong();
void reset_toolong_timer();
void check_sigalrm();
