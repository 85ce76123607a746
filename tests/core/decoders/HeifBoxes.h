// Rewrites of heif-enc output for layouts heif-enc 1.15 does not write: it stores no colour
// description at all, and always wraps the picture in a one-tile grid, whose claimed size
// can be changed. Written from the box layouts, apart from the decoder.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace dectest {

// Adds an "nclx" colour property associated with every item; meta grows, so the file
// offsets of the item locations behind it move along.
std::vector<uint8_t> AddHeifNclx(const std::vector<uint8_t>& heif, uint16_t primaries, uint16_t transfer,
                                 uint16_t matrix, bool fullRange);
// Adds a "prof" colour property holding icc, associated with every item.
std::vector<uint8_t> AddHeifIcc(const std::vector<uint8_t>& heif, const std::vector<uint8_t>& icc);
// Turns the thumbnail heif-enc wrote (-t) into an auxiliary image of that type.
std::vector<uint8_t> MakeThumbnailAuxiliary(const std::vector<uint8_t>& heif, const std::string& auxType);
// Sets the output size of the primary grid and, unless told not to, the size property of
// that grid item.
std::vector<uint8_t> SetHeifGridSize(const std::vector<uint8_t>& heif, uint32_t width, uint32_t height,
                                     bool sizeProperty = true);

// Sets the size property of the tile, the first that heif-enc writes.
std::vector<uint8_t> SetHeifTileSize(const std::vector<uint8_t>& heif, uint32_t width, uint32_t height);

// Changes the type of the first item of type `from` to `to` (four characters each).
std::vector<uint8_t> SetHeifItemType(const std::vector<uint8_t>& heif, const char* from, const char* to);

}  // namespace dectest
