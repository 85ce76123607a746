// Fixed-width integers read from file bytes in either byte order. The caller has checked that
// the bytes are there.
#pragma once
#include <cstdint>

namespace plat::bytes {

inline uint16_t Be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t Be24(const uint8_t* p) { return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]; }
inline uint32_t Be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline uint64_t Be64(const uint8_t* p) { return uint64_t(Be32(p)) << 32 | Be32(p + 4); }

inline uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t Le24(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16; }
inline uint32_t Le32(const uint8_t* p) { return uint32_t(Le16(p)) | uint32_t(Le16(p + 2)) << 16; }
inline uint64_t Le64(const uint8_t* p) { return uint64_t(Le32(p)) | uint64_t(Le32(p + 4)) << 32; }

// TIFF and EXIF say their byte order in the header.
inline uint16_t U16(const uint8_t* p, bool bigEndian) { return bigEndian ? Be16(p) : Le16(p); }
inline uint32_t U32(const uint8_t* p, bool bigEndian) { return bigEndian ? Be32(p) : Le32(p); }
inline uint64_t U64(const uint8_t* p, bool bigEndian) { return bigEndian ? Be64(p) : Le64(p); }

}  // namespace plat::bytes
