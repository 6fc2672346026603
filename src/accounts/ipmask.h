// The ident@host masks of user files, matched when a client connects.
#pragma once

// 1 when some user file admits the client.
int validip(const char* host, const char* addr, const char* ident);
