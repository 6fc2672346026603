// CRC-32 of uploads: the standard reflected polynomial, folded by carry-less
// multiplication where the processor has it, else sixteen bytes at a time
// with sixteen tables.
#pragma once

#include <cstddef>
#include <cstdint>

// The standard CRC-32 of len bytes, continuing previous (0 to start). While at
// least prefetch + 64 bytes remain, 64 bytes are folded per step.
uint32_t crc32_16bytes_prefetch(const void* data, size_t length, uint32_t previous, size_t prefetch);
