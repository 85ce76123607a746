// Finds the metadata blocks of an image held in memory (JPEG, PNG, WebP, TIFF and TIFF-based
// RAW, ISO base media, MRW, RAF) and hands each to its reader. Never reads the file.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/meta/ExifInfo.h"

namespace pellcore {

struct MetaDump;
struct AiChunks;

// One APP2 ICC segment of a JPEG.
struct IccChunk {
  uint8_t seq = 0;
  uint64_t offset = 0;  // of the chunk's profile bytes in the JPEG
  uint64_t length = 0;
};

// True when a container was recognised. The path is not used (callers pass null).
bool ParseExifFull(const uint8_t* data, size_t size, const std::wstring* path, ExifInfo& info);
bool FindRafJpegSpan(const uint8_t* data, size_t size, uint64_t& offset, uint64_t& length);
bool FindMrwTiffSpan(const uint8_t* data, size_t size, uint64_t& offset, uint64_t& length);

// The walkers also feed a tag dump when handed one.
bool ParseJpegContainer(const uint8_t* data, uint64_t size, ExifInfo& info, MetaDump* dump);
bool ParsePngContainer(const uint8_t* data, uint64_t size, ExifInfo& info, MetaDump* dump);
bool ParseWebPContainer(const uint8_t* data, uint64_t size, ExifInfo& info, MetaDump* dump);
// One tEXt, zTXt or iTXt chunk (type and data) into its AI slot, when its keyword has one
// that is still empty.
void CollectPngAiText(const char* type, const uint8_t* data, uint64_t size, AiChunks& chunks);
bool FindMrwTiffBlock(const uint8_t* data, uint64_t size, uint64_t& offset, uint64_t& length);

}  // namespace pellcore
