// A walk over a JPEG's marker segments up to the first scan: size, EXIF, ICC, XMP, MPF.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/formats/ExifReader.h"

namespace plat::formats {

struct JpegMarkers {
  uint32_t width = 0, height = 0;
  int components = 0;
  bool progressive = false;
  bool adobe = false;            // an Adobe APP14 segment (inverted CMYK)
  int adobeTransform = -1;
  const uint8_t* exif = nullptr;  // TIFF block of the EXIF segment
  size_t exifSize = 0;
  ExifFacts exifFacts;
  std::vector<uint8_t> icc;       // assembled ICC_PROFILE chunks
  std::vector<std::string_view> xmp;  // payloads of XMP segments (standard and extended)
  std::string_view xmpMain;       // the first standard XMP packet (after its signature)
  size_t mpfSecondOffset = 0;     // file offset of the second MPF image, 0 = none
  std::string_view mpf;           // TIFF block of the first MPF segment (after "MPF\0")
  size_t mpfOffset = 0;           // its file offset (MPF data offsets count from here)
  std::string_view isoGainMap;    // payload after the ISO gain-map URN in APP2, if any
  bool isoUrnInHead = false;      // an APP2 names the ISO gain-map URN within its first 64 bytes
  int densityUnit = 0;
  uint32_t densityX = 0, densityY = 0;
};

// The ICC profile spread over APP2 "ICC_PROFILE" segments. Chunks are numbered 1..count; the
// count of the latest chunk seen is the count, a repeated number keeps its first chunk, and
// the profile exists only when exactly the chunks 1..count arrived.
class JpegIccChunks {
 public:
  // payload, length: an APP2 segment's bytes after its length field; others are ignored.
  void Add(const uint8_t* payload, size_t length);
  // Empty when there is no profile or it is incomplete.
  std::vector<uint8_t> Assemble() const;

 private:
  const uint8_t* data_[256] = {};
  size_t length_[256] = {};
  uint32_t lastCount_ = 0;
  uint32_t stored_ = 0;
};

// False when the bytes do not start a JPEG or no frame header comes before the scan.
bool ReadJpegMarkers(const uint8_t* data, size_t size, JpegMarkers& out);

// The first IFD of an MPF TIFF block: its byte order, the number of images (0xB001) and
// where the MP entry table (0xB002) lies. Limits are the caller's; nothing here is read
// outside the block.
struct MpfIndex {
  const uint8_t* tiff = nullptr;
  size_t size = 0;
  bool littleEndian = false;
  bool magicOk = false;        // the TIFF 42 follows the byte order
  uint32_t ifdEntries = 0;     // the IFD's entry count as stored
  bool entriesFit = false;     // all of them lie inside the block
  bool hasImageCount = false;
  uint32_t imageCount = 0;
  bool hasEntryTable = false;
  uint32_t tableBytes = 0;     // the 0xB002 count: bytes of 16-byte MP entries
  uint32_t tableOffset = 0;    // from the block start
};
struct MpEntry {
  uint32_t attributes = 0;
  uint32_t size = 0;
  uint32_t dataOffset = 0;  // from the TIFF block start; 0 for the first image
};
// False without a byte order mark or room for the IFD's entry count.
bool ReadMpfIndex(const uint8_t* tiff, size_t size, MpfIndex& out);
// Entry k of the table; false when it does not lie inside the block.
bool ReadMpEntry(const MpfIndex& index, uint32_t k, MpEntry& out);

}  // namespace plat::formats
