// The TIFF directory reader over any bytes as one TIFF block: IFD0, the link chain and the Exif,
// GPS and Interop pointers, every entry's value, then the EXIF and MPF entry points over it.
// Whatever the reader says lies inside the block must.
#include <cstddef>
#include <cstdint>

#include "platform/formats/ExifReader.h"
#include "platform/formats/JpegMarkers.h"
#include "platform/formats/TiffIfd.h"

namespace pf = plat::formats;

namespace {

void Entries(const pf::TiffView& v, uint64_t offset, int depth) {
  pf::TiffIfd ifd;
  if (!pf::ReadTiffIfd(v, offset, ifd)) return;
  if (ifd.whole > ifd.count || (ifd.whole && !v.Has(ifd.EntryAt(ifd.whole - 1), 12))) __builtin_trap();
  for (uint32_t i = 0; i < ifd.whole; ++i) {
    const pf::TiffIfdEntry e = pf::TiffEntryAt(v, ifd, i);
    uint64_t at = 0, bytes = 0;
    if (pf::LocateTiffValue(v, e, at, bytes) && (at > v.size || bytes > v.size - at)) __builtin_trap();
    uint32_t sub = 0;
    if (depth == 0 && (e.tag == 34665 || e.tag == 34853 || e.tag == 40965) && pf::ReadTiffPointer(v, e.field, sub))
      Entries(v, sub, 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pf::TiffView v;
  uint16_t magic = 0;
  if (!pf::ReadTiffHeader(data, size, v, magic)) return -1;
  if (size >= 8) {
    uint64_t offset = v.U32(4);
    // A chain of at most 8 directories, so a loop in it ends.
    for (int hop = 0; hop < 8 && offset != 0; ++hop) {
      Entries(v, offset, 0);
      pf::TiffIfd ifd;
      uint32_t link = 0;
      if (!pf::ReadTiffIfd(v, offset, ifd) || !pf::ReadTiffLink(v, ifd, link)) break;
      offset = link;
    }
  }
  const pf::ExifFacts f = pf::ReadExif(data, size);
  if (f.thumbLength != 0 && (f.thumbOffset > size || f.thumbLength > size - f.thumbOffset)) __builtin_trap();
  pf::MpfIndex index;
  if (pf::ReadMpfIndex(data, size, index)) {
    pf::MpEntry entry;
    for (uint32_t k = 0; k < 4 && pf::ReadMpEntry(index, k, entry); ++k) {
    }
  }
  return 0;
}
