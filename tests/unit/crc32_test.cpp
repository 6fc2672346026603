/*
 * Checks crc32_16bytes_prefetch against fixed check values and against zlib's crc32, both on whole
 * texts and on random buffers split into pieces whose results are chained, each piece's CRC passed
 * in as the starting value of the next.
 */
#include "files/crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

static uint32_t zlib_crc(const unsigned char* p, size_t n)
{
    // crc32(0L, Z_NULL, 0) yields zlib's initial value, so this is the CRC of the whole buffer in
    // a single call.
    return static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), p, static_cast<uInt>(n)));
}

struct crc_case { const char* text; uint32_t want; };
const crc_case crc_cases[] = {
    {"", 0x00000000u},
    {"abc", 0x352441C2u},
    {"123456789", 0xCBF43926u},
};

TEST(Crc32, KnownTexts)
{
    for (const auto& c : crc_cases) {
        SCOPED_TRACE(c.text);
        size_t n = strlen(c.text);
        EXPECT_EQ(crc32_16bytes_prefetch(c.text, n, 0, 256), c.want);
        EXPECT_EQ(crc32_16bytes_prefetch(c.text, n, 0, 256),
                  zlib_crc(reinterpret_cast<const unsigned char*>(c.text), n));
    }
}

// Random buffers cut at random points, continued piece by piece, against
// zlib over the whole: lengths around the 16- and 64-byte folds and the
// prefetch distance are where the loops hand over.
TEST(Crc32, PiecesMatchZlib)
{
    std::mt19937 rng(20261214);
    for (size_t len : {1u, 15u, 63u, 64u, 79u, 80u, 127u, 128u, 143u, 319u, 320u, 321u, 1000u, 4096u, 100000u,
                       1048579u}) {
        std::vector<unsigned char> buf(len);
        for (auto& b : buf)
            b = static_cast<unsigned char>(rng());
        uint32_t want = zlib_crc(buf.data(), len);
        for (int round = 0; round < 20; ++round) {
            SCOPED_TRACE(std::to_string(len) + " round " + std::to_string(round));
            // Two fixed cuts at 0 and len plus three random ones give four pieces; equal cuts make
            // empty pieces, which must leave the running CRC unchanged.
            std::vector<size_t> cuts{0, len};
            for (int k = 0; k < 3; ++k)
                cuts.push_back(rng() % (len + 1));
            std::sort(cuts.begin(), cuts.end());
            uint32_t crc = 0;
            for (size_t i = 0; i + 1 < cuts.size(); ++i)
                crc = crc32_16bytes_prefetch(buf.data() + cuts[i], cuts[i + 1] - cuts[i], crc, 256);
            EXPECT_EQ(crc, want);
        }
    }
}
