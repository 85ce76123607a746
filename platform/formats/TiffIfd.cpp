/*
 * Walks TIFF directories inside a bounded block. A caller starts with ReadTiffHeader, whose view
 * carries the size and byte order into the later calls, then reads a directory at an offset, finds
 * its entries and locates their values.
 */
#include "platform/formats/TiffIfd.h"

namespace plat::formats {

bool ReadTiffByteOrder(const uint8_t* p, bool& bigEndian) {
  if (p[0] == 'I' && p[1] == 'I') bigEndian = false;
  else if (p[0] == 'M' && p[1] == 'M') bigEndian = true;
  else return false;
  return true;
}

bool ReadTiffHeader(const uint8_t* data, uint64_t size, TiffView& view, uint16_t& magic) {
  if (!data || size < 4 || !ReadTiffByteOrder(data, view.bigEndian)) return false;
  view.data = data;
  view.size = size;
  magic = view.U16(2);
  return true;
}

bool ReadTiffIfd(const TiffView& v, uint64_t offset, TiffIfd& out) {
  if (!v.Has(offset, 2)) return false;
  out.offset = offset;
  out.count = v.U16(offset);
  // 30 bytes after the count hold 2 whole entries, even if 5 are claimed; searches stop at whole.
  const uint64_t room = (v.size - offset - 2) / 12;
  out.whole = room < out.count ? uint32_t(room) : out.count;
  return true;
}

bool FindTiffEntry(const TiffView& v, const TiffIfd& ifd, uint16_t tag, TiffIfdEntry& out) {
  for (uint32_t i = 0; i < ifd.whole; ++i) {
    if (v.U16(ifd.EntryAt(i)) != tag) continue;
    out = TiffEntryAt(v, ifd, i);
    return true;
  }
  return false;
}

uint32_t TiffTypeSize(uint16_t type) {
  static const uint8_t kSizes[13] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
  return type <= 12 ? kSizes[type] : 0;
}

bool LocateTiffValue(const TiffView& v, const TiffIfdEntry& e, uint64_t& offset, uint64_t& bytes) {
  if (e.type < 1 || e.type > 12) return false;
  // Two 2-byte values fit the field itself; three take 6 bytes, so the field holds their offset.
  // The 64-bit product cannot wrap.
  bytes = uint64_t(e.count) * TiffTypeSize(e.type);
  offset = bytes <= 4 ? e.field : v.U32(e.field);
  return v.Has(offset, bytes);
}

bool ReadTiffPointer(const TiffView& v, uint64_t valueAt, uint32_t& offset) {
  if (!v.Has(valueAt, 4)) return false;
  offset = v.U32(valueAt);
  return true;
}

bool ReadTiffLink(const TiffView& v, const TiffIfd& ifd, uint32_t& link) {
  // LinkAt counts the claimed entries, so a directory that is cut short has no link.
  return ReadTiffPointer(v, ifd.LinkAt(), link);
}

}  // namespace plat::formats
