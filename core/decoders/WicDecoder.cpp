/*
 * Decodes the first image of a file or memory block through the platform codec. Both WicDecoder
 * entry points hand JPEG XR to its own decoder by signature; for the rest they open a source, let
 * DecodeSource choose a size and draw, and then offer the finished picture to AddHdrSideChannel.
 * Rasterize is the common last step, either taking over the codec's buffer through Adopt or
 * drawing into a new one. The embedded thumbnail loaders share that step but do not decode the
 * main image.
 */
#include "core/decoders/WicDecoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/PlatformUtil.h"
#include "core/SourceRead.h"
#include "core/color/HdrSideChannel.h"
#include "core/decoders/PlatformHdr.h"
#include "core/decoders/DecoderRoster.h"
#include "core/decoders/FileHead.h"
#include "platform/formats/Signatures.h"
#include "platform/graphics/BitmapContext.h"
#include "platform/imageio/ImageSource.h"

namespace pellcore {

namespace {

constexpr int64_t kMaxSide = 2147483647;

// A picture the codec made for us alone, already premultiplied BGRA8 at the size asked for:
// its pixels become the result as they are, so a full-size picture is never held twice.
bool Adopt(plat::ImageRef& pic, uint32_t width, uint32_t height, ImageData& out) {
  // The pixels can be taken over only if no one else holds the image and its format, colour space,
  // size and row length are exactly those of the result. The caller must therefore move its
  // reference in, since a kept copy raises the count and forces a redraw. On false, pic is
  // untouched and can still be drawn.
  if (pic.use_count() != 1 || pic->pixelFormat() != plat::PixelFormat::kBGRA8Premultiplied ||
      pic->colorSpace().name() != plat::ColorSpaceName::kSRGB || pic->width() != width ||
      pic->height() != height || pic->bytesPerRow() != size_t(width) * 4 || SafeCalcImageBuffer(width, height) == 0)
    return false;
  uint8_t* pixels = const_cast<uint8_t*>(pic->data());
  // The image's ownership goes along with the pixel address, so the image lives as long as the
  // result uses its memory.
  out.pixels = SharedBytes(std::shared_ptr<const plat::Image>(std::move(pic)), pixels);
  out.width = width;
  out.height = height;
  out.stride = width * 4;
  return true;
}

// Draws pic scaled into a fresh zeroed BGRA8 premultiplied sRGB bitmap of width x height.
bool Rasterize(plat::ImageRef pic, uint32_t width, uint32_t height, ScaleMode mode, ImageData& out) {
  if (width == 0 || height == 0 || !pic) return false;
  if (Adopt(pic, width, height, out)) return true;
  const uint64_t bytes = SafeCalcImageBuffer(width, height);
  if (bytes == 0) return false;
  SharedBytes pixels = AllocateSharedBytes(size_t(bytes));
  if (!pixels) return false;
  std::memset(pixels.get(), 0, size_t(bytes));
  auto ctx = plat::BitmapContext::Create(pixels.get(), width, height, 8, size_t(width) * 4,
                                         plat::ColorSpace(plat::ColorSpaceName::kSRGB), plat::kBGRA8PremulInfo);
  if (!ctx) return false;
  // Fit trades quality for speed; the other modes get high interpolation.
  ctx->SetInterpolationQuality(mode == ScaleMode::Fit ? plat::InterpolationQuality::kLow
                                                      : plat::InterpolationQuality::kHigh);
  ctx->SetBlendMode(plat::BlendMode::kCopy);
  if (!ctx->DrawImage(plat::Rect(0, 0, double(width), double(height)), *pic)) return false;
  // The context draws into pixels, so it is closed before the buffer is handed on.
  ctx.reset();
  out.pixels = std::move(pixels);
  out.width = width;
  out.height = height;
  out.stride = width * 4;
  return true;
}

bool DecodeSource(const plat::ImageSource& source, uint32_t maxW, uint32_t maxH, ScaleMode mode, ImageData& out) {
  if (source.Count() < 1) return false;
  const auto props = source.CopyPropertiesAtIndex(0);
  if (!props) return false;
  const int64_t width = props->pixelWidth.value_or(0);
  const int64_t height = props->pixelHeight.value_or(0);
  if (width < 1 || width > kMaxSide || height < 1 || height > kMaxSide) return false;

  // Chosen from the reported size alone, before any pixels are decoded.
  const wicsize::DecodeSize size =
      wicsize::ChooseDecodeSize(width, height, maxW, maxH, ImageDecodeBudgetBytes());
  ImageData drawn;
  bool ok = false;
  bool thumbFailed = false;
  if (size.scale < 1.0) {
    plat::ThumbnailOptions opts;
    // Makes the codec shrink the full image instead of returning a small stored thumbnail.
    opts.createFromImageAlways = true;
    // The limit applies to the longer side; the codec derives the other, so the picture's own size
    // is used below, not the target.
    opts.maxPixelSize = std::max(size.targetW, size.targetH);
    opts.createWithTransform = false;
    opts.shouldCacheImmediately = true;
    if (plat::ImageRef pic = source.CreateThumbnailAtIndex(0, opts)) {
      const uint32_t w = uint32_t(pic->width()), h = uint32_t(pic->height());
      ok = Rasterize(std::move(pic), w, h, mode, drawn);
    } else {
      // Only a missing thumbnail leads to the full decode below. One that arrives but cannot be
      // rasterised leaves ok false, and the decode fails.
      thumbFailed = true;
    }
  }
  if (size.scale >= 1.0 || thumbFailed) {
    plat::ImageOptions opts;
    opts.shouldCacheImmediately = true;
    plat::ImageRef pic = source.CreateImageAtIndex(0, opts);
    if (!pic) return false;
    // After a failed thumbnail the image is at full size, so the target size is passed and the
    // drawing does the shrinking.
    if (thumbFailed) {
      ok = Rasterize(std::move(pic), size.targetW, size.targetH, mode, drawn);  // drawing scales it
    } else {
      const uint32_t w = uint32_t(pic->width()), h = uint32_t(pic->height());
      ok = Rasterize(std::move(pic), w, h, mode, drawn);
    }
  }
  if (!ok) return false;
  out.pixels = std::move(drawn.pixels);
  out.width = drawn.width;
  out.height = drawn.height;
  out.stride = drawn.stride;
  // The size reported by the source, not the shrunk one, so callers can tell the decode scale.
  out.originalWidth = uint32_t(width);
  out.originalHeight = uint32_t(height);
  out.orientation = 1;
  const std::string& type = source.Type();
  // Several images in another container type do not count as animation.
  out.animated = (type == plat::kTypeGIF || type == plat::kTypePNG) && source.Count() >= 2;
  return true;
}

// Runs on a finished picture and returns nothing, so a skipped side channel does not fail the
// decode. The cheap tests come before SourceMayBeHdr, which has to read image properties.
void AddHdrSideChannel(const plat::ImageSource& source, ScaleMode mode, ImageData& out, const CancelToken* token) {
  if (mode == ScaleMode::Thumbnail) return;
  if (!hdr::GateEnabled()) return;
  if (out.animated) return;
  if (IsStale(token)) return;
  if (!machdr::SourceMayBeHdr(&source)) return;
  machdr::BuildSideChannelFromSource(&source, out, hdr::MaxDisplayBoost(), "imageio-wic", token, 1);
}

bool EmbeddedThumb(const plat::ImageSource& source, ImageData& out) {
  if (source.Count() < 1) return false;
  plat::ThumbnailOptions opts;
  // With both creation options off, the codec has nothing to return unless the file stores a
  // thumbnail.
  opts.createFromImageIfAbsent = false;
  opts.createFromImageAlways = false;
  opts.createWithTransform = false;
  plat::ImageRef pic = source.CreateThumbnailAtIndex(0, opts);
  if (!pic) return false;
  ImageData drawn;
  const uint32_t w = uint32_t(pic->width()), h = uint32_t(pic->height());
  if (!Rasterize(std::move(pic), w, h, ScaleMode::FullQuality, drawn)) return false;
  out.pixels = std::move(drawn.pixels);
  out.width = drawn.width;
  out.height = drawn.height;
  out.stride = drawn.stride;
  // These are the thumbnail's own dimensions; the main picture's size is not reported here.
  out.originalWidth = drawn.width;
  out.originalHeight = drawn.height;
  out.orientation = 1;
  return true;
}

}  // namespace

namespace wicsize {

DecodeSize ChooseDecodeSize(int64_t width, int64_t height, uint32_t maxW, uint32_t maxH, uint64_t budget) {
  DecodeSize size;
  double scale = 1.0;
  if (maxW != 0 && maxH != 0 && (width > int64_t(maxW) || height > int64_t(maxH)))
    scale = std::min(double(maxW) / double(width), double(maxH) / double(height));
  double sw = double(width) * scale, sh = double(height) * scale;
  if (budget != 0) {
    // The fixed cap applies even when the budget is larger.
    const double limit = double(std::min<uint64_t>(budget, 0x7FFF0000ull));
    const double bytes = sw * sh * 4.0;
    if (bytes > limit) {
      // Bytes grow with the square of the scale, hence the root. With no box and a budget of
      // 48,000,000, an 8000 x 6000 picture needs 192,000,000 bytes; the root of 0.25 is 0.5,
      // giving 4000 x 3000.
      scale *= std::sqrt(limit / bytes);
      sw = double(width) * scale;
      sh = double(height) * scale;
    }
  }
  // Rounding down keeps the sides from growing past the box or the byte limit.
  const double tw = std::trunc(sw), th = std::trunc(sh);
  // Remains exactly 1.0 when nothing shrinks, which DecodeSource relies on to choose the full
  // decode.
  size.scale = scale;
  // Anything below 2 becomes 1, so a very thin picture never gets a zero side.
  size.targetW = tw < 2.0 ? 1u : uint32_t(std::min(tw, double(kMaxSide)));
  size.targetH = th < 2.0 ? 1u : uint32_t(std::min(th, double(kMaxSide)));
  return size;
}

}  // namespace wicsize

namespace machdr {

bool SourceMayBeHdr(const plat::ImageSource* source) {
  if (!source || source->Count() < 1) return false;
  // Looks at the primary image, which need not be the index 0 that DecodeSource draws.
  const auto props = source->CopyPropertiesAtIndex(source->PrimaryImageIndex());
  if (!props) return false;
  // Compared with the float value widened to double, so a headroom stored as exactly 1.02f does
  // not pass.
  if (props->headroom && *props->headroom > double(1.02f)) return true;
  if (props->isFloat && *props->isFloat) return true;
  if (props->profileName) {
    const std::string& name = *props->profileName;
    // The space before PQ keeps those letters from matching inside a longer word; HLG matches
    // anywhere in the name.
    if (name.find(" PQ") != std::string::npos || name.find("HLG") != std::string::npos) return true;
  }
  return false;
}

}  // namespace machdr

bool WicDecoder::DecodeMemory(const uint8_t* data, size_t size, uint32_t maxW, uint32_t maxH, ScaleMode mode,
                              ImageData& out, const CancelToken* token) {
  if (plat::formats::sig::IsJpegXr(data, size)) return DecodeJpegXr(data, size, maxW, maxH, mode, out, token);
  if (!data || size == 0) return false;
  auto source = plat::ImageSource::CreateWithData(data, size);
  if (!source) return false;
  if (!DecodeSource(*source, maxW, maxH, mode, out)) return false;
  AddHdrSideChannel(*source, mode, out, token);
  return true;
}

bool WicDecoder::Decode(const std::wstring& path, uint32_t maxW, uint32_t maxH, ScaleMode mode, ImageData& out,
                        const CancelToken* token) {
  const std::string utf8 = WideToPath(path);
  uint8_t head[8] = {};
  size_t got = 0;
  if (!ReadRegularFileHead(utf8, head, sizeof head, got)) return false;
  // Only got bytes are offered, as a short file may not fill head. The JPEG XR decoder takes
  // memory, so that file is read whole, while others are opened by path.
  if (plat::formats::sig::IsJpegXr(head, got)) {
    std::vector<uint8_t> bytes;
    if (!ReadFileToMemory(path, bytes, nullptr, token)) return false;
    return DecodeJpegXr(bytes.data(), bytes.size(), maxW, maxH, mode, out, token);
  }
  auto source = plat::ImageSource::CreateWithPath(utf8);
  if (!source) return false;
  if (!DecodeSource(*source, maxW, maxH, mode, out)) return false;
  AddHdrSideChannel(*source, mode, out, token);
  return true;
}

bool WicLoadEmbeddedThumbnail(const std::wstring& path, ImageData& out) {
  const std::string utf8 = WideToPath(path);
  uint8_t head[8];
  size_t got = 0;
  // Only the success of this read matters here; the bytes themselves are not looked at.
  if (!ReadRegularFileHead(utf8, head, sizeof head, got)) return false;
  auto source = plat::ImageSource::CreateWithPath(utf8);
  return source && EmbeddedThumb(*source, out);
}

bool WicLoadEmbeddedThumbnailFromMemory(const uint8_t* data, size_t size, ImageData& out) {
  if (!data || size == 0) return false;
  auto source = plat::ImageSource::CreateWithData(data, size);
  return source && EmbeddedThumb(*source, out);
}

void WarmUpWicFactory() {}
void ShutdownWicFactory() {}

}  // namespace pellcore
