// Address text in its normal forms, network matching and the socket options
// of control and data connections.
#pragma once

#include <cstddef>
#include <sys/socket.h>

// IPv4 unchanged, IPv4-mapped IPv6 as dotted IPv4, other IPv6 in full
// ("0000:...:0001"); an ident prefix ("ident@") is kept. Returns dest.
char* normalize_addr(const char* text, char* dest, size_t size);
// Numeric lookup of the address, normalised. The lookup's error code; -1 for size 0.
int getnormalizednameinfo(const struct sockaddr* sa, socklen_t len, char* dest, size_t size, char* port,
                          size_t portsize, int flags);

// 1 when the address lies inside the mask's network (width 32 or 128).
int matchcidr(const char* addr, const char* mask, int width);

void qv_set_proto_options(int sock, int lowdelay, int bulk, int family);
