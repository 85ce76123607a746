// Our own walk over a PNG's chunks: the header facts, colour chunks, the image data and
// the APNG frame table (acTL, fcTL, fdAT), which libpng does not read.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/imageio/FrameCompositor.h"

namespace plat::imageio {

struct PngChunk {
  const uint8_t* whole = nullptr;  // length, type, payload and CRC as in the file
  size_t wholeLen = 0;
  const uint8_t* payload = nullptr;  // image data (for fdAT: after the sequence number)
  uint32_t len = 0;
};

struct ApngFrame {
  FrameRect rect;
  double delay = 0;  // seconds
  std::vector<PngChunk> data;
};

struct PngLayout {
  uint8_t ihdr[13] = {};
  uint32_t width = 0, height = 0;
  int depth = 0, colorType = 0, interlace = 0;
  std::vector<PngChunk> header;  // chunks every frame's stream repeats (palette, transparency, colour)
  std::vector<PngChunk> idat;
  bool trns = false;
  bool srgb = false;
  std::vector<uint8_t> iccp;  // inflated profile
  bool cicp = false;
  uint8_t cicpPrimaries = 0, cicpTransfer = 0, cicpMatrix = 0, cicpFullRange = 0;
  int orientation = 0;  // from an eXIf chunk, 0 = none
  int physUnit = 0;
  uint32_t physX = 0, physY = 0;
  bool animated = false;  // a valid APNG frame table of at least one frame
  uint32_t numPlays = 0;
  std::vector<ApngFrame> frames;
};

// False when the bytes are no PNG (signature, IHDR) or the header is invalid.
bool ReadPngLayout(const uint8_t* data, size_t size, PngLayout& out);

// Deflate packs at most about 1032 bytes into one, so image data shorter than the filtered
// rows over that ratio cannot be the picture the header claims: it is cut short, and the
// picture is not worth a buffer of the claimed size.
bool PngImageDataCanHold(const PngLayout& layout);

}  // namespace plat::imageio
