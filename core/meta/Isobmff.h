// Exif of ISO base media files: the Exif item of HEIF and AVIF (item info, location and data
// boxes of the meta box) and the CMT boxes of CR3. Boxes beyond the bytes in memory are read
// from the file when its path is given.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/meta/ExifInfo.h"

namespace pellcore {

struct MetaDump;

// Where the walker gets its bytes: memory first, then the file for what lies beyond.
struct IsobmffSource {
  const uint8_t* data = nullptr;
  uint64_t size = 0;
  std::optional<std::wstring> path;

  // count bytes at offset, from memory or (with a path) the file; null when not all are there.
  const uint8_t* View(uint64_t offset, uint64_t count, std::vector<uint8_t>& scratch) const;
};

struct Cr3RawBlocks {
  std::vector<uint8_t> ifd0Tiff;  // CMT1
  std::vector<uint8_t> exifTiff;  // CMT2
  std::vector<uint8_t> gpsTiff;   // CMT4
};

bool ParseExifIsobmff(const uint8_t* data, size_t size, const std::wstring& path, ExifInfo& info);
bool IsIsobmffContainer(const uint8_t* data, size_t size);
bool IsCr3Container(const uint8_t* data, size_t size);
bool ExtractIsobmffExifTiff(const uint8_t* data, size_t size, std::vector<uint8_t>& out);
bool ExtractCr3ExifTiff(const uint8_t* data, size_t size, std::vector<uint8_t>& cmt1,
                        std::vector<uint8_t>& cmt2, std::vector<uint8_t>& cmt4);

void ParseIsobmffContainer(const IsobmffSource& source, ExifInfo& info, MetaDump* dump,
                           std::vector<uint8_t>* rawExif);
void ParseCr3CmtBoxes(const uint8_t* data, uint64_t size, ExifInfo& info, MetaDump* dump,
                      Cr3RawBlocks* raw);
bool FindCr3CanonUuid(const uint8_t* data, uint64_t size, uint64_t& offset, uint64_t& length);
void ParseExifItemPayload(const uint8_t* data, uint64_t size, ExifInfo& info, MetaDump* dump);
void CopyExifItemTiff(const uint8_t* data, uint64_t size, std::vector<uint8_t>& out);

}  // namespace pellcore
