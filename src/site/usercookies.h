// The cookie families that describe an account: I reads the user record uf
// (the logged-in user, or the user whose page is shown), C the group record
// last loaded.
#pragma once

#include "site/cookies.h"

#include <cstddef>

struct userfile;

// The record the user cookies, the flag cookies and the conditional
// describe: uf, or the user whose page is being shown.
const userfile& cookie_subject();

// The I code whose letters after the "I" begin at code; *used gets how many
// of them the code took (the second letter, and the further digits of a
// mask number). scratch (size bytes) holds texts built for the value.
cookie_value user_cookie(const char* code, size_t* used, char* scratch, size_t size);
// The C code with second letter c.
cookie_value group_cookie(char c, char* scratch, size_t size);
// A duration in seconds as "   mm:ss" under an hour, else "hh:mm:ss".
void duration_hms(long long seconds, char* out, size_t size);
