// One ALZ/EGG block decoder (PELLFUZZ_CODEC) through the decompressor with its size rules.
// Input: the unpacked size the entry claims (24 bits, little-endian), then the packed bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tq/codec/block_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint64_t unpacked = data[0] | data[1] << 8 | uint64_t(data[2]) << 16;
  const uint8_t* packed = data + 3;
  const size_t packedSize = size - 3;
  size_t at = 0;
  auto read = [&](uint8_t* buffer, size_t n) {
    if (n > packedSize - at) return false;
    if (n) std::memcpy(buffer, packed + at, n);
    at += n;
    return true;
  };
  uint64_t written = 0;
  auto write = [&](const uint8_t* p, size_t n) {
    if (n && !p) __builtin_trap();
    written += n;
    return true;
  };
  static tq::Decompressor* decompressor = new tq::Decompressor;  // reused, as by a worker
  const tq::DecodeResult r = decompressor->run(PELLFUZZ_CODEC, packedSize, unpacked, read, write);
  // The decode is held to the size the entry claims.
  if (r.produced != written || written > unpacked) __builtin_trap();
  return 0;
}
