// The ident@host masks of user files: matched when a client connects and at
// login, the "secure_ip" policy a new mask must meet, and masks for cookies.
#pragma once

#include <cstddef>

struct userfile;

// The "secure_ip" verdict on a mask in normal form, for the logged-in user:
// 1 accepted; 2 no ident, or one of 88 characters or more; 3 no host, or a
// malformed IPv6 part; 4 a pure wildcard ident where one is required; 5 host
// names not allowed; 6 too few exact parts; 7 a block wider than allowed;
// 40 (IPv4) or 136 (IPv6) a bad bit count, or a block whose address is not
// complete. hostname is set to 1 for a host-name mask; width to 32 or 128.
int check_ip(const char* mask, int* hostname, int* width);

// Over the masks of ug (and the mask file its first mask may name):
// 1 admitted, -1 denied by a deny line of the mask file, 0 no mask matched.
int check_user_ip_list(const char* host, const char* addr, const char* ident);
// 1 when some user file admits the client.
int validip(const char* host, const char* addr, const char* ident);

// Writes the user's mask whose number (0 the first) starts the text into
// dest, "(DNS)" before a host-name mask, empty when there is none. Returns
// the number of digits after the first, which the caller skips.
int get_user_ip(const userfile* user, const char* text, char* dest, size_t size);
