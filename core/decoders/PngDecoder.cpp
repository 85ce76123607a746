/*
 * Decodes a PNG at full size, either to premultiplied BGRA8 for an ImageData or to 16-bit RGBA.
 * Both paths go through DecodeWhole, which checks the layout and the buffer size before
 * allocating, then lets DecodePngRows drive a sink of callbacks: one widens the input window, one
 * gives the target row, one takes finished rows. Results are handed over only after a complete
 * decode, so a failed or cancelled one leaves the caller's picture untouched. The test hooks are
 * process-wide atomics.
 */
#include "core/decoders/PngDecoder.h"

#include <libyuv/convert_argb.h>
#include <libyuv/planar_functions.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "core/PlatformUtil.h"
#include "core/SourceRead.h"
#include "core/decoders/PackedImage.h"
#include "platform/formats/PngChunks.h"
#include "platform/imageio/PngRows.h"
#include "platform/limits/ImageBudget.h"

namespace pellcore {
namespace {

std::atomic<void (*)(void*, size_t)> gWindowHook{nullptr};
std::atomic<void*> gWindowHookCtx{nullptr};
std::atomic<void (*)(void*, uint64_t)> gRowHook{nullptr};
std::atomic<void*> gRowHookCtx{nullptr};

// 2 GiB. 16384x16384 at 8 bytes a pixel comes to exactly this and is still within the limit.
constexpr uint64_t kRgba16Limit = uint64_t(2) << 30;

// Decodes the picture (of an APNG, its first frame) whole into a new buffer of the given
// format. bytesFor(w, h) gives the buffer size, 0 to refuse the picture. The compressed data
// is read through a window over the input that widens 2 MiB at a time; each widening is a
// cancellation point, and so is every 64th row, so a small picture is cancelled too.
template <class BytesFor>
bool DecodeWhole(const uint8_t* data, size_t size, plat::imageio::PngPixels fmt, BytesFor bytesFor,
                 const CancelToken* token, SharedBytes& pixels, uint32_t& width, uint32_t& height, size_t& bytes) {
  plat::formats::PngLayout layout;
  if (!plat::formats::ReadPngLayout(data, size, layout)) return false;
  const uint32_t w = layout.width, h = layout.height;
  if (w < 1 || w > png::kMaxSide || h < 1 || h > png::kMaxSide) return false;
  const uint64_t want = bytesFor(w, h);
  if (want == 0 || !plat::limits::BytesWithinBudget(want)) return false;
  // These checks come before the allocation, so a small file claiming a huge picture is turned
  // away without taking the memory.
  if (!plat::formats::PngImageDataCanHold(layout)) return false;
  SharedBytes buffer = AllocateSharedBytes(size_t(want));
  if (!buffer) return false;
  if (IsStale(token)) return false;
  const size_t rowBytes = plat::imageio::PngRowBytes(fmt, w);
  const size_t px = rowBytes / w;
  size_t windowEnd = std::min(size, png::kWindowStep);
  uint64_t rows = 0;
  plat::imageio::PngRowSink sink;
  sink.format = fmt;
  sink.window = [&](const uint8_t* end) {
    // end must lie within the input, because the window stops growing at size. A 5 MiB file is
    // opened to 2, 4 and then 5 MiB.
    while (size_t(end - data) > windowEnd) {
      if (IsStale(token)) return false;
      windowEnd = size - windowEnd > png::kWindowStep ? windowEnd + png::kWindowStep : size;
      if (auto hook = gWindowHook.load()) hook(gWindowHookCtx.load(), windowEnd);
    }
    return true;
  };
  const bool interlaced = layout.interlace != 0;
  // Without interlacing, rows are decoded straight into their final place and the row callback
  // only counts them.
  if (!interlaced) sink.target = [&](int, uint32_t y) { return buffer.get() + size_t(y) * rowBytes; };
  sink.row = [&](int pass, uint32_t y, uint8_t* row) {
    if (interlaced) {
      const auto& p = plat::imageio::kAdam7[pass];
      // Spreads a pass row over the full picture. In the first Adam7 pass both steps are 8, so
      // pass row 2 lands on picture row 16 and its pixels go to columns 0, 8, 16 and so on.
      uint8_t* dst = buffer.get() + size_t(p.y0 + y * p.dy) * rowBytes + size_t(p.x0) * px;
      const uint32_t cols = plat::imageio::Adam7Cols(w, pass);
      for (uint32_t j = 0; j < cols; ++j) std::memcpy(dst + size_t(j) * p.dx * px, row + size_t(j) * px, px);
    }
    // Fires at rows 63, 127, 191 and so on; a picture with fewer rows relies on the check after
    // the decode.
    if (++rows % 64 == 63) {  // every pass row of an interlaced picture counts
      if (auto hook = gRowHook.load()) hook(gRowHookCtx.load(), rows);
      if (IsStale(token)) return false;
    }
    return true;
  };
  // Only a stream that ended where it should, its checksum intact, is the picture.
  if (plat::imageio::DecodePngRows(layout, 0, sink).end != plat::imageio::PngRowsEnd::kComplete) return false;
  // Catches a cancellation that came after the last row check.
  if (IsStale(token)) return false;
  pixels = std::move(buffer);
  width = w;
  height = h;
  bytes = size_t(want);
  return true;
}

}  // namespace

void SetPngWindowHookForTesting(void (*hook)(void* ctx, size_t end), void* ctx) {
  // The context goes in first, so a decode that picks up the new hook also finds its context.
  gWindowHookCtx.store(ctx);
  gWindowHook.store(hook);
}

void SetPngRowHookForTesting(void (*hook)(void* ctx, uint64_t rowsDone), void* ctx) {
  gRowHookCtx.store(ctx);
  gRowHook.store(hook);
}

// The file is read whole before the token is looked at. The box and the mode have no effect, since
// DecodeMemory ignores them.
bool WuffsPngDecoder::Decode(const std::wstring& path, uint32_t maxW, uint32_t maxH, ScaleMode, ImageData& out,
                             const CancelToken* token) {
  std::vector<uint8_t> bytes;
  if (!ReadFileToMemory(path, bytes)) return false;
  return DecodeMemory(bytes.data(), bytes.size(), maxW, maxH, ScaleMode::Fit, out, token);
}

bool WuffsPngDecoder::DecodeMemory(const uint8_t* data, size_t size, uint32_t, uint32_t, ScaleMode, ImageData& out,
                                   const CancelToken* token) {
  conversionMs = 0.0;
  if (!data || size == 0) return false;
  SharedBytes pixels;
  uint32_t width = 0, height = 0;
  size_t bytes = 0;
  auto bgraBytes = [](uint32_t w, uint32_t h) { return SafeCalcImageBuffer(w, h); };
  if (!DecodeWhole(data, size, plat::imageio::PngPixels::kBgra8, bgraBytes, token, pixels, width, height, bytes))
    return false;
  // B, G, R, A bytes premultiplied in place.
  const int stride = int(width * 4);
  libyuv::ARGBAttenuate(pixels.get(), stride, pixels.get(), stride, int(width), int(height));
  // The original size equals the decoded one because nothing is scaled here.
  SetPackedImage(out, std::move(pixels), width, height, width, height);
  return true;
}

// Unlike DecodeMemory, this adds no premultiply step after the decode. The outputs are written
// only on success.
bool WuffsPngDecoder::DecodeMemoryRgba16(const uint8_t* data, size_t size, SharedBytes& rgba, uint32_t& width,
                                         uint32_t& height, const CancelToken* token) {
  if (!data || size == 0) return false;
  auto rgba16Bytes = [](uint32_t w, uint32_t h) -> uint64_t {
    const uint64_t n = uint64_t(w) * h * 8;
    // 0 makes DecodeWhole refuse the picture. The product is taken in 64 bits, since 32 would wrap
    // from 2^32 bytes on.
    return n > kRgba16Limit ? 0 : n;
  };
  SharedBytes pixels;
  uint32_t w = 0, h = 0;
  size_t bytes = 0;
  if (!DecodeWhole(data, size, plat::imageio::PngPixels::kRgba16, rgba16Bytes, token, pixels, w, h, bytes)) return false;
  rgba = std::move(pixels);
  width = w;
  height = h;
  return true;
}

}  // namespace pellcore
