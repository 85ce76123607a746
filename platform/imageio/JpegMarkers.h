// A walk over a JPEG's marker segments up to the first scan: size, EXIF, ICC, XMP, MPF.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/imageio/ExifReader.h"

namespace plat::imageio {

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
  size_t mpfSecondOffset = 0;     // file offset of the second MPF image, 0 = none
  std::string_view isoGainMap;    // payload after the ISO gain-map URN in APP2, if any
  int densityUnit = 0;
  uint32_t densityX = 0, densityY = 0;
};

// False when the bytes do not start a JPEG or no frame header comes before the scan.
bool ReadJpegMarkers(const uint8_t* data, size_t size, JpegMarkers& out);

}  // namespace plat::imageio
