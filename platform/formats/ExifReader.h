// The EXIF facts both the codec and the engine read: orientation and the IFD1 thumbnail's
// place. One rule for both, so a picture is turned and previewed alike on every road.
#pragma once
#include <cstddef>
#include <cstdint>

namespace plat::formats {

struct ExifFacts {
  int orientation = 0;         // 0 = absent or out of range, else 1..8
  size_t thumbOffset = 0;      // offset of the IFD1 JPEG inside the TIFF block
  size_t thumbLength = 0;      // 0 = no thumbnail
};

// tiff: the TIFF-structured block (after "Exif\0\0" in a JPEG APP1 segment, or a PNG eXIf
// chunk); size: the bytes of it that may be read. The first orientation entry of IFD0 decides
// (its first 16-bit unit, kept only when 1..8); the thumbnail is IFD1's last offset and length
// entries, kept only when it lies whole inside the block and starts with a JPEG SOI.
ExifFacts ReadExif(const uint8_t* tiff, size_t size);

}  // namespace plat::formats
