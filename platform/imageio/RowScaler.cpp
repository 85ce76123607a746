/*
 * Holds the pixel buffer that images are decoded into and shrinks rows into it as they arrive,
 * next to helpers that compute a fitted size and release file pages already read. RowScaler
 * averages boxes of source pixels: Start fixes the box edges, PutRow adds each row to running sums
 * and writes an output row once a source row beyond its band comes, and Finish writes what is
 * left. Without Finish a reduced image lacks at least its last row.
 */
#include "platform/imageio/CodecInternal.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include <sys/mman.h>
#include <unistd.h>

#include "platform/imageio/ImageLimits.h"

namespace plat::imageio {

bool Bitmap::Allocate(uint32_t w, uint32_t h) {
  if (!WithinBudget(w, h)) return false;
  const size_t bytes = size_t(w) * 4 * h;
  pixels.reset(new (std::nothrow) uint8_t[bytes]);
  if (!pixels) return false;
  std::memset(pixels.get(), 0, bytes);
  width = w;
  height = h;
  return true;
}

ImageRef Bitmap::ToImage() {
  if (!pixels) return nullptr;
  Image::Desc d;
  d.width = width;
  d.height = height;
  d.bytesPerRow = stride();
  d.colorSpace = ColorSpace(ColorSpaceName::kSRGB);
  d.bitmapInfo = kBGRA8PremulInfo;
  const size_t bytes = stride() * height;
  width = height = 0;
  return Image::CreateOwned(d, std::move(pixels), bytes);
}

void DropPagesBehind(bool mapped, const uint8_t*& done, const uint8_t* end) {
  if (!mapped || !done || end <= done) return;
  static const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  // Rounds the start up and the end down, so just the pages wholly inside the range go. With
  // 4096-byte pages, 5000 to 13000 drops 8192 to 12288, and done moves to 12288 so the rest waits
  // for a later call.
  const uintptr_t from = (uintptr_t(done) + page - 1) & ~(page - 1), to = uintptr_t(end) & ~(page - 1);
  // A private read-only mapping is never written, so its dropped pages come back from the file.
  if (to <= from) return;
  ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
  done = reinterpret_cast<const uint8_t*>(to);
}

void FitSize(uint32_t w, uint32_t h, uint32_t maxPixel, uint32_t& outW, uint32_t& outH) {
  outW = w;
  outH = h;
  if (maxPixel == 0 || (w <= maxPixel && h <= maxPixel)) return;
  if (w >= h) {
    outW = maxPixel;
    // Rounded to nearest but at least 1: 5000 by 3 with a limit of 100 gives 100 by 1.
    outH = uint32_t(std::max<uint64_t>(1, (uint64_t(h) * maxPixel + w / 2) / w));
  } else {
    outH = maxPixel;
    outW = uint32_t(std::max<uint64_t>(1, (uint64_t(w) * maxPixel + h / 2) / h));
  }
}

bool RowScaler::Start(uint32_t srcW, uint32_t srcH, Bitmap* out) {
  if (!out || !out->pixels || out->width > srcW || out->height > srcH || !out->width || !out->height) return false;
  srcW_ = srcW;
  srcH_ = srcH;
  out_ = out;
  direct_ = out->width == srcW && out->height == srcH;
  outRow_ = 0;
  nextSrc_ = 0;
  if (direct_) return true;
  try {
    xStart_.resize(size_t(out->width) + 1);
    acc_.assign(size_t(out->width) * 4, 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  // Reducing 10 columns to 4 gives the edges 0, 2, 5, 7, 10. Enlarging is refused above, so each
  // span holds at least one column and EmitRow has no zero divisor.
  for (uint32_t j = 0; j <= out->width; ++j) xStart_[j] = uint32_t(uint64_t(j) * srcW / out->width);
  rowBegin_ = 0;
  rowEnd_ = uint32_t(uint64_t(1) * srcH / out->height);
  return true;
}

void RowScaler::EmitRow() {
  uint8_t* d = out_->row(outRow_);
  const uint64_t rows = rowEnd_ - rowBegin_;
  for (uint32_t j = 0; j < out_->width; ++j) {
    // The divisor counts the whole box, so source rows that never arrived weigh in as transparent
    // black.
    const uint64_t n = uint64_t(xStart_[j + 1] - xStart_[j]) * rows;
    for (int c = 0; c < 4; ++c) d[j * 4 + c] = uint8_t((acc_[j * 4 + c] + n / 2) / n);
  }
  std::fill(acc_.begin(), acc_.end(), 0);
  ++outRow_;
  rowBegin_ = rowEnd_;
  rowEnd_ = outRow_ < out_->height ? uint32_t(uint64_t(outRow_ + 1) * srcH_ / out_->height) : srcH_;
}

void RowScaler::PutRow(uint32_t y, const uint8_t* bgra) {
  // Rows must come in ascending order: a repeated or earlier one is dropped, while gaps are
  // allowed.
  if (!out_ || y >= srcH_ || y < nextSrc_) return;
  nextSrc_ = y + 1;
  if (direct_) {
    std::memcpy(out_->row(y), bgra, size_t(srcW_) * 4);
    return;
  }
  while (outRow_ < out_->height && y >= rowEnd_) EmitRow();
  if (outRow_ >= out_->height) return;
  for (uint32_t j = 0; j < out_->width; ++j) {
    uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    for (uint32_t x = xStart_[j]; x < xStart_[j + 1]; ++x) {
      const uint8_t* p = bgra + size_t(x) * 4;
      s0 += p[0];
      s1 += p[1];
      s2 += p[2];
      s3 += p[3];
    }
    acc_[j * 4] += s0;
    acc_[j * 4 + 1] += s1;
    acc_[j * 4 + 2] += s2;
    acc_[j * 4 + 3] += s3;
  }
}

void RowScaler::Finish() {
  if (!out_ || direct_) return;
  while (outRow_ < out_->height) EmitRow();
}

}  // namespace plat::imageio
