/*
 * Finds one tag in an ICC profile by scanning its table from the front, and hands back a pointer
 * into the caller's bytes, which must outlive the result.
 */
#include "platform/formats/IccTags.h"

#include "platform/formats/ByteOrder.h"

namespace plat::formats {

bool FindIccTag(const uint8_t* p, size_t size, uint32_t signature, const IccTagRules& rules, IccTag& out) {
  if (!p || size < 132) return false;
  if (rules.headerSizeFits && bytes::Be32(p) > size) return false;
  const uint64_t count = bytes::Be32(p + 128);
  // Dividing nothing and wrapping nothing: size is at least 132 here, and a 32-bit count times 12
  // fits in 64 bits. Three entries need 168 bytes in all.
  if (count > rules.maxTags || size - 132 < count * 12) return false;
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t* e = p + 132 + i * 12;
    if (bytes::Be32(e) != signature) continue;
    const uint64_t off = bytes::Be32(e + 4), len = bytes::Be32(e + 8);
    if (off < rules.minTagOffset || len < rules.minTagBytes || off > size || size - off < len) return false;
    out.data = p + off;
    out.size = uint32_t(len);
    return true;
  }
  return false;
}

}  // namespace plat::formats
