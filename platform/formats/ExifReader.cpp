#include "platform/formats/ExifReader.h"

namespace plat::formats {
namespace {

struct Reader {
  const uint8_t* p;
  uint64_t n;
  bool le;
  uint32_t U16(uint64_t at) const { return le ? uint32_t(p[at] | p[at + 1] << 8) : uint32_t(p[at] << 8 | p[at + 1]); }
  uint64_t U32(uint64_t at) const {
    return le ? uint64_t(p[at]) | uint64_t(p[at + 1]) << 8 | uint64_t(p[at + 2]) << 16 | uint64_t(p[at + 3]) << 24
              : uint64_t(p[at]) << 24 | uint64_t(p[at + 1]) << 16 | uint64_t(p[at + 2]) << 8 | uint64_t(p[at + 3]);
  }
};

}  // namespace

ExifFacts ReadExif(const uint8_t* tiff, size_t size) {
  ExifFacts f;
  if (!tiff || size < 8) return f;
  Reader r{tiff, size, false};
  if (tiff[0] == 'I' && tiff[1] == 'I') r.le = true;
  else if (!(tiff[0] == 'M' && tiff[1] == 'M')) return f;
  if (r.U16(2) != 42) return f;

  // Every offset is read in 64 bits against the block, so no sum can wrap.
  const uint64_t ifd0 = r.U32(4);
  if (ifd0 > r.n || r.n - ifd0 < 2) return f;
  const uint64_t count0 = r.U16(ifd0);
  if (r.n - ifd0 - 2 < count0 * 12) return f;
  for (uint64_t i = 0; i < count0; ++i) {
    const uint64_t e = ifd0 + 2 + i * 12;
    if (r.U16(e) != 0x0112) continue;
    const uint32_t o = r.U16(e + 8);
    if (o >= 1 && o <= 8) f.orientation = int(o);
    break;
  }
  const uint64_t nextAt = ifd0 + 2 + count0 * 12;
  if (r.n - nextAt < 4) return f;
  const uint64_t ifd1 = r.U32(nextAt);
  if (ifd1 == 0 || ifd1 > r.n || r.n - ifd1 < 2) return f;
  const uint64_t count1 = r.U16(ifd1);
  if (count1 == 0 || r.n - ifd1 - 2 < count1 * 12) return f;
  uint64_t off = 0, len = 0;
  for (uint64_t i = 0; i < count1; ++i) {
    const uint64_t e = ifd1 + 2 + i * 12;
    const uint32_t tag = r.U16(e);
    if (tag == 0x0201) off = r.U32(e + 8);
    else if (tag == 0x0202) len = r.U32(e + 8);
  }
  if (off == 0 || len < 2 || off > r.n || r.n - off < len) return f;
  if (tiff[off] != 0xFF || tiff[off + 1] != 0xD8) return f;
  f.thumbOffset = size_t(off);
  f.thumbLength = size_t(len);
  return f;
}

}  // namespace plat::formats
