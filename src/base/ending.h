// The ends of a connection that every layer may reach: the logout, the fatal
// reply and the assertion report. The full logout belongs to the protocol
// layer, which installs it at start-up; until then (and in tools and tests
// that link only the lower layers) the base's own teardown runs.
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

// The routine dologout() hands the process to. It must not return.
using logout_routine = void (*)(int status);
void set_logout_routine(logout_routine routine);

// The first step of every logout routine: a logout that recurses exits at
// once; otherwise what is queued for the client is flushed.
void begin_logout(int status);

// The part of the logout that only needs the base: end the control
// connection (what is queued written or dropped, the TLS close alert, the
// socket shut down), close the data connection, and exit with the status
// dologout() documents.
[[noreturn]] void base_logout(int status);
