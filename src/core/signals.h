// The ends of a connection: the logout routine, the fatal reply, the assertion
// report, and the signal handlers that lead to them.
#pragma once

// The dologout status of an idle time-out; the process exits 1.
constexpr int LOGOUT_STATUS_IDLE = 10;

// Ends the process; LOGOUT_STATUS_IDLE exits 1, -1 exits 255.
[[noreturn]] void dologout(int status);
// Replies 451/221, logs and logs out with status 0.
[[noreturn]] void fatal(const char* msg);
// Logs and replies the broken condition, then logs out (or aborts when a
// logout is already running or a report was already made).
[[noreturn]] void my_assert_fail(const char* expr, const char* file, int line, const char* func);

#define qv_assert(expr) \
    ((expr) ? (void) 0 : my_assert_fail(#expr, __FILE__, __LINE__, __func__))

void randomsig(int sig);
void sigreloadconfig(int sig);
void lostconn(int sig);

// Installs every handler of the daemon and builds block_sigmask.
void install_signal_handlers();
