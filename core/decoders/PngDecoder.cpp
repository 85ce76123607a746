#include "core/decoders/PngDecoder.h"

#include <libyuv/convert_argb.h>
#include <libyuv/planar_functions.h>
#include <spng.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "core/ImageLoader.h"
#include "core/PlatformUtil.h"
#include "core/SourceRead.h"
#include "core/decoders/PackedImage.h"
#include "platform/formats/PngChunks.h"

namespace pellcore {
namespace {

std::atomic<void (*)(void*, size_t)> gWindowHook{nullptr};
std::atomic<void*> gWindowHookCtx{nullptr};
std::atomic<void (*)(void*, uint64_t)> gRowHook{nullptr};
std::atomic<void*> gRowHookCtx{nullptr};

constexpr uint64_t kRgba16Limit = uint64_t(2) << 30;

// The input window over the caller's bytes: the library reads through it, and running past
// its end widens it by one step (a cancellation point) until the whole input is readable.
// Text chunks never reach the library: they are not pixels, and a compressed one could
// inflate far beyond any budget.
struct Feed {
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t pos = 0;
  size_t end = 0;
  uint64_t chunkLeft = 0;  // bytes of the chunk being passed on
  const CancelToken* token = nullptr;
};

uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Makes n bytes from the read position readable: SPNG_IO_EOF when the input ends first,
// SPNG_IO_ERROR when the request went stale.
int Ensure(Feed& f, uint64_t n) {
  while (n > f.end - f.pos) {
    if (f.end >= f.size) return SPNG_IO_EOF;  // closed window: truncated input
    if (IsStale(f.token)) return SPNG_IO_ERROR;
    f.end = f.size - f.end > png::kWindowStep ? f.end + png::kWindowStep : f.size;
    if (auto hook = gWindowHook.load()) hook(gWindowHookCtx.load(), f.end);
  }
  return 0;
}

bool IsTextChunk(const uint8_t* type) {
  return std::memcmp(type, "tEXt", 4) == 0 || std::memcmp(type, "zTXt", 4) == 0 || std::memcmp(type, "iTXt", 4) == 0;
}

int ReadWindow(spng_ctx*, void* user, void* dst, size_t length) {
  Feed& f = *static_cast<Feed*>(user);
  auto* out = static_cast<uint8_t*>(dst);
  while (length > 0) {
    if (f.pos >= 8 && f.chunkLeft == 0) {  // at the start of a chunk
      if (int r = Ensure(f, 8)) return r;
      const uint64_t whole = uint64_t(Be32(f.data + f.pos)) + 12;
      if (IsTextChunk(f.data + f.pos + 4)) {
        if (int r = Ensure(f, whole)) return r;
        f.pos += size_t(whole);
        continue;
      }
      f.chunkLeft = whole;
    }
    const bool signature = f.pos < 8;
    const size_t n = size_t(std::min<uint64_t>(length, signature ? 8 - f.pos : f.chunkLeft));
    if (int r = Ensure(f, n)) return r;
    std::memcpy(out, f.data + f.pos, n);
    f.pos += n;
    if (!signature) f.chunkLeft -= n;
    out += n;
    length -= n;
  }
  return 0;
}

struct CtxDeleter {
  void operator()(spng_ctx* c) const { spng_ctx_free(c); }
};
using Ctx = std::unique_ptr<spng_ctx, CtxDeleter>;

void PutBe32(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back(uint8_t(x >> 24));
  v.push_back(uint8_t(x >> 16));
  v.push_back(uint8_t(x >> 8));
  v.push_back(uint8_t(x));
}

void PutChunk(std::vector<uint8_t>& v, const char* type, const uint8_t* payload, uint32_t len) {
  PutBe32(v, len);
  const size_t at = v.size();
  v.insert(v.end(), type, type + 4);
  v.insert(v.end(), payload, payload + len);
  PutBe32(v, uint32_t(crc32(0, v.data() + at, uInt(len + 4))));
}

// An APNG whose default image is not its first frame: that frame rebuilt as a plain PNG
// (the first frame always covers the whole canvas). Empty when the default image is the
// first frame, or the file is no valid APNG.
bool FirstFrameStream(const uint8_t* data, size_t size, std::vector<uint8_t>& out) {
  if (!loader::PngHasAnimationControl(data, size)) return false;
  plat::formats::PngLayout layout;
  if (!plat::formats::ReadPngLayout(data, size, layout) || !layout.animated || layout.frames.empty()) return false;
  const auto& first = layout.frames.front();
  if (first.data.empty() || first.data.front().payload == layout.idat.front().payload) return false;
  uint64_t total = 8 + 25 + 12;
  for (const auto& c : layout.header) total += c.wholeLen;
  for (const auto& c : first.data) total += uint64_t(c.len) + 12;
  try {
    out.reserve(size_t(total));
    out.insert(out.end(), data, data + 8 + 25);  // signature and IHDR as they are
    for (const auto& c : layout.header) out.insert(out.end(), c.whole, c.whole + c.wholeLen);
    for (const auto& c : first.data) PutChunk(out, "IDAT", c.payload, c.len);
    PutChunk(out, "IEND", nullptr, 0);
  } catch (...) {
    out.clear();
    return false;
  }
  return true;
}

// Decodes the stream (of an APNG, its first frame) whole into a new buffer of the given
// format. bytesFor(w, h) gives the buffer size, 0 to refuse the picture.
template <class BytesFor>
bool DecodeWhole(const uint8_t* data, size_t size, int fmt, BytesFor bytesFor, const CancelToken* token,
                 SharedBytes& pixels, uint32_t& width, uint32_t& height, size_t& bytes) {
  std::vector<uint8_t> frame;
  if (FirstFrameStream(data, size, frame)) {
    data = frame.data();
    size = frame.size();
  }
  Ctx ctx(spng_ctx_new(0));
  if (!ctx) return false;
  Feed feed{data, size, 0, std::min(size, png::kWindowStep), 0, token};
  if (spng_set_png_stream(ctx.get(), ReadWindow, &feed) != 0) return false;
  // No chunk is longer than the input; what the library keeps of ancillary chunks (the
  // inflated profile among them) stays small.
  if (spng_set_chunk_limits(ctx.get(), std::min<size_t>(size, 0x7FFFFFFF), size_t(64) << 20) != 0) return false;
  spng_ihdr ihdr{};
  if (spng_get_ihdr(ctx.get(), &ihdr) != 0) return false;
  if (ihdr.width < 1 || ihdr.width > png::kMaxSide || ihdr.height < 1 || ihdr.height > png::kMaxSide) return false;
  const uint64_t want = bytesFor(ihdr.width, ihdr.height);
  if (want == 0 || want > ImageDecodeBudgetBytes()) return false;
  size_t len = 0;
  if (spng_decoded_image_size(ctx.get(), fmt, &len) != 0 || len != want) return false;
  SharedBytes buffer = AllocateSharedBytes(size_t(want));
  if (!buffer) return false;
  if (IsStale(token)) return false;
  // Row by row, so a small picture whose data all fits one input window can still be
  // cancelled: the token is tested before rows 63, 127, ... of the decode (every pass row
  // of an interlaced picture counts).
  if (spng_decode_image(ctx.get(), nullptr, 0, fmt, SPNG_DECODE_TRNS | SPNG_DECODE_PROGRESSIVE) != 0) return false;
  const size_t rowBytes = len / ihdr.height;
  for (uint64_t rows = 0;; ++rows) {
    if (rows % 64 == 63) {
      if (auto hook = gRowHook.load()) hook(gRowHookCtx.load(), rows);
      if (IsStale(token)) return false;
    }
    spng_row_info row{};
    int r = spng_get_row_info(ctx.get(), &row);
    if (r == SPNG_EOI) break;
    if (r != 0 || row.row_num >= ihdr.height) return false;
    r = spng_decode_row(ctx.get(), buffer.get() + size_t(row.row_num) * rowBytes, rowBytes);
    if (r == SPNG_EOI) break;
    if (r != 0) return false;
  }
  if (IsStale(token)) return false;
  pixels = std::move(buffer);
  width = ihdr.width;
  height = ihdr.height;
  bytes = len;
  return true;
}

}  // namespace

void SetPngWindowHookForTesting(void (*hook)(void* ctx, size_t end), void* ctx) {
  gWindowHookCtx.store(ctx);
  gWindowHook.store(hook);
}

void SetPngRowHookForTesting(void (*hook)(void* ctx, uint64_t rowsDone), void* ctx) {
  gRowHookCtx.store(ctx);
  gRowHook.store(hook);
}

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
  if (!DecodeWhole(data, size, SPNG_FMT_RGBA8, bgraBytes, token, pixels, width, height, bytes)) return false;
  // R, G, B, A bytes to premultiplied B, G, R, A, in place.
  const int stride = int(width * 4);
  libyuv::ABGRToARGB(pixels.get(), stride, pixels.get(), stride, int(width), int(height));
  libyuv::ARGBAttenuate(pixels.get(), stride, pixels.get(), stride, int(width), int(height));
  SetPackedImage(out, std::move(pixels), width, height, width, height);
  return true;
}

bool WuffsPngDecoder::DecodeMemoryRgba16(const uint8_t* data, size_t size, SharedBytes& rgba, uint32_t& width,
                                         uint32_t& height, const CancelToken* token) {
  if (!data || size == 0) return false;
  auto rgba16Bytes = [](uint32_t w, uint32_t h) -> uint64_t {
    const uint64_t n = uint64_t(w) * h * 8;
    return n > kRgba16Limit ? 0 : n;
  };
  SharedBytes pixels;
  uint32_t w = 0, h = 0;
  size_t bytes = 0;
  // The library writes R, G, B, A in host (little-endian) order already.
  if (!DecodeWhole(data, size, SPNG_FMT_RGBA16, rgba16Bytes, token, pixels, w, h, bytes)) return false;
  rgba = std::move(pixels);
  width = w;
  height = h;
  return true;
}

}  // namespace pellcore
