// OpenSSL's tables of addresses, fixed up on first need. The static,
// position-independent program's entry (src/protocol/entry.cpp) fixes up
// every address of the program but those in OpenSSL's read-only tables,
// which the link lays out apart (cmake/late-fixups.ld): a plain session only
// reads the library's connection chains, and copying and fixing up the
// ninety-odd pages of tables was a tenth of its start. Every other build
// fixes everything up at start; there this does nothing.
#pragma once

#include <cstddef>
#include <cstdint>

// Called before any use of OpenSSL beyond a plain connection's buffered
// chains (BIO_f_buffer over BIO_s_socket) and the library's start without
// its configuration file: TLS, the configuration file, the generator and
// the hashes. Cheap once done.
void fix_up_openssl_tables();

// What the entry leaves for fix_up_openssl_tables, written before the C
// library starts (its offsets are the entry's); first is 0 when nothing is
// left. The packed list (DT_RELR) is walked again whole; only addresses in
// [lo, hi) are fixed up.
struct late_fixups {
    std::uintptr_t first;   // the list's first entry
    std::uintptr_t end;     // past its last
    std::uintptr_t bias;    // where the program was placed
    std::uintptr_t lo;      // the tables' pages
    std::uintptr_t hi;
};
static_assert(sizeof(late_fixups) == 40);
static_assert(offsetof(late_fixups, first) == 0 && offsetof(late_fixups, end) == 8 &&
              offsetof(late_fixups, bias) == 16 && offsetof(late_fixups, lo) == 24 &&
              offsetof(late_fixups, hi) == 32);
extern "C" late_fixups qv_late_fixups;
