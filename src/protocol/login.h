// Identification of the client (bouncer IDNT line, ident query) and login.
#pragma once

#include "accounts/pwdb.h"

#include <ctime>
#include <sys/socket.h>
#include <type_traits>

// The account's passwd entry while a login is under way or done: copies of
// its own, since the database list it came from is replaced by later opens.
struct login_entry {
    char name[PW_LINE_SIZE];
    char passwd[PW_LINE_SIZE];
    char dir[PW_LINE_SIZE];
    unsigned uid;
    unsigned gid;
    int valid;
};

// The session record: the login's state, who the client is and what it has
// learnt of the account, kept in sess (protocol/state.h). It starts zeroed,
// as reset_session_record() leaves it.
struct session_record {
    // Set by USER and PASS; read by the grammar's login check, the command
    // reader, STAT, QUIT and the SITE commands.
    int logged_in;
    int askpasswd;               // USER seen, PASS awaited
    // The login's own count and time are not yet in the user file (it could
    // not be locked or written, a full disk say): logout books them.
    int login_unrecorded;
    // Set after the first EMULATE, whose "-emulate" check is then skipped.
    int emulator;

    // USER's name until PASS takes it; USER's line fits the command buffer.
    char user_name[1024];
    int have_user_name;
    int ghostuser;               // USER's name began with "!"
    int login_attempts;          // failed logins; the fourth ends the connection
    login_entry pw;

    // Who the client is, set by main()'s ident query and the bouncer's IDNT
    // line; read by the login's log line and main()'s bouncer check.
    int authenticated;           // an ident answer or an IDNT line named the user
    int bncused;                 // 1 once an IDNT line was accepted
    char bnchost[46];            // the bouncer's own address, kept at its IDNT line
    // Set by main(): the connection time plus zonecorr; read by the daily
    // time limit and the login and logout bookkeeping.
    time_t logintime;
    // TLS on the control connection, set by AUTH and by main() under implicit
    // TLS; read by AUTH and USER's secure-login rules.
    int tls_on_ctrl;
};
static_assert(std::is_trivially_destructible_v<session_record>);

// USER and PASS; each answers the client.
void user(const char* name);
void pass(const char* passwd);
// Logs the failure, answers 530 and counts it; the fourth ends the connection.
void report_failed_login(const char* name, const char* reason);
// Puts the session record and the client's (remote_record) back as a new
// connection starts (no login, none under way, no failed logins counted, no
// client known): for the tests and for a harness that runs many sessions in
// one process.
void reset_session_record();
// 0 when the text looks like an e-mail address; else answers 530 and gives 1.
int check_email(const char* text);

// Reads the bouncer's first line. 1 when an identity was taken, 0 when no
// IDNT line came; a malformed one ends the connection.
int get_idnt_from_bnc();
// The ident (RFC 1413) answer for the connection, or "UNKNOWN".
const char* rfc931(const struct sockaddr_storage* rmt, const struct sockaddr_storage* here, int limit);
