/*
 * Shrinks an 8-bit RGB or RGBA picture to BGRA by averaging the block of source pixels behind each
 * output pixel. FitInBox picks a size that keeps the proportions and never enlarges; both reducers
 * refuse a size that is zero or exceeds the source. ReduceToBox sums straight from the source and
 * can weight colours by alpha. ReduceBandsToBox first copies each block row into a full-width BGRA
 * band, sized by BandBytes, so a callback can change the pixels before they are averaged.
 */
#include "core/decoders/modules/jxl/JxlBox.h"

#include <algorithm>
#include <vector>

#include "core/BoxAverage.h"

namespace pellcore::jxlbox {

using box::CellSpan;

// A zero box side means no limit. The tighter side sets the scale: 4000 x 3000 into 1000 x 1000
// gives 0.25, so 1000 x 750. The clamp keeps a very thin picture at one pixel: 10000 x 2 into 100
// x 100 would round to height 0.
Size FitInBox(uint32_t width, uint32_t height, uint32_t maxW, uint32_t maxH) {
  if (maxW == 0 || maxH == 0 || width == 0 || height == 0 || (width <= maxW && height <= maxH))
    return {width, height};
  const double s = std::min(double(maxW) / width, double(maxH) / height);
  Size n{uint32_t(double(width) * s + 0.5), uint32_t(double(height) * s + 0.5)};
  n.w = std::clamp<uint32_t>(n.w, 1, width);
  n.h = std::clamp<uint32_t>(n.h, 1, height);
  return n;
}

bool ReduceToBox(const uint8_t* rgb, uint32_t channels, uint32_t width, uint32_t height, bool weighted, Size out,
                 uint8_t* bgra, const std::function<bool()>& stop) {
  if (!rgb || !bgra || (channels != 3 && channels != 4) || out.w == 0 || out.h == 0 || out.w > width ||
      out.h > height)
    return false;
  weighted = weighted && channels == 4;
  std::vector<uint32_t> colFirst, colLast;
  std::vector<uint64_t> sums;  // four per output column: B G R A, or the alpha-weighted colours and A
  try {
    colFirst.resize(out.w);
    colLast.resize(out.w);
    sums.resize(size_t(out.w) * 4);
  } catch (...) {
    return false;
  }
  for (uint32_t c = 0; c < out.w; ++c) CellSpan(width, c, out.w, colFirst[c], colLast[c]);
  const size_t srcStride = size_t(width) * channels;
  for (uint32_t r = 0; r < out.h; ++r) {
    // Polled once per output row; a stop returns false and leaves the rows already written in
    // bgra.
    if (stop && stop()) return false;
    uint32_t y0, y1;
    CellSpan(height, r, out.h, y0, y1);
    std::fill(sums.begin(), sums.end(), 0);
    for (uint32_t y = y0; y < y1; ++y) {
      const uint8_t* row = rgb + size_t(y) * srcStride;
      for (uint32_t c = 0; c < out.w; ++c) {
        // 32-bit sums within a row: a cell row is at most 65536 samples of 255 x 255.
        uint32_t r8 = 0, g8 = 0, b8 = 0, a8 = 0;
        const uint8_t* p = row + size_t(colFirst[c]) * channels;
        const uint8_t* end = row + size_t(colLast[c]) * channels;
        if (channels == 3) {
          for (; p < end; p += 3) {
            r8 += p[0];
            g8 += p[1];
            b8 += p[2];
          }
          // Counting 255 per sample makes the average come out as exactly 255, opaque.
          a8 = 255 * (colLast[c] - colFirst[c]);
        } else if (weighted) {
          uint64_t rw = 0, gw = 0, bw = 0;
          for (; p < end; p += 4) {
            rw += uint32_t(p[0]) * p[3];
            gw += uint32_t(p[1]) * p[3];
            bw += uint32_t(p[2]) * p[3];
            a8 += p[3];
          }
          uint64_t* s = &sums[size_t(c) * 4];
          s[0] += bw;
          s[1] += gw;
          s[2] += rw;
          s[3] += a8;
          continue;
        } else {
          for (; p < end; p += 4) {
            r8 += p[0];
            g8 += p[1];
            b8 += p[2];
            a8 += p[3];
          }
        }
        uint64_t* s = &sums[size_t(c) * 4];
        s[0] += b8;
        s[1] += g8;
        s[2] += r8;
        s[3] += a8;
      }
    }
    uint8_t* o = bgra + size_t(r) * out.w * 4;
    for (uint32_t c = 0; c < out.w; ++c, o += 4) {
      const uint64_t count = uint64_t(colLast[c] - colFirst[c]) * (y1 - y0);
      const uint64_t* s = &sums[size_t(c) * 4];
      if (weighted) {
        const uint64_t a = s[3];
        // Dividing by the alpha sum keeps transparent pixels from darkening the colour: red 200 at
        // alpha 255 beside red 0 at alpha 0 gives (51000 + 127) / 255 = 200, not 100. A fully
        // transparent block becomes black instead of dividing by zero.
        for (int k = 0; k < 3; ++k) o[k] = a == 0 ? 0 : uint8_t((s[k] + a / 2) / a);
        o[3] = uint8_t(a / count);
      } else {
        for (int k = 0; k < 4; ++k) o[k] = uint8_t(s[k] / count);
      }
    }
  }
  return true;
}

uint64_t BandBytes(uint32_t width, uint32_t height, Size out) {
  if (out.h == 0) return 0;
  // The two extra rows cover the truncated quotient and uneven blocks: 10 rows into 4 reserves 2 +
  // 2 = 4 rows.
  return (uint64_t(height) / out.h + 2) * width * 4;
}

bool ReduceBandsToBox(const uint8_t* rgb, uint32_t channels, uint32_t width, uint32_t height, Size out,
                      uint8_t* bgra, const std::function<bool(uint8_t* band, uint32_t rows)>& finish) {
  if (!rgb || !bgra || (channels != 3 && channels != 4) || out.w == 0 || out.h == 0 || out.w > width ||
      out.h > height)
    return false;
  std::vector<uint32_t> colFirst, colLast;
  std::vector<uint64_t> sums;
  std::vector<uint8_t> band;
  try {
    colFirst.resize(out.w);
    colLast.resize(out.w);
    sums.resize(size_t(out.w) * 4);
    band.resize(size_t(BandBytes(width, height, out)));
  } catch (...) {
    return false;
  }
  for (uint32_t c = 0; c < out.w; ++c) CellSpan(width, c, out.w, colFirst[c], colLast[c]);
  const size_t srcStride = size_t(width) * channels, bandStride = size_t(width) * 4;
  for (uint32_t r = 0; r < out.h; ++r) {
    uint32_t y0, y1;
    CellSpan(height, r, out.h, y0, y1);
    // Checked against the actual span before the copy, so no row is written past the band.
    if (size_t(y1 - y0) * bandStride > band.size()) return false;
    for (uint32_t y = y0; y < y1; ++y) {
      const uint8_t* s = rgb + size_t(y) * srcStride;
      uint8_t* d = band.data() + size_t(y - y0) * bandStride;
      for (uint32_t x = 0; x < width; ++x, s += channels, d += 4) {
        d[0] = s[2];
        d[1] = s[1];
        d[2] = s[0];
        d[3] = channels == 4 ? s[3] : 255;
      }
    }
    // The callback edits the rows in place, packed at width x 4 bytes; returning false abandons
    // the picture, with earlier rows already written.
    if (finish && !finish(band.data(), y1 - y0)) return false;
    box::AverageCellRow(band.data(), bandStride, y1 - y0, colFirst.data(), colLast.data(), out.w, sums.data(),
                        bgra + size_t(r) * out.w * 4);
  }
  return true;
}

}  // namespace pellcore::jxlbox
