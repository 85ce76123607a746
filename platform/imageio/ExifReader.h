// The few EXIF facts the codec needs: orientation and the IFD1 thumbnail's place.
#pragma once
#include <cstddef>
#include <cstdint>

namespace plat::imageio {

struct ExifFacts {
  int orientation = 0;         // 0 = absent, else 1..8
  size_t thumbOffset = 0;      // offset of the IFD1 JPEG inside the TIFF block
  size_t thumbLength = 0;      // 0 = no thumbnail
};

// tiff: the TIFF-structured block (after "Exif\0\0" in a JPEG APP1 segment).
ExifFacts ReadExif(const uint8_t* tiff, size_t size);

}  // namespace plat::imageio
