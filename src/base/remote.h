// The client at the far end of the control connection: its address, its
// host name and its ident answer, which logs and checks in every layer read.
#pragma once

#include <type_traits>

// Written by main() and the bouncer's IDNT line (protocol); read by the
// configuration's ifip lines, the environment block, the online slot, the
// cookies and log lines. Kept in remote (base/state.h).
struct remote_record {
    char ip[46];                 // normalised address text
    char host[254];              // reverse lookup, or the address when there is none
    char authuser[255];          // ident answer or bouncer ident, "*" when none
};
static_assert(std::is_trivially_destructible_v<remote_record>);

// Puts the record back as a new connection starts: no address, no name, no
// ident answer. For the tests and the session reset.
void reset_remote_record();
