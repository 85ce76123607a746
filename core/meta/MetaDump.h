// Full metadata listing of one image for an information panel: every directory entry as a
// row, plus XMP properties, an ICC summary and AI-generation text as name/value lists.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace pellcore {

struct TiffBlock;
struct TiffEntry;

struct MetaTagRow {
  int32_t group = 0;  // 0 IFD0, 1 Exif, 2 GPS, 3 Interoperability, 4 IFD1
  uint16_t tag = 0;
  uint16_t type = 0;
  uint32_t count = 0;
  std::wstring name;
  std::wstring value;
};

using MetaPairs = std::vector<std::pair<std::wstring, std::wstring>>;

struct MetaDump {
  std::vector<MetaTagRow> rows;  // at most 1024
  MetaPairs xmp;                 // at most 256
  bool hasXmp = false;
  uint64_t xmpBytes = 0;
  bool xmpExtended = false;
  MetaPairs icc;
  bool hasIcc = false;
  uint64_t iccBytes = 0;
  bool iccCompressed = false;
  MetaPairs ai;
  bool parsed = false;
};

// Fills the dump from a whole file held in memory; ext is the lower-case extension or empty.
// False when no container was recognised (the dump is then untouched). Never reads a file.
bool ParseMetaDump(const uint8_t* data, size_t size, const std::wstring& ext, MetaDump& dump);

// Every entry of one TIFF block (IFD0, Exif, GPS, Interoperability, IFD1) as rows.
void EnumTiffBlockTags(const uint8_t* data, uint64_t size, MetaDump& dump);
// One directory as rows of the given group; the outs receive sub-directory offsets
// (null: the pointer tag becomes an ordinary row).
void EnumIfdTags(const TiffBlock& block, uint64_t offset, int32_t group, MetaDump& dump,
                 uint32_t* exifOut, uint32_t* gpsOut, uint32_t* interopOut);
// The value text of one entry of a directory of the given group.
std::wstring TagValueText(const TiffBlock& block, const TiffEntry& entry, int32_t group);
// The tag's name in its group's table; empty when the tag is not listed.
const wchar_t* TagName(int32_t group, uint16_t tag);

}  // namespace pellcore
