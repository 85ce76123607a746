// Small routines of the decode road and the host's size probes: halving a preview, reading a
// file's head and reading picture sizes from headers without decoding.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/Pellcore.h"

namespace pellcore {

// The size probes read at most this much of a file, the metadata reader this much.
constexpr size_t kFileHeadBytes = 98304;
constexpr size_t kExifHeadBytes = 262144;

// Bytes of the image's rows in KiB, for the logs.
inline size_t RowKiB(const ImageData& image) { return size_t(uint64_t(image.stride) * image.height / 1024); }

// Halves the image (each side at least 1) by averaging 2 x 2 blocks; left unchanged when the
// smaller buffer cannot be had.
void BoxFilterHalf(ImageData& image);
// Up to size bytes from the start of the file; true when at least one byte was read.
bool ReadFileHead(const std::wstring& path, size_t size, std::vector<uint8_t>& out);
// Size from a PNG's IHDR; false for anything shorter than 33 bytes or not a PNG.
bool ReadPngDimensions(const uint8_t* bytes, size_t length, uint32_t& width, uint32_t& height);
// Upright size of a PNG, JPEG, BMP or GIF from the first bytes of the file.
bool ProbeHeaderDims(const std::wstring& path, uint32_t& width, uint32_t& height);

}  // namespace pellcore
