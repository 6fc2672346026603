// CRC-32 by slicing by 16: table k holds the CRC of a byte followed by k zero
// bytes, so sixteen bytes fold with sixteen lookups and no dependency chain.
#include "files/crc32.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

constexpr uint32_t Polynomial = 0xEDB88320u;

using crc_tables = std::array<std::array<uint32_t, 256>, 16>;

constexpr crc_tables make_tables()
{
    crc_tables t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t crc = i;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ ((crc & 1) ? Polynomial : 0);
        t[0][i] = crc;
    }
    for (size_t k = 1; k < 16; ++k)
        for (uint32_t i = 0; i < 256; ++i)
            t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xff];
    return t;
}

constexpr crc_tables Crc32Lookup = make_tables();

// Four bytes as a little-endian number, whatever the host's order.
inline uint32_t le32(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

#if defined(__x86_64__)

// Folding by carry-less multiplication: four 128-bit lanes are multiplied
// forward by x^512 and folded into the next 64 bytes, then into one lane,
// then reduced to 32 bits (Barrett). The constants are powers of x modulo
// the polynomial, bit-reflected. length is a multiple of 16, at least 64;
// crc is the running register, not inverted.
__attribute__((target("pclmul,sse4.1"))) inline __m128i load(const unsigned char* at)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// x multiplied forward by the power of x that k holds, added to next.
__attribute__((target("pclmul,sse4.1"))) inline __m128i fold(__m128i x, __m128i k, __m128i next)
{
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x11), _mm_clmulepi64_si128(x, k, 0x00)), next);
}

__attribute__((target("pclmul,sse4.1"))) uint32_t clmul_fold(const unsigned char* p, size_t length, uint32_t crc)
{
    alignas(16) static const uint64_t k1k2[] = {0x0154442bd4u, 0x01c6e41596u};
    alignas(16) static const uint64_t k3k4[] = {0x01751997d0u, 0x00ccaa009eu};
    alignas(16) static const uint64_t k5k0[] = {0x0163cd6124u, 0};
    alignas(16) static const uint64_t poly[] = {0x01db710641u, 0x01f7011641u};

    __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i x2 = load(p + 16);
    __m128i x3 = load(p + 32);
    __m128i x4 = load(p + 48);
    __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(k1k2));
    p += 64;
    length -= 64;
    while (length >= 64) {
        x1 = fold(x1, k, load(p));
        x2 = fold(x2, k, load(p + 16));
        x3 = fold(x3, k, load(p + 32));
        x4 = fold(x4, k, load(p + 48));
        p += 64;
        length -= 64;
    }
    k = _mm_load_si128(reinterpret_cast<const __m128i*>(k3k4));
    x1 = fold(x1, k, x2);
    x1 = fold(x1, k, x3);
    x1 = fold(x1, k, x4);
    while (length >= 16) {
        x1 = fold(x1, k, load(p));
        p += 16;
        length -= 16;
    }

    // 128 bits to 64, then to 32.
    __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
    x2 = _mm_clmulepi64_si128(x1, k, 0x10);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2);
    k = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(k5k0));
    x2 = _mm_srli_si128(x1, 4);
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), k, 0x00), x2);
    k = _mm_load_si128(reinterpret_cast<const __m128i*>(poly));
    x2 = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), k, 0x10);
    x2 = _mm_clmulepi64_si128(_mm_and_si128(x2, low32), k, 0x00);
    x1 = _mm_xor_si128(x1, x2);
    return static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
}

bool have_clmul()
{
    static const bool have = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return have;
}

#endif

}  // namespace

uint32_t crc32_16bytes_prefetch(const void* data, size_t length, uint32_t previous, size_t prefetch)
{
    uint32_t crc = ~previous;
    auto p = static_cast<const unsigned char*>(data);
    const auto& T = Crc32Lookup;
#if defined(__x86_64__)
    // Several times faster than the tables where the processor has it.
    if (length >= 64 && have_clmul()) {
        size_t bulk = length & ~static_cast<size_t>(15);
        crc = clmul_fold(p, bulk, crc);
        p += bulk;
        length -= bulk;
    }
#endif
    while (length >= prefetch + 64) {
        __builtin_prefetch(p + prefetch);
        for (int block = 0; block < 4; ++block) {
            uint32_t one = le32(p) ^ crc;
            uint32_t two = le32(p + 4);
            uint32_t three = le32(p + 8);
            uint32_t four = le32(p + 12);
            crc = T[0][(four >> 24) & 0xff] ^ T[1][(four >> 16) & 0xff] ^ T[2][(four >> 8) & 0xff] ^
                  T[3][four & 0xff] ^ T[4][(three >> 24) & 0xff] ^ T[5][(three >> 16) & 0xff] ^
                  T[6][(three >> 8) & 0xff] ^ T[7][three & 0xff] ^ T[8][(two >> 24) & 0xff] ^
                  T[9][(two >> 16) & 0xff] ^ T[10][(two >> 8) & 0xff] ^ T[11][two & 0xff] ^
                  T[12][(one >> 24) & 0xff] ^ T[13][(one >> 16) & 0xff] ^ T[14][(one >> 8) & 0xff] ^
                  T[15][one & 0xff];
            p += 16;
        }
        length -= 64;
    }
    while (length-- > 0)
        crc = (crc >> 8) ^ T[0][(crc & 0xff) ^ *p++];
    return ~crc;
}
