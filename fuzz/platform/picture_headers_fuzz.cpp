// The header readers the loader's probes use for formats behind decoder modules, over any
// bytes: each reader either refuses or gives a claim that holds together.
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "platform/formats/PictureHeaders.h"

namespace pf = plat::formats;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bool any = false;
  pf::IsoBmffPrimary item;
  if (pf::ReadIsoBmffPrimary(data, size, item)) {
    if (item.width == 0 || item.height == 0) __builtin_trap();
    any = true;
  }
  uint64_t w = 0, h = 0;
  if (pf::ReadJxlSize(data, size, w, h)) {
    if (w == 0 || h == 0) __builtin_trap();
    any = true;
  }
  pf::J2kClaim j2k;
  if (pf::ReadJ2kClaim(data, size, j2k)) {
    if (j2k.x1 <= j2k.x0 || j2k.y1 <= j2k.y0 || j2k.components == 0) __builtin_trap();
    any = true;
  }
  pf::BpgClaim bpg;
  if (pf::ReadBpgClaim(data, size, bpg)) {
    if (bpg.width == 0 || bpg.height == 0 || bpg.bitDepth < 8 || bpg.bitDepth > 14) __builtin_trap();
    any = true;
  }
  for (auto read : {pf::ReadExrClaim, pf::ReadPsdClaim, pf::ReadQoiClaim, pf::ReadPnmClaim, pf::ReadPcxClaim,
                    pf::ReadTgaClaim, pf::ReadRadianceClaim}) {
    pf::PictureClaim c;
    if (!read(data, size, c)) continue;
    if (c.width == 0 || c.height == 0 || c.channels == 0) __builtin_trap();
    any = true;
  }
  return any ? 0 : -1;
}
