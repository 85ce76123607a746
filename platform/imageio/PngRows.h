// The PNG image data of one frame turned into pixel rows: the chunks' CRCs checked, the zlib
// stream inflated through ISA-L in small output windows, each row unfiltered and converted as
// it completes. Nothing larger than a few rows is held, so a thumbnail never needs the frame.
// Shared by the platform codec and the engine's PNG decoder.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>

#include "platform/formats/PngChunks.h"

namespace plat::imageio {

enum class PngPixels {
  kBgra8,   // B, G, R, A bytes, not premultiplied; 16-bit samples rounded to 8 bits
  kRgba16,  // R, G, B, A as host-order 16-bit values, not premultiplied; fewer bits widened
};

// One Adam7 pass: the pixels at columns x0 + k * dx of rows y0 + k * dy.
struct Adam7Pass {
  uint8_t x0, y0, dx, dy;
};
inline constexpr Adam7Pass kAdam7[7] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                        {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
inline uint32_t Adam7Cols(uint32_t width, int pass) {
  const Adam7Pass& p = kAdam7[pass];
  return width > p.x0 ? (width - p.x0 + p.dx - 1) / p.dx : 0;
}
inline uint32_t Adam7Rows(uint32_t height, int pass) {
  const Adam7Pass& p = kAdam7[pass];
  return height > p.y0 ? (height - p.y0 + p.dy - 1) / p.dy : 0;
}

struct PngRowSink {
  PngPixels format = PngPixels::kBgra8;
  // Interlaced frames: the last pass wanted (0..6); the data after it is never inflated.
  int lastPass = 6;
  // Before each piece of compressed input, with the byte just past that piece in the file.
  // False cancels the decode. Optional.
  std::function<bool(const uint8_t* end)> window;
  // Where row y of pass (0 for a plain frame) is converted to, or null for the core's own
  // row buffer. Optional.
  std::function<uint8_t*(int pass, uint32_t y)> target;
  // Each converted row, in stream order; false cancels the decode.
  std::function<bool(int pass, uint32_t y, uint8_t* pixels)> row;
};

enum class PngRowsEnd {
  kComplete,   // every row wanted arrived (data after the stream's end is ignored)
  kBroken,     // bad CRC, bad stream, bad filter or missing data: the rows before it stand
  kCancelled,  // a callback said stop
  kRefused,    // nothing decoded: no palette for a palette image, or buffers beyond the budget
};

struct PngRowsResult {
  PngRowsEnd end = PngRowsEnd::kRefused;
  uint64_t rows = 0;  // rows handed to the sink (pass rows of interlaced frames)
  bool checked = false;  // the stream ended in its Adler-32, which matched
};

// Decodes frame k of the layout (the still image when it is not animated).
PngRowsResult DecodePngRows(const formats::PngLayout& layout, size_t frame, const PngRowSink& sink);

// Bytes of one converted row.
inline size_t PngRowBytes(PngPixels format, uint32_t width) {
  return size_t(width) * (format == PngPixels::kRgba16 ? 8 : 4);
}

namespace pngrows {
// The row filters: reference forms, one byte at a time, and the forms the decoder runs. prev
// is the unfiltered row above (zeros for the first), bpp the bytes per complete pixel (at
// least 1). False for a filter type past 4.
bool UnfilterReference(uint8_t type, uint8_t* row, const uint8_t* prev, size_t n, size_t bpp);
bool Unfilter(uint8_t type, uint8_t* row, const uint8_t* prev, size_t n, size_t bpp);
}  // namespace pngrows

}  // namespace plat::imageio
