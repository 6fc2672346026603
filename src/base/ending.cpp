// dologout() and the two reports that end a connection. The layers above add
// their own steps to the logout by installing the routine that runs them.
#include "base/ending.h"

#include "base/config.h"
#include "base/conn.h"
#include "base/log.h"
#include "base/reply.h"
#include "base/state.h"

#include <cstdlib>
#include <cstring>

static logout_routine installed_logout = nullptr;

constexpr int LOGOUT_WRITE_SECONDS = 3;   // a write of the control connection at logout

void set_logout_routine(logout_routine routine)
{
    installed_logout = routine;
}

void dologout(int status)
{
    if (installed_logout)
        installed_logout(status);
    begin_logout(status);
    base_logout(status);
}

void begin_logout(int status)
{
    if (logging_out) {
        errorlog("we crashed during logout, avoiding loop... please report this if you can replicate");
        exit(status == LOGOUT_STATUS_IDLE ? 1 : status);
    }
    logging_out = 1;
    // Signals are held for most of the logout, so no alarm can end a write
    // that waits on a client who stopped reading: each is bounded here. A
    // data connection still open belongs to a transfer cut short, whose
    // queued bytes nobody needs: it only gets what fits at once. The control
    // connection's last replies and its TLS close get a few seconds.
    qv_stop_blocking(&data_conn);
    qv_bound_writes(&ctrl_conn, LOGOUT_WRITE_SECONDS);
    // After a lost connection nothing more can arrive, and the flush the
    // signal interrupted may already have written what is queued.
    if (ctrl_conn.buffering && !connection_lost)
        qv_flush(&ctrl_conn);
}

void base_logout(int status)
{
    qv_close_data();
    qv_end_ctrl_conn();
    cleanup_acl();
    // The TLS contexts and the library's state go with the process: freeing
    // them first would only spend time.
    exit(status == LOGOUT_STATUS_IDLE ? 1 : status);
}

void fatal(const char* msg)
{
    stringreply(451, str::fatal_error, 0, msg);
    stringreply(221, str::closing_connection, 0);
    errorlog("called fatal() with %s", msg);
    dologout(0);
}

void my_assert_fail(const char* expr, const char* file, int line, const char* func)
{
    static int reported = 0;
    if (reported)
        abort();
    reported = 1;
    // The source file's base name: where the daemon was built is no client's business.
    const char* slash = strrchr(file, '/');
    const char* name = slash ? slash + 1 : file;
    errorlog("ASSERT: (%s) in file %s line %d inside function %s", expr, name, line, func);
    if (ctrl_conn.buffering) {
        reply(550, "ASSERT: (%s) in file %s line %d inside function %s", expr, name, line, func);
    }
    if (logging_out)
        abort();
    dologout(0);
}
