/*
 * Decodes the first picture of an AVIF file to premultiplied BGRA8. DecodeMemory parses, checks
 * the memory budget, decodes, and lays a view over the planes when the clean aperture crops them.
 * PQ and HLG pictures then go through a 16-bit conversion in DecodeAvifHdrTransfer; other
 * pictures, and those where that road fails, are converted at 8 bits and coloured by profile or
 * code points. Gain maps are handled by the HEIF module, reached through its function table.
 * Results gather in a local ImageData and reach the caller's only at the end.
 */
#include "core/decoders/modules/avif/AvifDecoder.h"

#include <avif/avif.h>
#include <libyuv/planar_functions.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "core/PerfLog.h"
#include "core/PlatformUtil.h"
#include "core/SourceRead.h"
#include "core/color/ColorManagement.h"
#include "core/color/HdrDefer.h"
#include "core/color/HdrSideChannel.h"
#include "core/color/HdrTransfer.h"
#include "core/decoders/DecoderModules.h"
#include "core/decoders/PlatformHdr.h"
#include "core/decoders/modules/heif/HeifItemRefs.h"
#include "core/decoders/modules/heif/HeifTable.h"
#include "platform/limits/ImageBudget.h"

namespace pellcore {
namespace {

constexpr size_t kMaxIcc = 16u * 1024 * 1024;
// Together with the byte limit below this bounds the 16-bit road; a larger picture takes the 8-bit
// one.
constexpr uint32_t kMaxHighPrecisionSide = 16384;
// With alpha a pixel takes 8 bytes, so 8192 x 8192 just fits.
constexpr uint64_t kMaxHighPrecisionBytes = uint64_t(512) * 1024 * 1024;

struct DecoderFree {
  void operator()(avifDecoder* d) const { avifDecoderDestroy(d); }
};
struct ImageFree {
  void operator()(avifImage* i) const { avifImageDestroy(i); }
};

// An unknown core count is reported as 0 and gives one thread; 4 gives 4 and 32 gives 8.
int DecodeThreads() {
  const unsigned n = std::thread::hardware_concurrency();
  return n < 2 ? 1 : int(std::min(n, 8u));
}

// The 16-bit samples with what is needed to read them again later. Copies share one buffer, so a
// deferred task can hold the struct cheaply and keep the samples alive after the decode returns.
struct Samples16 {
  std::shared_ptr<std::vector<uint16_t>> samples;
  size_t rowBytes = 0;
  uint32_t width = 0, height = 0, channels = 3;
  uint16_t transfer = 0, primaries = 0;
};

bool BuildAvifCicpSide(const Samples16& s, ImageData& image, const CancelToken* token) {
  const bool ok = hdr::BuildCicpSideChannel(image, reinterpret_cast<const uint8_t*>(s.samples->data()), s.rowBytes,
                                            s.width, s.height, s.channels, hdr::CicpSample::Uint16, 16, s.transfer,
                                            s.primaries, "avif-cicp", token);
  perf::Log("hdr", "avif-cicp %ux%u tf=%u prim=%u ok=%d", s.width, s.height, unsigned(s.transfer),
            unsigned(s.primaries), ok ? 1 : 0);
  return ok;
}

// PQ or HLG: one 16-bit conversion gives the SDR picture (tone-mapped) and the side channel.
// A PQ base whose tmap item points towards SDR, read through libheif (libavif 0.11 reads no
// gain map): the SDR picture rendered through the map.
bool RenderAvifGainMap(const uint8_t* data, size_t size, const uint8_t* samples, size_t rowBytes, uint32_t w,
                       uint32_t h, uint32_t channels, uint16_t primaries, uint32_t coverW, uint32_t coverH,
                       uint8_t* dst, size_t dstStride, const CancelToken* token) {
  // The probe runs first, so the HEIF module is asked for only when the file has a map to follow.
  // False leaves the caller to tone-map instead.
  if (!machdr::ProbeHeifGainMap(data, size)) return false;
  const auto* heif = DecoderModule<HeifTable>("heif");
  return heif && heif->avifTmapRendition(data, size, dst, dstStride, samples, rowBytes, w, h, channels, primaries,
                                         coverW, coverH, token);
}

// gainMap: the file may carry a gain map to render from (data, size; the map spans
// coverW x coverH, 0 for the view's size).
bool DecodeAvifHdrTransfer(const avifImage* view, ImageData& out, uint8_t* dst, size_t dstStride,
                           const CancelToken* token, const uint8_t* data = nullptr, size_t size = 0,
                           uint32_t coverW = 0, uint32_t coverH = 0) {
  // Each false from here on sends DecodeMemory to the 8-bit road, or out when the token is stale.
  const uint32_t w = view->width, h = view->height;
  if (w < 1 || h < 1 || w > kMaxHighPrecisionSide || h > kMaxHighPrecisionSide) return false;
  const uint32_t channels = view->alphaPlane ? 4 : 3;
  // Widened before multiplying so the product cannot wrap in 32 bits. A 4000 x 3000 picture
  // without alpha needs 72,000,000 bytes.
  const uint64_t bytes = uint64_t(w) * h * channels * 2;
  if (bytes > kMaxHighPrecisionBytes || !plat::limits::BytesWithinBudget(bytes)) return false;
  Samples16 s;
  try {
    // The vector counts 16-bit samples, hence half the byte count. A failed allocation is turned
    // into a plain false.
    s.samples = std::make_shared<std::vector<uint16_t>>(size_t(bytes / 2), uint16_t(0));
  } catch (...) {
    return false;
  }
  s.rowBytes = size_t(w) * channels * 2;
  s.width = w;
  s.height = h;
  s.channels = channels;
  s.transfer = uint16_t(view->transferCharacteristics);
  s.primaries = uint16_t(view->colorPrimaries);
  avifRGBImage rgb;
  avifRGBImageSetDefaults(&rgb, view);
  rgb.depth = 16;
  rgb.format = channels == 4 ? AVIF_RGB_FORMAT_RGBA : AVIF_RGB_FORMAT_RGB;
  // Alpha stays straight in the samples, which the tone mapping and the side channel both read.
  rgb.alphaPremultiplied = AVIF_FALSE;
  rgb.pixels = reinterpret_cast<uint8_t*>(s.samples->data());
  rgb.rowBytes = uint32_t(s.rowBytes);
  if (avifImageYUVToRGB(view, &rgb) != AVIF_RESULT_OK || IsStale(token)) return false;
  // Transfer 16 is PQ. A null data pointer is how the caller rules the gain map out. When the
  // rendition is not made, the tone mapping below fills dst from the same samples.
  const bool rendered = s.transfer == 16 && data &&
                        RenderAvifGainMap(data, size, rgb.pixels, s.rowBytes, w, h, channels, s.primaries, coverW,
                                          coverH, dst, dstStride, token);
  if (!rendered && !hdr::TonemapCicpToBgra8(dst, dstStride, rgb.pixels, s.rowBytes, w, h, channels,
                                            hdr::CicpSample::Uint16, 16, s.transfer, s.primaries, "avif", token))
    return false;
  if (hdr::GateEnabled()) {
    // The task captures s by value, so it owns a share of the samples. When it is accepted, out
    // leaves here without a side channel; when it is refused, the channel is built at once.
    if (hdr::DeferActive(hdr::kDeferCicp) &&
        hdr::Defer(hdr::kDeferCicp, "avif-cicp", [s](const uint8_t*, size_t, ImageData& image, const CancelToken* t) {
          return BuildAvifCicpSide(s, image, t);
        }))
      return true;
    // The result is ignored on purpose of the return value: the SDR picture in dst is complete
    // even if the side channel fails.
    BuildAvifCicpSide(s, out, token);
  }
  return true;
}

// libavif 0.11 reads no gain map: the "tmap" item and its gain image are read through
// libheif 1.19 in the HEIF module, over the same bytes, and applied to the base made here.
void ComposeAvifGainMap(const uint8_t* data, size_t size, const avifImage* image, const uint8_t* base, uint32_t width,
                        uint32_t height, uint32_t coverWidth, uint32_t coverHeight, bool alpha, bool premultiplied,
                        ImageData& out, const CancelToken* token) {
  if (IsStale(token)) return;
  const auto* heif = DecoderModule<HeifTable>("heif");
  if (!heif) return;
  float lut[256], matrix[9];
  const float* gamut = nullptr;
  const uint16_t transfer = uint16_t(image->transferCharacteristics), primaries = uint16_t(image->colorPrimaries);
  // A profile that is missing or too large counts as size 0, leaving the transfer and primaries
  // codes to describe the base.
  const size_t iccSize = image->icc.size >= 1 && image->icc.size <= kMaxIcc ? image->icc.size : 0;
  hdr::LinearLut8AndGamut(image->icc.data, iccSize, transfer, primaries, lut, matrix, gamut);
  // b only borrows the pixels and the tables on this stack, so its pointers hold no longer than
  // this call.
  TmapBase b;
  b.pixels = base;
  b.width = width;
  b.height = height;
  b.stride = width * 4;
  b.hasAlpha = alpha;
  b.premultiplied = premultiplied;
  b.linearLut = lut;
  b.gamutMatrix = gamut;
  // The map spans the uncropped picture, so a cropped base also needs the full size to line up
  // with it; 0 means nothing was cropped.
  b.coverWidth = coverWidth;
  b.coverHeight = coverHeight;
  heif->avifTmapSideChannel(data, size, b, out, hdr::MaxDisplayBoost(), token);
}

}  // namespace

// The full size is written first and replaced only when the crop is accepted, so each refusal
// below leaves a usable size. A 1920 x 1088 picture with a 1920 x 1080 aperture at the origin
// gives 1920 x 1080 and true.
bool AvifClapSize(const avifImage* image, uint32_t& width, uint32_t& height, const char* tag) {
  if (!image) {
    width = height = 0;
    return false;
  }
  width = image->width;
  height = image->height;
  if (!(image->transformFlags & AVIF_TRANSFORM_CLAP)) return false;
  avifCropRect rect{};
  avifDiagnostics diag;
  // Emptied first so the log line below has a valid string even if libavif writes no message.
  diag.error[0] = '\0';
  if (!avifCropRectConvertCleanApertureBox(&rect, &image->clap, image->width, image->height, image->yuvFormat,
                                           &diag)) {
    if (tag) perf::Log("decode", "%s clap 무시 — 무효 (%s) %ux%u", tag, diag.error, width, height);
    return false;
  }
  // Callers build their view from 0,0 with the returned size, so a box that starts elsewhere must
  // not be reported as a crop.
  if (rect.x != 0 || rect.y != 0) {
    if (tag) perf::Log("decode", "%s clap 무시 — 원점 %u,%u (전체 그림)", tag, rect.x, rect.y);
    return false;
  }
  if (rect.width == width && rect.height == height) {
    if (tag) perf::Log("decode", "%s clap 자를 것 없음 %ux%u", tag, width, height);
    return false;
  }
  if (tag) perf::Log("decode", "%s clap %ux%u -> %ux%u", tag, width, height, rect.width, rect.height);
  width = rect.width;
  height = rect.height;
  return true;
}

// A mirror alone maps to 4 (top and bottom swapped) for mode 0 and to 2 (left and right swapped)
// otherwise. With both transforms present the rotation alone is returned and the loss is logged.
uint32_t MapTransformsToExifOrientation(const avifImage* image) {
  const bool rot = image->transformFlags & AVIF_TRANSFORM_IROT;
  const bool mir = image->transformFlags & AVIF_TRANSFORM_IMIR;
  if (!rot && !mir) return 1;
  if (!rot) return image->imir.mode == 0 ? 4 : 2;
  if (mir)
    perf::Log("decode", "avif irot+imir 복합 변환 — 회전만 반영 (angle=%u axis=%u)", unsigned(image->irot.angle),
              unsigned(image->imir.mode));
  // irot counts quarter turns anticlockwise while EXIF names the clockwise turn that rights the
  // picture: one turn gives 8, two give 3, three give 6. The mask keeps the index inside the
  // table.
  static const uint32_t kByQuarterTurns[4] = {1, 8, 3, 6};
  return kByQuarterTurns[image->irot.angle & 3];
}

bool AvifDecoder::DecodeMemory(const uint8_t* data, size_t size, uint32_t, uint32_t, ScaleMode, ImageData& out,
                               const CancelToken* token) {
  // Cleared first so a failed decode does not report the time of an earlier one.
  conversionMs = 0.0;
  if (!data || size == 0) return false;
  std::unique_ptr<avifDecoder, DecoderFree> dec(avifDecoderCreate());
  if (!dec) return false;
  // libavif 0.11 decodes the tiles of a grid one after another, each with a dav1d decoder of
  // its own threads: starting them costs more than a 12-megapixel grid of 16 tiles decodes in
  // on one thread each.
  const uint32_t tiles = HeifPrimaryTileCount(data, size);
  // The threads are shared out among the tiles, with at least one: 8 threads over 4 tiles give 2
  // each, and over 16 tiles the division gives 0 and is raised to 1.
  const int threads = tiles > 1 ? std::max(1, DecodeThreads() / int(tiles)) : DecodeThreads();
  dec->maxThreads = threads;
  dec->strictFlags = AVIF_STRICT_DISABLED;
  if (avifDecoderSetIOMemory(dec.get(), data, size) != AVIF_RESULT_OK) return false;
  avifResult r = avifDecoderParse(dec.get());
  if (r != AVIF_RESULT_OK) {
    perf::Log("decode", "avif parse 실패 res=%s diag=%s — 폴백", avifResultToString(r), dec->diag.error);
    return false;
  }
  if (IsStale(token)) return false;
  // The coded planes, the 16-bit conversion and our BGRA copy are all held at the peak.
  const avifImage* parsed = dec->image;
  // The size is known once parsing is done, so an oversized picture is turned away before its
  // planes are decoded.
  const uint64_t bytes = SafeCalcImageBuffer(parsed->width, parsed->height);
  // bytes counts 4 per pixel, so dividing by 4 gives the pixels and the sum charges 18 bytes for
  // each. A 4000 x 3000 picture is checked as 216,000,000 bytes.
  if (bytes == 0 || !plat::limits::BytesWithinBudget(bytes / 4 * (4 + 6 + 8))) return false;
  r = avifDecoderNextImage(dec.get());
  if (r != AVIF_RESULT_OK) {
    perf::Log("decode", "avif nextImage 실패 res=%s diag=%s — 폴백", avifResultToString(r), dec->diag.error);
    return false;
  }
  if (IsStale(token)) return false;
  // The decoder owns this image, and a crop view borrows its planes, so dec has to live until the
  // conversions are done.
  const avifImage* image = dec->image;
  uint32_t w = 0, h = 0;
  std::unique_ptr<avifImage, ImageFree> cropView;
  const avifImage* view = image;
  if (AvifClapSize(image, w, h, "avif")) {
    cropView.reset(avifImageCreateEmpty());
    const avifCropRect rect{0, 0, w, h};
    if (cropView && avifImageSetViewRect(cropView.get(), image, &rect) == AVIF_RESULT_OK) {
      view = cropView.get();
    } else {
      perf::Log("decode", "avif clap 뷰 실패 — 전체 그림");
      // AvifClapSize has already put the cropped size in w and h, so they must go back to the full
      // size along with the view.
      w = image->width;
      h = image->height;
    }
  }
  const uint64_t outBytes = SafeCalcImageBuffer(w, h);
  if (outBytes == 0) return false;
  CicpInfo cicp;
  cicp.colourPrimaries = uint16_t(image->colorPrimaries);
  cicp.transferCharacteristics = uint16_t(image->transferCharacteristics);
  cicp.matrixCoefficients = uint16_t(image->matrixCoefficients);
  cicp.fullRange = image->yuvRange == AVIF_RANGE_FULL;
  const uint16_t tf = cicp.transferCharacteristics;
  // 16 is PQ and 18 is HLG.
  const bool hdrTransfer = tf == 16 || tf == 18;
  std::vector<uint8_t> icc;
  // An HDR transfer leaves the profile empty, so if the 16-bit road fails, the 8-bit one colours
  // by the code points.
  if (!hdrTransfer && ColorManagementEnabled() && image->icc.size >= 1 && image->icc.size <= kMaxIcc) {
    try {
      icc.assign(image->icc.data, image->icc.data + image->icc.size);
    } catch (...) {
      icc.clear();
    }
  }
  SharedBytes pixels = AllocateSharedBytes(size_t(outBytes));
  if (!pixels) return false;
  const double t0 = QpcNowMs();
  const uint32_t stride = w * 4;
  bool done = false;
  // Collects the side channel, so a failure further down leaves the caller's out untouched.
  ImageData made;
  if (hdrTransfer) {
    // A gain map is followed only in a single picture (the step before the decode in the
    // Part narrows an HLG base and a sequence to colour and alpha).
    const bool gainMap = tf == 16 && dec->imageCount == 1;
    const bool cropped = view != image;
    // Both roads write into the same pixels buffer; if this one fails, the 8-bit conversion below
    // overwrites it.
    done = DecodeAvifHdrTransfer(view, made, pixels.get(), stride, token, gainMap ? data : nullptr, size,
                                 cropped ? image->width : 0, cropped ? image->height : 0);
    if (!done) perf::Log("hdr", "avif tf=%u 고정밀 경로 폴백 — 8bit SDR", unsigned(tf));
  }
  if (!done) {
    const bool alpha = view->alphaPlane != nullptr;
    avifRGBImage rgb;
    avifRGBImageSetDefaults(&rgb, view);
    rgb.depth = 8;
    rgb.format = AVIF_RGB_FORMAT_BGRA;
    // libavif premultiplies only when no profile follows. The gain map step is told which form the
    // pixels have.
    rgb.alphaPremultiplied = alpha && icc.empty() ? AVIF_TRUE : AVIF_FALSE;
    rgb.pixels = pixels.get();
    rgb.rowBytes = stride;
    if (avifImageYUVToRGB(view, &rgb) != AVIF_RESULT_OK) return false;
    // This must come before the colour conversion, which changes the pixels in place: the map is
    // applied to the base in its own transfer and primaries. HLG and sequences are left out.
    if (hdr::GateEnabled() && tf != 18 && dec->imageCount == 1 && !IsStale(token) &&
        machdr::ProbeHeifGainMap(data, size)) {
      const bool cropped = view != image;
      ComposeAvifGainMap(data, size, image, pixels.get(), w, h, cropped ? image->width : 0,
                         cropped ? image->height : 0, alpha, rgb.alphaPremultiplied == AVIF_TRUE, made, token);
    }
    if (icc.empty()) {
      ApplyCicpToBgra(pixels.get(), w, h, stride, cicp);
    } else {
      ApplyIccToBgra(pixels.get(), w, h, stride, icc.data(), icc.size());
      // The profile road decodes straight alpha and premultiplies after converting.
      if (alpha) libyuv::ARGBAttenuate(pixels.get(), int(stride), pixels.get(), int(stride), int(w), int(h));
    }
  }
  // Covers the work after the AV1 decode: conversion, gain map and colour.
  conversionMs = QpcNowMs() - t0;
  // The move replaces the whole of out, so the pixels and sizes have to be set after it.
  out = std::move(made);
  out.pixels = std::move(pixels);
  out.width = w;
  out.height = h;
  out.stride = stride;
  out.originalWidth = w;
  out.originalHeight = h;
  // The pixels are not turned; width and height are those before the orientation is applied.
  out.orientation = MapTransformsToExifOrientation(image);
  out.animated = dec->imageCount > 1;
  // A cancel that arrives late gives false even though out is already filled.
  return !IsStale(token);
}

}  // namespace pellcore
