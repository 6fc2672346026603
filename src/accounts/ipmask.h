// The ident@host masks of user files, matched when a client connects.
#pragma once

// 1 admitted, -1 denied by a deny mask, 0 no mask of ug matched.
int check_user_ip_list(const char* host, const char* addr, const char* ident);
// 1 when some user file admits the client.
int validip(const char* host, const char* addr, const char* ident);
