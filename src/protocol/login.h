// Identification of the client (bouncer IDNT line, ident query) and login.
#pragma once

#include <sys/socket.h>

// USER and PASS; each answers the client.
void user(const char* name);
void pass(const char* passwd);
// Logs the failure, answers 530 and counts it; the fourth ends the connection.
void report_failed_login(const char* name, const char* reason);
// Forgets a login under way and the failed logins counted, as a new
// connection starts: for a harness that runs many sessions in one process.
void reset_login_session();
// 0 when the text looks like an e-mail address; else answers 530 and gives 1.
int check_email(const char* text);

// Reads the bouncer's first line. 1 when an identity was taken, 0 when no
// IDNT line came; a malformed one ends the connection.
int get_idnt_from_bnc();
// The ident (RFC 1413) answer for the connection, or "UNKNOWN".
const char* rfc931(const struct sockaddr_storage* rmt, const struct sockaddr_storage* here, int limit);
