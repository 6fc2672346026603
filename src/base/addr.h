// Address text in its normal forms, network matching and the socket options
// of control and data connections.
#pragma once

#include <cstddef>
#include <sys/socket.h>

// IPv4 unchanged, IPv4-mapped IPv6 as dotted IPv4, other IPv6 in full
// ("0000:...:0001"); an ident prefix ("ident@") is kept. Returns dest.
// A text that does not fit dest becomes "*@", which matches no client
// (logged).
char* normalize_addr(const char* text, char* dest, size_t size);
// The full IPv6 form of an address or mask: groups padded to four positions,
// "::" expanded, wildcards, bracket classes and a "/bits" kept; an ident
// prefix kept. "*@", which matches no client, when it cannot be written.
char* expand_ipv6_mask(const char* text, char* dest, size_t size);
// expand_ipv6_mask when both texts exist and size exceeds 2. Returns dest.
char* normalize_ipv6_addr(const char* text, char* dest, size_t size);
// Numeric lookup of the address, normalised. The lookup's error code; -1 for size 0.
int getnormalizednameinfo(const struct sockaddr* sa, socklen_t len, char* dest, size_t size, char* port,
                          size_t portsize, int flags);

// One part of an address between delimiters ('.' or ':'): its value; -1 a
// wildcard part ("*", "-", "?", "[", "]" among valid characters); -2 not a
// decimal part below 256 (with '.'); -3 empty, no delimiter, or not a
// hexadecimal part below 65536 (with ':').
int ipatoi(const char* part, char delim);
// Classifies the host part of a mask split into at most `parts` parts:
// 100 * (number of "/", at most 2) + 10 * wildcard parts + parts, or the
// -2/-3 of the first malformed part.
int check_num_ip(const char* host, char delim, int parts);

// 1 when the address (or the whole range of an address with "/bits") lies
// inside the mask's network (width 32 or 128). Texts over 43 characters,
// bad widths and non-numeric text match nothing.
int matchcidr(const char* addr, const char* mask, int width);
// Ident patterns of masks are at most this long; longer ones are cut.
constexpr size_t IDENT_PATTERN_MAX = 87;
// 1 when the ident matches the glob pattern; an ident that begins with "."
// only by a pattern that begins with ".".
int match_ident(const char* ident, const char* pattern);
// Both texts "ident@address" (no "@": ident "*"): 1 when the client's ident
// matches the mask's ident pattern and matchcidr matches the addresses.
int matchidentcidr(const char* client, const char* mask, int width);

void qv_set_proto_options(int sock, int lowdelay, int bulk, int family);
