// The one reader of TIFF-structured blocks (TIFF files, EXIF, MPF, maker notes): byte order
// from the header, image file directories with their 12-byte entries, value-or-offset fields,
// sub-IFD pointers and the next-IFD link. Every offset is checked against the block in 64 bits,
// so no sum can wrap. It allocates nothing; what an entry means is the caller's.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/formats/ByteOrder.h"

namespace plat::formats {

// A TIFF block; offsets count from data.
struct TiffView {
  const uint8_t* data = nullptr;
  uint64_t size = 0;
  bool bigEndian = false;

  bool Has(uint64_t off, uint64_t len) const { return off <= size && len <= size - off; }
  // Callers check that the bytes lie inside the block.
  uint16_t U16(uint64_t off) const { return bytes::U16(data + off, bigEndian); }
  uint32_t U32(uint64_t off) const { return bytes::U32(data + off, bigEndian); }
};

// "II" or "MM" at p (2 bytes the caller has): false for anything else.
bool ReadTiffByteOrder(const uint8_t* p, bool& bigEndian);
// "II" or "MM" and the 16-bit magic after it (42 for TIFF and EXIF); the caller judges the
// magic. False without 4 bytes or a byte order mark.
bool ReadTiffHeader(const uint8_t* data, uint64_t size, TiffView& view, uint16_t& magic);

// One directory: its entry count as stored, and how many entries lie whole inside the block.
struct TiffIfd {
  uint64_t offset = 0;  // of the entry count
  uint32_t count = 0;
  uint32_t whole = 0;

  bool Fits() const { return whole == count; }
  uint64_t EntryAt(uint32_t i) const { return offset + 2 + 12ull * i; }
  uint64_t LinkAt() const { return offset + 2 + 12ull * count; }
};

// False when the entry count itself does not lie inside the block.
bool ReadTiffIfd(const TiffView& view, uint64_t offset, TiffIfd& out);

struct TiffIfdEntry {
  uint16_t tag = 0;
  uint16_t type = 0;
  uint32_t count = 0;
  uint64_t field = 0;  // offset of the 4-byte value-or-offset field
};

// The entry whose 12 bytes start at `at`; the caller checks that they lie inside the block.
inline TiffIfdEntry ReadTiffEntry(const TiffView& v, uint64_t at) {
  return TiffIfdEntry{v.U16(at), v.U16(at + 2), v.U32(at + 4), at + 8};
}
// Entry i of a directory, for i < ifd.whole.
inline TiffIfdEntry TiffEntryAt(const TiffView& v, const TiffIfd& ifd, uint32_t i) {
  return ReadTiffEntry(v, ifd.EntryAt(i));
}

// The first whole entry with the tag.
bool FindTiffEntry(const TiffView& view, const TiffIfd& ifd, uint16_t tag, TiffIfdEntry& out);

// Byte size of one value of a field type (0 for a type outside 1..12).
uint32_t TiffTypeSize(uint16_t type);

// Where an entry's values lie: in the field itself when they take at most 4 bytes, else at the
// offset the field holds. False for a type outside 1..12 or values not whole inside the block.
bool LocateTiffValue(const TiffView& view, const TiffIfdEntry& entry, uint64_t& offset, uint64_t& bytes);

// The 32-bit offset a sub-IFD pointer (Exif, GPS, Interop) holds at `valueAt`; false when
// those 4 bytes are not inside the block.
bool ReadTiffPointer(const TiffView& view, uint64_t valueAt, uint32_t& offset);

// The next-IFD link after a directory's entries; false when it is not inside the block.
// The link is as stored: 0 ends the chain, and a caller that follows it decides how far.
bool ReadTiffLink(const TiffView& view, const TiffIfd& ifd, uint32_t& link);

}  // namespace plat::formats
