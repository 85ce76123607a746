/*
 * Walks the first TIFF directory for the orientation, then follows its link to the second for the
 * thumbnail's offset and length. Reads after the byte-order mark go through Reader, which checks
 * bounds, and a failed one ends the walk with the facts found so far.
 */
#include "platform/imageio/ExifReader.h"

namespace plat::imageio {
namespace {
struct Reader {
  const uint8_t* p;
  size_t n;
  bool le;
  bool U16(size_t off, uint32_t& v) const {
    // Testing off first keeps n - off from wrapping; v is untouched on failure.
    if (off > n || n - off < 2) return false;
    v = le ? uint32_t(p[off] | p[off + 1] << 8) : uint32_t(p[off] << 8 | p[off + 1]);
    return true;
  }
  bool U32(size_t off, uint32_t& v) const {
    if (off > n || n - off < 4) return false;
    v = le ? uint32_t(p[off]) | uint32_t(p[off + 1]) << 8 | uint32_t(p[off + 2]) << 16 | uint32_t(p[off + 3]) << 24
           : uint32_t(p[off]) << 24 | uint32_t(p[off + 1]) << 16 | uint32_t(p[off + 2]) << 8 | uint32_t(p[off + 3]);
    return true;
  }
};
}  // namespace

ExifFacts ReadExif(const uint8_t* tiff, size_t size) {
  ExifFacts f;
  if (!tiff || size < 8) return f;
  Reader r{tiff, size, false};
  if (tiff[0] == 'I' && tiff[1] == 'I') r.le = true;
  else if (!(tiff[0] == 'M' && tiff[1] == 'M')) return f;
  uint32_t magic = 0, ifd0 = 0, count = 0;
  if (!r.U16(2, magic) || magic != 42 || !r.U32(4, ifd0) || !r.U16(ifd0, count)) return f;
  for (uint32_t i = 0; i < count; ++i) {
    // Entries of 12 bytes follow a 2-byte count: with ifd0 at 8, entry 1 starts at 22.
    const size_t e = size_t(ifd0) + 2 + size_t(i) * 12;
    uint32_t tag = 0, type = 0, v = 0;
    if (!r.U16(e, tag) || !r.U16(e + 2, type)) break;
    if (tag == 0x0112 && type == 3 && r.U16(e + 8, v) && v >= 1 && v <= 8) f.orientation = int(v);
  }
  uint32_t ifd1 = 0;
  // The link follows the last entry; one that does not point further on is ignored.
  if (!r.U32(size_t(ifd0) + 2 + size_t(count) * 12, ifd1) || ifd1 == 0 || ifd1 <= ifd0) return f;
  uint32_t count1 = 0, off = 0, len = 0;
  if (!r.U16(ifd1, count1)) return f;
  for (uint32_t i = 0; i < count1; ++i) {
    const size_t e = size_t(ifd1) + 2 + size_t(i) * 12;
    uint32_t tag = 0, v = 0;
    if (!r.U16(e, tag)) break;
    if (tag == 0x0201 && r.U32(e + 8, v)) off = v;
    if (tag == 0x0202 && r.U32(e + 8, v)) len = v;
  }
  // Both values must be present and the whole range must lie inside the block.
  if (off && len && off < size && len <= size - off) {
    f.thumbOffset = off;
    f.thumbLength = len;
  }
  return f;
}

}  // namespace plat::imageio
