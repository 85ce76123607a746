#include "tests/core/decoders/HevcUnits.h"

namespace dectest {
namespace {

using Bytes = std::vector<uint8_t>;

// Bits written most significant first, with emulation prevention bytes as a stream has them.
struct BitWriter {
  Bytes raw;
  int bits = 0;
  void Put(uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) {
      if (bits % 8 == 0) raw.push_back(0);
      if (i < 64) raw.back() |= uint8_t((v >> i & 1) << (7 - bits % 8));
      ++bits;
    }
  }
  void Ue(uint64_t v) {
    int n = 0;
    while ((v + 1) >> (n + 1)) ++n;
    Put(0, n);
    Put(v + 1, n + 1);
  }
  Bytes Escaped() const {
    Bytes out;
    int zeros = 0;
    for (uint8_t b : raw) {
      if (zeros >= 2 && b <= 3) {
        out.push_back(3);
        zeros = 0;
      }
      out.push_back(b);
      zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
  }
};

}  // namespace

// The profile fields are zero, as in most streams, so that emulation prevention bytes appear.
Bytes Sps(uint64_t width, uint64_t height, unsigned chroma, unsigned subLayers) {
  BitWriter w;
  w.Put(0, 4);
  w.Put(subLayers, 3);
  w.Put(1, 1);
  w.Put(0x01, 8);  // profile space, tier, profile 1
  w.Put(0, 80);
  w.Put(93, 8);  // level 3.1
  for (unsigned i = 0; i < subLayers; ++i) w.Put(i == 0 ? 3 : 1, 2);  // profile and level present, level
  if (subLayers) w.Put(0, 2 * (8 - subLayers));
  for (unsigned i = 0; i < subLayers; ++i) w.Put(0, i == 0 ? 96 : 8);
  w.Ue(0);
  w.Ue(chroma);
  if (chroma == 3) w.Put(0, 1);
  w.Ue(width);
  w.Ue(height);
  w.Put(1, 1);  // what follows is not read
  Bytes unit = {0x42, 0x01};
  const Bytes body = w.Escaped();
  unit.insert(unit.end(), body.begin(), body.end());
  return unit;
}

}  // namespace dectest
