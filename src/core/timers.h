// The idle time-out, the daily time limit and the one-second watchdog; all
// run on SIGALRM, one at a time.
#pragma once

// SIGALRM's handler, installed once for all its uses: while the watchdog is
// armed (init_toolong to clean_toolong) a tick of it; between commands it
// records that the idle time is up (idle_expired) and rings again every
// second until that is acted on.
void toolong(int sig);
// Installs toolong for SIGALRM.
void install_toolong();
// The same between commands: installs toolong unless it is the handler
// this file installed last.
void keep_toolong();
// The idle time-out: a 421 that does not wait on the client, the TIMEOUT
// line and the logout. sig is SIGALRM after the alarm, 0 for a step found
// stalled without it.
[[noreturn]] void idle_logout(int sig);
// The idle alarm as it stands, read and put back to the microsecond. alarm()
// answers in seconds rounded to the nearest, so a look and a restore for
// every command would hold the time still for a client that sends commands
// more often than every half second. usec 0: no alarm.
struct idle_alarm {
    long long usec;
};
idle_alarm idle_alarm_left();
// alarm(seconds) in one call that also gives the alarm as it stood.
idle_alarm idle_alarm_restart(unsigned seconds);
void idle_alarm_restore(idle_alarm left);
void init_toolong(int limit);
// Disarms the watchdog; 1 when its limit was reached (watchdog_expired).
int clean_toolong();
// clean_toolong() when the watchdog is armed, else 0: for ways out that may
// come before or after the arming.
int try_clean_toolong();
void reset_toolong_timer();
// 1 once for a tick of the watchdog since the last call, else 0: the handler
// only records the tick, and the guarded step polls the control connection
// between its blocking calls when it gets 1.
int watchdog_tick_taken();
void check_sigalrm();
