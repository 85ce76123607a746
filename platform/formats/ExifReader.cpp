/*
 * Follows a TIFF block from its header to IFD0 and on to IFD1, filling the result on the way. Each
 * early return hands back what was found so far, so a broken IFD1 still leaves the orientation.
 */
#include "platform/formats/ExifReader.h"

#include "platform/formats/TiffIfd.h"

namespace plat::formats {

ExifFacts ReadExif(const uint8_t* tiff, size_t size) {
  ExifFacts f;
  if (!tiff || size < 8) return f;
  TiffView v;
  uint16_t magic = 0;
  if (!ReadTiffHeader(tiff, size, v, magic) || magic != 42) return f;

  TiffIfd ifd0;
  if (!ReadTiffIfd(v, v.U32(4), ifd0) || !ifd0.Fits()) return f;
  TiffIfdEntry e;
  if (FindTiffEntry(v, ifd0, 0x0112, e)) {
    const uint32_t o = v.U16(e.field);
    if (o >= 1 && o <= 8) f.orientation = int(o);
  }
  // IFD1 is the link as stored, even one back to IFD0.
  uint32_t link = 0;
  TiffIfd ifd1;
  if (!ReadTiffLink(v, ifd0, link) || link == 0 || !ReadTiffIfd(v, link, ifd1)) return f;
  if (ifd1.count == 0 || !ifd1.Fits()) return f;
  uint64_t off = 0, len = 0;
  for (uint32_t i = 0; i < ifd1.count; ++i) {
    const TiffIfdEntry t = TiffEntryAt(v, ifd1, i);
    if (t.tag == 0x0201) off = v.U32(t.field);
    else if (t.tag == 0x0202) len = v.U32(t.field);
  }
  // Has must pass before the bytes at off are read, and a length of at least 2 covers both marker
  // bytes.
  if (off == 0 || len < 2 || !v.Has(off, len)) return f;
  if (tiff[off] != 0xFF || tiff[off + 1] != 0xD8) return f;
  f.thumbOffset = size_t(off);
  f.thumbLength = size_t(len);
  return f;
}

}  // namespace plat::formats
