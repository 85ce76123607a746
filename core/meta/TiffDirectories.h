// The TIFF block reader behind every Exif container: IFD0, its Exif and GPS directories,
// turned into display texts. The block view and entry accessors also serve the tag dump.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/meta/ExifInfo.h"
#include "platform/formats/TiffIfd.h"

namespace pellcore {

struct MetaDump;

// A view of one TIFF block; offsets are relative to data and checked against size.
struct TiffBlock {
  const uint8_t* data = nullptr;
  uint64_t size = 0;
  bool littleEndian = true;

  plat::formats::TiffView View() const { return {data, size, !littleEndian}; }
  bool Has(uint64_t off, uint64_t len) const { return View().Has(off, len); }
  // Callers check that the bytes lie inside the block.
  uint16_t U16(uint64_t off) const { return View().U16(off); }
  uint32_t U32(uint64_t off) const { return View().U32(off); }
};

struct TiffEntry {
  uint16_t tag = 0;
  uint16_t type = 0;
  uint32_t count = 0;
  uint64_t valueOffset = 0;
  uint64_t byteCount = 0;
};

// "II"/"MM" and one of the magics 42, 85, 0x4F52, 0x5352; sets the byte order and magic.
bool ReadTiffHeader(const uint8_t* data, uint64_t size, bool& littleEndian, uint16_t& magic);

using plat::formats::TiffTypeSize;

// The directory at `offset` when its count and all its entries lie inside the block.
bool ReadWholeIfd(const TiffBlock& block, uint64_t offset, plat::formats::TiffIfd& ifd);
// The entry at p, refused when its type is outside 1..12, its count passes 16 Mi or its values
// do not lie inside the block.
bool ReadEntry(const TiffBlock& block, uint64_t p, TiffEntry& entry);
uint32_t EntryUint(const TiffBlock& block, const TiffEntry& entry, uint32_t i);
bool EntryRational(const TiffBlock& block, const TiffEntry& entry, uint32_t i, double& out);

// printf into at most 255 wide characters under the "C" locale, whatever the caller's locale.
std::wstring Fmt(const wchar_t* format, ...);
// "%.2f" without trailing zeros and point: 72 gives 72, 2.5 gives 2.5.
std::wstring TrimZeros(double v);
// The same trimming applied to an already formatted number.
void TrimNumberText(std::wstring& text);

bool ParseTiffBlock(const uint8_t* bytes, uint64_t size, ExifInfo& info, MetaDump* dump);
void ParseExifIfd(const TiffBlock& block, uint64_t d, ExifInfo& info);
void ParseGpsIfd(const TiffBlock& block, uint64_t d, ExifInfo& info);

}  // namespace pellcore
