// Identification of the client (bouncer IDNT line, ident query) and login.
#pragma once

#include <sys/socket.h>

// USER and PASS; each answers the client.
void user(const char* name);
void pass(const char* passwd);

// Reads the bouncer's first line. 1 when an identity was taken, 0 when no
// IDNT line came; a malformed one ends the connection.
int get_idnt_from_bnc();
// The ident (RFC 1413) answer for the connection, or "UNKNOWN".
const char* rfc931(const struct sockaddr_storage* rmt, const struct sockaddr_storage* here, int limit);
