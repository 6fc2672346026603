// Process entry helpers other files call: the process title and the client's name.
#pragma once

#include <sys/socket.h>

// Formats the title into the argument area; returns the formatted length.
[[gnu::format(printf, 1, 2)]] int qvsetproctitle(const char* fmt, ...);
// Names the client (reverse lookup unless -n 0) into remotehost.
void dolog(const struct sockaddr* addr, socklen_t len);
