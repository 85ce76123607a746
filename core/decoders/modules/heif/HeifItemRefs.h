// A check of a HEIF file's derived-image references before libheif follows them: libheif
// 1.15 aborts the process (an assertion) when a derived image names an item that is not an
// image it holds.
#pragma once
#include <cstddef>
#include <cstdint>

namespace pellcore {

// False when a "dimg" reference of the file's meta box points at an item that is missing or
// of a type libheif does not decode. Layouts this walk cannot follow are left to libheif
// (true).
bool HeifDerivedReferencesResolve(const uint8_t* data, size_t size);

// False when the primary item is a grid or overlay whose own output size, which libheif 1.15
// allocates without telling us, holds more than maxPixels, or is larger on a side than the
// item's size property (rounded up to 64-pixel blocks) and than the grid's tiles cover.
// Layouts this walk cannot follow are left to libheif (true).
bool HeifPrimaryCanvasFits(const uint8_t* data, size_t size, uint64_t maxPixels);

}  // namespace pellcore
