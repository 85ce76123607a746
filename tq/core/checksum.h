// CRC-32 of the ZIP and zlib polynomial.
#pragma once
#include <cstdint>

namespace tq {

// Continues crc over the bytes; start from 0.
uint32_t crc32_update(uint32_t crc, const void* data, uint64_t length);
// CRC of two runs joined, from their CRCs and the second run's length.
uint32_t crc32_combine(uint32_t crc1, uint32_t crc2, uint64_t length2);

}  // namespace tq
