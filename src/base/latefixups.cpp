#include "base/latefixups.h"

#include "base/ending.h"

#include <sys/mman.h>

late_fixups qv_late_fixups{};

static void fix_up(std::uintptr_t addr)
{
    const late_fixups& f = qv_late_fixups;
    if (addr >= f.lo && addr < f.hi)
        *reinterpret_cast<std::uintptr_t*>(addr) += f.bias;
}

void fix_up_openssl_tables()
{
    late_fixups& f = qv_late_fixups;
    if (f.first == 0)
        return;
    // The pages are read-only since the C library's start-up; writable for
    // the length of this pass, copied in one call as at the entry.
    void* pages = reinterpret_cast<void*>(f.lo);
    std::size_t len = f.hi - f.lo;
    qv_assert(mprotect(pages, len, PROT_READ | PROT_WRITE) == 0);
    (void) madvise(pages, len, MADV_POPULATE_WRITE);   // best effort, as at the entry
    // An even entry is an address, and the bitmaps that follow it start
    // past it; bit i (from 1) of an odd one stands for the word i - 1
    // further, and the next bitmap starts 63 words on.
    std::uintptr_t next = 0;
    for (auto* e = reinterpret_cast<const std::uintptr_t*>(f.first);
         e < reinterpret_cast<const std::uintptr_t*>(f.end); ++e) {
        if ((*e & 1) == 0) {
            fix_up(f.bias + *e);
            next = f.bias + *e + sizeof(std::uintptr_t);
            continue;
        }
        std::uintptr_t word = next;
        for (std::uintptr_t bits = *e >> 1; bits != 0; bits >>= 1, word += sizeof(std::uintptr_t)) {
            if (bits & 1)
                fix_up(word);
        }
        next += 63 * sizeof(std::uintptr_t);
    }
    qv_assert(mprotect(pages, len, PROT_READ) == 0);
    f.first = 0;
}
