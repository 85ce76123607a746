#include "core/decoders/modules/heif/HevcSps.h"

namespace pellcore {
namespace {

constexpr unsigned kSpsType = 33;

// Bits of a unit's payload, the emulation prevention bytes (0x03 after two zero bytes) left out.
struct Bits {
  const uint8_t* p;
  size_t n, at = 0;  // at: the next byte
  unsigned zeros = 0, bit = 8;
  uint8_t cur = 0;
  bool ok = true;

  unsigned One() {
    if (bit == 8) {
      if (at < n && zeros >= 2 && p[at] == 3) {
        ++at;
        zeros = 0;
      }
      if (at >= n) {
        ok = false;
        return 0;
      }
      cur = p[at++];
      zeros = cur == 0 ? zeros + 1 : 0;
      bit = 0;
    }
    return cur >> (7 - bit++) & 1;
  }
  uint64_t Take(unsigned count) {
    uint64_t v = 0;
    for (unsigned i = 0; i < count && ok; ++i) v = v << 1 | One();
    return v;
  }
  // Exp-Golomb code; a value past 32 bits is no size a stream can mean.
  uint64_t Ue() {
    unsigned lead = 0;
    while (ok && One() == 0)
      if (++lead > 31) ok = false;
    return ok ? (uint64_t(1) << lead) - 1 + Take(lead) : 0;
  }
};

}  // namespace

bool HevcSpsPictureSize(const uint8_t* unit, size_t size, uint64_t& width, uint64_t& height) {
  if (!unit || size < 2 || (unit[0] >> 1 & 0x3F) != kSpsType) return false;
  // Sets of other layers have another syntax, and libde265 decodes the base layer only.
  if ((unit[0] & 1) != 0 || (unit[1] >> 3) != 0) return false;
  Bits b{unit + 2, size - 2};
  b.Take(4);  // video parameter set id
  const unsigned subLayers = unsigned(b.Take(3));
  b.Take(1);
  b.Take(96);  // general profile, tier and level
  bool profile[8] = {}, level[8] = {};
  for (unsigned i = 0; i < subLayers; ++i) {
    profile[i] = b.Take(1);
    level[i] = b.Take(1);
  }
  if (subLayers > 0) b.Take(2 * (8 - subLayers));
  for (unsigned i = 0; i < subLayers; ++i) b.Take((profile[i] ? 88 : 0) + (level[i] ? 8 : 0));
  b.Ue();  // sequence parameter set id
  if (b.Ue() == 3) b.Take(1);  // 4:4:4, separate colour planes
  width = b.Ue();
  height = b.Ue();
  return b.ok;
}

}  // namespace pellcore
