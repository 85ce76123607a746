/*
 * Computes CRC-32 values with zlib, either over a buffer of any 64-bit length or by joining two
 * finished checksums without rereading their bytes.
 */
#include "tq/core/checksum.h"

#include <zlib.h>

namespace tq {

uint32_t crc32_update(uint32_t crc, const void* data, uint64_t length) {
  const auto* p = static_cast<const Bytef*>(data);
  // zlib takes a 32-bit length.
  constexpr uint64_t kPiece = uint64_t(1) << 30;
  uLong c = crc;
  while (length > 0) {
    uint64_t n = length < kPiece ? length : kPiece;
    // A piece is at most 1 GiB, so the cast loses nothing.
    c = ::crc32(c, p, static_cast<uInt>(n));
    p += n;
    length -= n;
  }
  return static_cast<uint32_t>(c);
}

uint32_t crc32_combine(uint32_t crc1, uint32_t crc2, uint64_t length2) {
  return static_cast<uint32_t>(
      ::crc32_combine64(crc1, crc2, static_cast<z_off64_t>(length2)));
}

}  // namespace tq
