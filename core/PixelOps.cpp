/*
 * Rewrites decoded images: turning them upright, shrinking them by averaging, or building a quick
 * base from sparse samples. The two calls that edit in place allocate the new buffer first and
 * swap it in with its dimensions last, so a refusal leaves the old pixels and sizes whole. The two
 * resizers share one size rule. Output rows are packed at width times 4 bytes, while source rows
 * are stepped by their own stride.
 */
#include "core/PixelOps.h"

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "core/BoxAverage.h"
#include "core/PlatformUtil.h"

namespace pellcore {
namespace {

struct Size {
  uint32_t w = 0;
  uint32_t h = 0;
};

// Fits width x height into a square box of the given side; both sides at least 1.
Size FitToBox(uint32_t width, uint32_t height, uint32_t box) {
  // The longer side lands on the box and halves round up: 4000x3000 in 256 gives scale 0.064 and
  // 256x192, while 10000x10 gives a height of 0, raised to 1.
  double scale = static_cast<double>(box) / static_cast<double>(width > height ? width : height);
  double w = static_cast<double>(width) * scale + 0.5;
  double h = static_cast<double>(height) * scale + 0.5;
  // An enlargement of a 1-pixel-wide image can exceed any u32; such sizes are refused anyway.
  Size s;
  s.w = w >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(w);
  s.h = h >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(h);
  if (s.w < 1) s.w = 1;
  if (s.h < 1) s.h = 1;
  return s;
}

}  // namespace

void ApplyExifOrientationPixels(ImageData& image) {
  if (!image.pixels) return;
  const uint32_t o = image.orientation;
  if (o < 2 || o > 8) {
    if (o != 1) image.orientation = 1;
    return;
  }
  const uint32_t W = image.width;
  const uint32_t H = image.height;
  const bool swap = o >= 5;
  const uint32_t outW = swap ? H : W;
  const uint32_t outH = swap ? W : H;
  const uint64_t bytes = SafeCalcImageBuffer(outW, outH);
  if (bytes == 0) return;
  SharedBytes out = AllocateSharedBytes(static_cast<size_t>(bytes));
  if (!out) return;

  const uint8_t* src = image.pixels.get();
  const size_t srcStride = image.stride;
  uint8_t* dst = out.get();
  for (uint32_t y = 0; y < outH; ++y) {
    uint8_t* row = dst + static_cast<size_t>(y) * outW * 4;
    for (uint32_t x = 0; x < outW; ++x) {
      // Works backwards from each output pixel to its source. For orientation 6 with a 4x3 source
      // the output is 3x4, and its top-left pixel reads sx 0, sy 2, the source's bottom-left: a
      // clockwise quarter turn.
      uint32_t sx, sy;
      switch (o) {
        case 2: sx = W - 1 - x; sy = y; break;
        case 3: sx = W - 1 - x; sy = H - 1 - y; break;
        case 4: sx = x; sy = H - 1 - y; break;
        case 5: sx = y; sy = x; break;
        case 6: sx = y; sy = H - 1 - x; break;
        case 7: sx = W - 1 - y; sy = H - 1 - x; break;
        default: sx = W - 1 - y; sy = x; break;  // 8
      }
      std::memcpy(row + static_cast<size_t>(x) * 4, src + sy * srcStride + static_cast<size_t>(sx) * 4, 4);
    }
  }

  image.pixels = std::move(out);
  image.width = outW;
  image.height = outH;
  image.stride = outW * 4;
  // The original sizes are held in stored orientation; once orientation is 1, CoversFitBox no
  // longer swaps the box, so they must turn with the pixels.
  if (swap) std::swap(image.originalWidth, image.originalHeight);
  image.orientation = 1;
}

void DownscaleToBox(ImageData& image, uint32_t boxSide) {
  if (!image.pixels || boxSide == 0) return;
  const uint32_t W = image.width;
  const uint32_t H = image.height;
  if (W <= boxSide && H <= boxSide) return;
  const Size n = FitToBox(W, H, boxSide);
  const uint64_t bytes = SafeCalcImageBuffer(n.w, n.h);
  if (bytes == 0) return;
  SharedBytes out = AllocateSharedBytes(static_cast<size_t>(bytes));
  if (!out) return;
  std::vector<uint32_t> colFirst, colLast;
  std::vector<uint64_t> sums;  // four channels per output column
  // A failed vector allocation ends here with the image still untouched.
  try {
    colFirst.resize(n.w);
    colLast.resize(n.w);
    sums.resize(static_cast<size_t>(n.w) * 4);
  } catch (...) {
    return;
  }
  // Column spans are the same for every output row, so they are worked out once.
  for (uint32_t c = 0; c < n.w; ++c) box::CellSpan(W, c, n.w, colFirst[c], colLast[c]);

  const uint8_t* src = image.pixels.get();
  const size_t srcStride = image.stride;
  uint8_t* dst = out.get();
  for (uint32_t r = 0; r < n.h; ++r) {
    uint32_t y0, y1;
    box::CellSpan(H, r, n.h, y0, y1);
    box::AverageCellRow(src + y0 * srcStride, srcStride, y1 - y0, colFirst.data(), colLast.data(), n.w, sums.data(),
                        dst + static_cast<size_t>(r) * n.w * 4);
  }

  image.pixels = std::move(out);
  image.width = n.w;
  image.height = n.h;
  image.stride = n.w * 4;
}

ImageData MakeDecimatedBase(const ImageData& source, uint32_t boxSide) {
  ImageData result;
  const uint32_t W = source.width;
  const uint32_t H = source.height;
  if (!source.pixels || W == 0 || H == 0 || boxSide == 0) return result;
  const Size n = FitToBox(W, H, boxSide);
  const uint64_t bytes = SafeCalcImageBuffer(n.w, n.h);
  if (bytes == 0) return result;
  SharedBytes out = AllocateSharedBytes(static_cast<size_t>(bytes));
  if (!out) return result;

  const uint8_t* src = source.pixels.get();
  const size_t srcStride = source.stride;
  uint8_t* dst = out.get();
  for (uint32_t r = 0; r < n.h; ++r) {
    // The 64-bit product cannot overflow. Shrinking 3000 rows to 192, output row 1 reads source
    // rows 15 and 16.
    const uint32_t y = static_cast<uint32_t>(static_cast<uint64_t>(H) * r / n.h);
    // The last source row has no successor and is paired with itself, which keeps the sample
    // inside the image; columns do the same.
    const uint32_t y2 = y + 1 < H ? y + 1 : H - 1;
    const uint8_t* row1 = src + y * srcStride;
    const uint8_t* row2 = src + y2 * srcStride;
    uint8_t* outRow = dst + static_cast<size_t>(r) * n.w * 4;
    for (uint32_t c = 0; c < n.w; ++c) {
      const uint32_t x = static_cast<uint32_t>(static_cast<uint64_t>(W) * c / n.w);
      const uint32_t x2 = x + 1 < W ? x + 1 : W - 1;
      const uint8_t* p00 = row1 + static_cast<size_t>(x) * 4;
      const uint8_t* p10 = row1 + static_cast<size_t>(x2) * 4;
      const uint8_t* p01 = row2 + static_cast<size_t>(x) * 4;
      const uint8_t* p11 = row2 + static_cast<size_t>(x2) * 4;
      // Four bytes sum to at most 1020, so the shifted mean fits a byte; it rounds down, 10, 11,
      // 11 and 11 giving 10.
      for (int k = 0; k < 4; ++k)
        outRow[static_cast<size_t>(c) * 4 + k] =
            static_cast<uint8_t>((p00[k] + p01[k] + p10[k] + p11[k]) >> 2);
    }
  }

  result.pixels = std::move(out);
  result.width = n.w;
  result.height = n.h;
  result.stride = n.w * 4;
  // The pixels were not turned, so the orientation goes along; a source that was itself scaled
  // passes on its recorded original size.
  result.orientation = source.orientation;
  result.originalWidth = source.originalWidth ? source.originalWidth : W;
  result.originalHeight = source.originalHeight ? source.originalHeight : H;
  return result;
}

}  // namespace pellcore
