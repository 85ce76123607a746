// Little-endian fields of the ZIP records.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/formats/ByteOrder.h"

namespace tq::zipbytes {

inline uint16_t u16(const uint8_t* p) { return plat::bytes::Le16(p); }
inline uint32_t u32(const uint8_t* p) { return plat::bytes::Le32(p); }
inline uint64_t u64(const uint8_t* p) { return plat::bytes::Le64(p); }
inline const uint8_t* bytes(const std::string& s) {
  return reinterpret_cast<const uint8_t*>(s.data());
}

// a + b, or UINT64_MAX when that does not fit.
inline uint64_t add_sat(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace tq::zipbytes
