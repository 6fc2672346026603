// CRC-32 by slicing by 16: table k holds the CRC of a byte followed by k zero
// bytes, so sixteen bytes fold with sixteen lookups and no dependency chain.
#include "files/crc32.h"

#include <array>
#include <cstring>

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

}  // namespace

uint32_t crc32_16bytes_prefetch(const void* data, size_t length, uint32_t previous, size_t prefetch)
{
    uint32_t crc = ~previous;
    auto p = static_cast<const unsigned char*>(data);
    const auto& T = Crc32Lookup;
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
