// A check of a HEIF file's derived-image references before libheif follows them: libheif
// 1.15 aborts the process (an assertion) when a derived image names an item that is not an
// image it holds.
#pragma once
#include <cstddef>
#include <cstdint>

namespace pellcore {

// False when a "dimg" reference of a meta box of the file points at an item that is missing
// or of a type libheif does not decode. Every top-level meta box is checked: libheif keeps
// the last it reads. Layouts this walk cannot follow are left to libheif (true).
bool HeifDerivedReferencesResolve(const uint8_t* data, size_t size);

// False when a grid or overlay that libheif 1.15 allocates, without telling us, for the
// primary item of a meta box holds more than maxPixels, or is larger on a side than its size
// property (rounded up to 64-pixel blocks) and than its tiles cover, or than an identity item
// that shows it. Followed from the primary through identity items and the inputs of grids and
// overlays. Layouts this walk cannot follow are left to libheif (true).
bool HeifPrimaryCanvasFits(const uint8_t* data, size_t size, uint64_t maxPixels);

// False when a picture item libheif decodes for the primary of a meta box is located at no
// bytes at all.
bool HeifCodedItemsHoldData(const uint8_t* data, size_t size);

// False when the parameter sets in an HEVC item's configuration declare a picture larger on
// a side than the item's size property rounded up to 64-pixel coding blocks.
bool HeifCodedSizesFit(const uint8_t* data, size_t size);

// The number of tiles of the primary when it is a grid, else 0.
uint32_t HeifPrimaryTileCount(const uint8_t* data, size_t size);

// False when an item or property-association table claims more entries than its box holds
// (libheif reads what is there; such a file is refused, as a hostile one).
bool HeifItemCountsFit(const uint8_t* data, size_t size);

}  // namespace pellcore
