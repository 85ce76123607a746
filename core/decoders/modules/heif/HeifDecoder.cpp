/*
 * Decodes HEIF pictures to packed BGRA at full size and, when the HDR gate is open, tries to
 * attach an HDR side channel. DecodeMemory opens the file through OpenPrimary, reads its colour
 * and then picks a road: PQ and HLG pictures are decoded to 16-bit samples and tone-mapped, the
 * others, and those where that fails, go through 8-bit RGBA. The 8-bit road also looks for an
 * Apple gain map, which must be composed from the colours as they were before conversion. Side
 * channels may be built at once or deferred, and a deferred job has to own whatever it reads.
 */
#include "core/decoders/modules/heif/HeifDecoder.h"

#include <libheif/heif.h>
#include <libyuv/convert_argb.h>
#include <libyuv/planar_functions.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/PerfLog.h"
#include "core/PlatformUtil.h"
#include "core/SourceRead.h"
#include "core/color/AppleGainMap.h"
#include "core/color/ColorManagement.h"
#include "core/color/HdrDefer.h"
#include "core/color/HdrSideChannel.h"
#include "core/color/HdrTransfer.h"
#include "core/decoders/modules/heif/HeifContext.h"
#include "core/decoders/modules/heif/HeifHandles.h"
#include "core/decoders/modules/heif/HeifItemRefs.h"
#include "core/decoders/modules/heif/HevcPlugin.h"
#include "core/decoders/PackedImage.h"
#include "platform/limits/ImageBudget.h"

namespace pellcore {
namespace {

constexpr uint64_t kMaxPixels = kHeifMaxPixels;
// A larger ICC profile is ignored, and the picture is then treated as having none.
constexpr size_t kMaxIcc = 16u * 1024 * 1024;
// Limit for either side on the 16-bit road; a longer picture falls back to the 8-bit road.
constexpr uint32_t kMaxHighPrecisionSide = 16384;
constexpr const char* kAppleGainMapAux = "apple:photo:2020:aux:hdrgainmap";

bool Ok(const heif_error& e) { return e.code == heif_error_Ok; }

using ContextRef = HeifContextRef;

using Handle = HeifHandle;
using Image = HeifImage;

// One decoded image and a reference to its context; the last owner releases both.
struct HeifImageRef {
  Image image;
  ContextRef context;
};

// A context and its primary handle, released handle first.
struct HeifPrimary {
  ContextRef context;
  Handle handle;
  // The handle belongs to the context, so it must go first; the explicit reset keeps that true
  // even if the members change places.
  ~HeifPrimary() { handle.reset(); }
};

// Reads the bytes without copying them (they must outlive the primary). Our own checks of the
// grid and item boxes run first: they refuse before libheif reads or allocates anything; the
// pixel cap and the box and item counts are then libheif's security limits.
bool OpenPrimary(const uint8_t* data, size_t size, HeifPrimary& primary) {
  if (!HeifItemCountsFit(data, size) || !HeifDerivedReferencesResolve(data, size) ||
      !HeifPrimaryCanvasFits(data, size, kMaxPixels) || !HeifCodedSizesFit(data, size) ||
      !HeifCodedItemsHoldData(data, size))
    return false;
  primary.context = ReadHeifContext(data, size, false);
  if (!primary.context) return false;
  heif_image_handle* h = nullptr;
  if (!Ok(heif_context_get_primary_image_handle(primary.context.get(), &h)) || !h) return false;
  primary.handle.reset(h);
  // Has to come before the first decode, since it sets the context's thread count and may switch
  // its HEVC decoder; it needs the primary handle to see the tiling.
  ChooseTileThreads(primary.context.get(), h);
  const int w = heif_image_handle_get_width(h), hgt = heif_image_handle_get_height(h);
  // The sides are widened before the product: 65536 x 65536 would overflow an int. 32768 x 16384
  // is exactly 2^29 pixels and still passes.
  return w > 0 && hgt > 0 && uint64_t(w) * uint64_t(hgt) <= kMaxPixels;
}

struct Colour {
  CicpInfo cicp;
  std::vector<uint8_t> icc;
};

Colour ReadColour(const heif_image_handle* h, bool wantIcc) {
  Colour c;
  // Stands when the file has no nclx profile; otherwise the file's own flag replaces it.
  c.cicp.fullRange = true;
  heif_color_profile_nclx* nclx = nullptr;
  if (Ok(heif_image_handle_get_nclx_color_profile(h, &nclx)) && nclx) {
    c.cicp.colourPrimaries = uint16_t(nclx->color_primaries);
    c.cicp.transferCharacteristics = uint16_t(nclx->transfer_characteristics);
    c.cicp.matrixCoefficients = uint16_t(nclx->matrix_coefficients);
    c.cicp.fullRange = nclx->full_range_flag != 0;
  }
  // Freed outside the branch above, so a profile handed back along with an error is released too.
  if (nclx) heif_nclx_color_profile_free(nclx);
  const heif_color_profile_type type = heif_image_handle_get_color_profile_type(h);
  // Both types hold ICC bytes, restricted or not. The nclx values above are read in either case,
  // as they choose the road.
  if (wantIcc && (type == heif_color_profile_type_prof || type == heif_color_profile_type_rICC)) {
    const size_t n = heif_image_handle_get_raw_color_profile_size(h);
    if (n >= 1 && n <= kMaxIcc) {
      try {
        c.icc.resize(n);
        if (!Ok(heif_image_handle_get_raw_color_profile(h, c.icc.data()))) c.icc.clear();
      } catch (...) {
        // Running out of memory costs the profile, not the picture: an empty icc makes the 8-bit
        // road convert by the CICP values.
        c.icc.clear();
      }
    }
  }
  return c;
}

// Bytes the decode holds at its peak: libheif's planes (up to three at the coded depth), its
// interleaved output and our BGRA copy.
bool DecodeFitsBudget(uint32_t w, uint32_t h, uint32_t interleavedBytesPerPixel, uint32_t planeBytesPerSample) {
  // For the 8-bit road the sum is 4 + 3 * 2 + 4 = 14 bytes a pixel, so 4000 x 3000 needs
  // 168,000,000 bytes. The 16-bit road needs 16, or 18 with alpha. The product is taken in 64
  // bits.
  const uint64_t px = uint64_t(w) * h;
  return plat::limits::BytesWithinBudget(px * (interleavedBytesPerPixel + 3 * planeBytesPerSample + 4));
}

// Reads the handle's metadata blocks of a type, each of lo..hi bytes, until take accepts one.
template <class Take>
bool ForEachMetadata(const heif_image_handle* h, const char* type, int most, size_t lo, size_t hi, Take take) {
  const int n = heif_image_handle_get_number_of_metadata_blocks(h, type);
  // Too many blocks refuse the lot instead of reading the first few. The test against 16 guards
  // the fixed array below.
  if (n < 1 || n > most || most > 16) return false;
  heif_item_id ids[16];
  const int got = heif_image_handle_get_list_of_metadata_block_IDs(h, type, ids, n);
  std::vector<uint8_t> bytes;
  for (int i = 0; i < got && i < n; ++i) {
    const size_t len = heif_image_handle_get_metadata_size(h, ids[i]);
    // A block of the wrong length, like one that cannot be read, is passed over, and the next one
    // still gets its turn.
    if (len < lo || len > hi) continue;
    try {
      bytes.resize(len);
    } catch (...) {
      continue;
    }
    if (!Ok(heif_image_handle_get_metadata(h, ids[i], bytes.data()))) continue;
    if (take(bytes.data(), len)) return true;
  }
  return false;
}

bool HeifXmpHeadroom(const heif_image_handle* h, float& headroom) {
  return ForEachMetadata(h, "mime", 16, 1, 1024 * 1024, [&](const uint8_t* p, size_t n) {
    return AppleHeadroomFromXmp(p, n, headroom);
  });
}

bool MakerNoteHeadroom(const heif_image_handle* h, float& headroom) {
  return ForEachMetadata(h, "Exif", 4, 12, 4 * 1024 * 1024, [&](const uint8_t* p, size_t n) {
    // The block starts with the big-endian offset of the TIFF header after these 4 bytes.
    const uint64_t off = uint64_t(p[0]) << 24 | uint64_t(p[1]) << 16 | uint64_t(p[2]) << 8 | p[3];
    // n is at least 12 here, so n - 4 cannot wrap, and testing off first keeps the second
    // subtraction from wrapping. With n = 100 and an offset of 6, the TIFF header starts at byte
    // 10 and 90 bytes remain.
    if (off > n - 4 || n - 4 - off < 12) return false;
    return AppleHeadroomFromExif(p + 4 + off, size_t(n - 4 - off), headroom);
  });
}

Handle FindAppleHeicAuxHandle(const heif_image_handle* primary) {
  // Alpha and depth images are auxiliary images as well; leaving them out keeps them from using up
  // the 16 places.
  const int filter = LIBHEIF_AUX_IMAGE_FILTER_OMIT_ALPHA | LIBHEIF_AUX_IMAGE_FILTER_OMIT_DEPTH;
  const int n = heif_image_handle_get_number_of_auxiliary_images(primary, filter);
  if (n < 1 || n > 16) return nullptr;
  heif_item_id ids[16];
  const int got = heif_image_handle_get_list_of_auxiliary_image_IDs(primary, filter, ids, n);
  for (int i = 0; i < got && i < n; ++i) {
    heif_image_handle* raw = nullptr;
    if (!Ok(heif_image_handle_get_auxiliary_image_handle(primary, ids[i], &raw)) || !raw) continue;
    Handle aux(raw);
    const char* type = nullptr;
    bool match = false;
    if (Ok(heif_image_handle_get_auxiliary_type(aux.get(), &type)) && type)
      match = std::strstr(type, kAppleGainMapAux) != nullptr;
    // The string is libheif's and is freed by libheif, after the comparison and before either way
    // out of the loop body.
    if (type) heif_image_handle_free_auxiliary_types(aux.get(), &type);
    if (match) return aux;
  }
  return nullptr;
}

// Returns nothing: success shows as a side channel on out, and a failure leaves the SDR picture to
// stand alone. base must be BGRA with straight, unconverted colours, matching icc.
void TryAppleHeicGainMap(const heif_image_handle* primary, const uint8_t* base, uint32_t width, uint32_t height,
                         uint32_t stride, const std::vector<uint8_t>& icc, ImageData& out, const CancelToken* token) {
  Handle aux = FindAppleHeicAuxHandle(primary);
  if (!aux || IsStale(token)) return;
  float headroom = 0;
  const char* source = "xmp";
  // The headroom is looked for in the gain map's own XMP, then in the primary's XMP, and last in
  // the maker note of the primary's Exif block. Without it the map cannot be scaled, so it is
  // dropped.
  if (!HeifXmpHeadroom(aux.get(), headroom) && !HeifXmpHeadroom(primary, headroom)) {
    source = "maker";
    if (!MakerNoteHeadroom(primary, headroom)) {
      perf::Log("hdr", "apple-heic aux present, headroom 미발견 — skip");
      return;
    }
  }
  heif_image* raw = nullptr;
  const int gw = heif_image_handle_get_width(aux.get()), gh = heif_image_handle_get_height(aux.get());
  // The announced size is checked before the decode, so that an oversized map is refused before
  // its pixels are allocated.
  if (gw <= 0 || gh <= 0 || SafeCalcImageBuffer(uint32_t(gw), uint32_t(gh)) == 0 ||
      !Ok(heif_decode_image(aux.get(), &raw, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, nullptr)) || !raw) {
    if (raw) heif_image_release(raw);
    perf::Log("hdr", "apple-heic aux decode FAIL");
    return;
  }
  Image gain(raw);
  if (IsStale(token)) return;
  int gainStride = 0;
  const uint8_t* plane = heif_image_get_plane_readonly(gain.get(), heif_channel_interleaved, &gainStride);
  // The decoded image's own size goes with the plane, not the handle's, which was needed just for
  // the check above.
  const int dw = heif_image_get_primary_width(gain.get()), dh = heif_image_get_primary_height(gain.get());
  if (dw > 0 && dh > 0 && gainStride > 0 && plane) {
    const bool ok = ComposeAppleGainMapLinear(out, base, width, height, stride, plane, uint32_t(dw), uint32_t(dh),
                                              uint32_t(gainStride), icc.empty() ? nullptr : icc.data(), icc.size(),
                                              headroom, hdr::MaxDisplayBoost(), "apple-gainmap-heic", token);
    perf::Log("hdr", "apple-heic src=%s Hc=%.3f ok=%d", source, double(headroom), ok ? 1 : 0);
  }
}

struct HdrSamples {
  // Empty unless the job is deferred. plane points into this image, so a copy of the struct that
  // outlives the road must carry the reference.
  std::shared_ptr<HeifImageRef> ref;
  const uint8_t* plane = nullptr;
  size_t stride = 0;
  uint32_t width = 0, height = 0, channels = 3;
  int bitDepth = 0;
  uint16_t transfer = 0, primaries = 0;
};

bool BuildHeifCicpSide(const HdrSamples& s, ImageData& image, const CancelToken* token) {
  const bool ok = hdr::BuildCicpSideChannel(image, s.plane, s.stride, s.width, s.height, s.channels,
                                            hdr::CicpSample::Uint16, s.bitDepth, s.transfer, s.primaries,
                                            "heif-cicp", token);
  perf::Log("hdr", "heif-cicp %ux%u bpp=%d tf=%u prim=%u ok=%d", s.width, s.height, s.bitDepth,
            unsigned(s.transfer), unsigned(s.primaries), ok ? 1 : 0);
  return ok;
}

struct Opened {
  HeifPrimary primary;
  uint32_t width = 0, height = 0;
  bool alpha = false;
  Colour colour;
};

bool HighPrecisionRoad(Opened& o, ImageData& out, const CancelToken* token, double& conversionMs) {
  const double t0 = QpcNowMs();
  // Two bytes a channel: 8 bytes a pixel with alpha, 6 without. The order matches the chroma
  // chosen below.
  if (!DecodeFitsBudget(o.width, o.height, o.alpha ? 8 : 6, 2)) return false;
  heif_image* raw = nullptr;
  const heif_chroma chroma = o.alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE;
  if (!Ok(heif_decode_image(o.primary.handle.get(), &raw, heif_colorspace_RGB, chroma, nullptr)) || !raw) {
    if (raw) heif_image_release(raw);
    return false;
  }
  // Shared rather than unique, because a deferred side channel may need the 16-bit samples after
  // this function has returned.
  auto ref = std::make_shared<HeifImageRef>();
  ref->image.reset(raw);
  ref->context = o.primary.context;
  if (IsStale(token)) return false;
  const int w = heif_image_get_primary_width(raw), h = heif_image_get_primary_height(raw);
  if (w < 1 || h < 1 || uint32_t(w) > kMaxHighPrecisionSide || uint32_t(h) > kMaxHighPrecisionSide) return false;
  int srcStride = 0;
  const uint8_t* plane = heif_image_get_plane_readonly(raw, heif_channel_interleaved, &srcStride);
  if (!plane || srcStride <= 0) return false;
  const uint64_t bytes = SafeCalcImageBuffer(uint32_t(w), uint32_t(h));
  if (bytes == 0) return false;
  SharedBytes bgra = AllocateSharedBytes(size_t(bytes));
  if (!bgra) return false;
  HdrSamples s;
  s.plane = plane;
  s.stride = size_t(srcStride);
  s.width = uint32_t(w);
  s.height = uint32_t(h);
  s.channels = o.alpha ? 4 : 3;
  // The range of the values, not the 16 bits they are stored in: 10-bit samples run from 0 to
  // 1023, and scaling them by 65535 would make the picture almost black.
  s.bitDepth = heif_image_get_bits_per_pixel_range(raw, heif_channel_interleaved);
  s.transfer = o.colour.cicp.transferCharacteristics;
  s.primaries = o.colour.cicp.colourPrimaries;
  if (!hdr::TonemapCicpToBgra8(bgra.get(), size_t(w) * 4, plane, s.stride, s.width, s.height, s.channels,
                               hdr::CicpSample::Uint16, s.bitDepth, s.transfer, s.primaries, "heif", token))
    return false;
  SetPackedImage(out, std::move(bgra), s.width, s.height, o.width, o.height);
  if (hdr::GateEnabled()) {
    bool stored = false;
    if (hdr::DeferActive(hdr::kDeferCicp)) {
      // Set just before the lambda copies s, so the stored job keeps the samples alive. The reset
      // below drops this function's own share again.
      s.ref = ref;
      stored = hdr::Defer(hdr::kDeferCicp, "heif-cicp",
                          [s](const uint8_t*, size_t, ImageData& image, const CancelToken* t) {
                            return BuildHeifCicpSide(s, image, t);
                          });
      s.ref.reset();
    }
    // The local ref still holds the samples here. The result is not checked: without a side
    // channel the tone-mapped picture is still good.
    if (!stored) BuildHeifCicpSide(s, out, token);
  }
  conversionMs = QpcNowMs() - t0;
  return true;
}

bool EightBitRoad(Opened& o, ImageData& out, const CancelToken* token, double& conversionMs) {
  if (!DecodeFitsBudget(o.width, o.height, 4, 2)) return false;
  heif_image* raw = nullptr;
  if (!Ok(heif_decode_image(o.primary.handle.get(), &raw, heif_colorspace_RGB, heif_chroma_interleaved_RGBA,
                            nullptr)) ||
      !raw) {
    if (raw) heif_image_release(raw);
    return false;
  }
  Image image(raw);
  if (IsStale(token)) return false;
  const int w = heif_image_get_primary_width(raw), h = heif_image_get_primary_height(raw);
  if (w < 1 || h < 1) return false;
  const uint64_t bytes = SafeCalcImageBuffer(uint32_t(w), uint32_t(h));
  int srcStride = 0;
  uint8_t* plane = heif_image_get_plane(raw, heif_channel_interleaved, &srcStride);
  // A row shorter than four bytes a pixel would make the reorder below run past its end.
  if (bytes == 0 || !plane || srcStride <= 0 || uint64_t(srcStride) < uint64_t(w) * 4) return false;
  // The picture keeps libheif's RGBA buffer, reordered in place: a second full-size buffer
  // would cost as much memory and page faulting as the reorder itself.
  SharedBytes bgra;
  try {
    // The image passes from the unique owner to the deleter, so the pixels live until the last
    // copy of bgra goes, including one held by a deferred job.
    bgra = SharedBytes(plane, [img = image.release()](uint8_t*) { heif_image_release(img); });
  } catch (...) {
    return false;  // the deleter has released the image
  }
  const double t0 = QpcNowMs();
  const uint32_t width = uint32_t(w), height = uint32_t(h), stride = width * 4;
  if (uint32_t(srcStride) == stride) {
    // libyuv names formats by the little-endian word: its ABGR is R, G, B, A in memory and its
    // ARGB is B, G, R, A.
    libyuv::ABGRToARGB(plane, srcStride, plane, srcStride, w, h);
  } else {
    // Rows move down to the packed stride, each to an address at or before its own.
    for (uint32_t y = 0; y < height; ++y) {
      uint8_t* row = plane + size_t(y) * stride;
      // The ranges can overlap, hence memmove. At width 100 with a source stride of 448, row 2
      // moves from byte 896 to 800. Going from the top, a row's new place ends at or before the
      // next row's source, so no unread row is overwritten.
      std::memmove(row, plane + size_t(y) * size_t(srcStride), stride);
      libyuv::ABGRToARGB(row, int(stride), row, int(stride), w, 1);
    }
  }

  const bool manage = ColorManagementEnabled();
  // Pictures with alpha get no gain map. That also means the attenuation further down cannot touch
  // a buffer shared with a deferred job.
  if (!o.alpha && hdr::GateEnabled() && !IsStale(token)) {
    bool stored = false;
    // The auxiliary image is looked for first, so a picture without a gain map leaves no job
    // behind.
    if (hdr::DeferActive(hdr::kDeferGainMap) && FindAppleHeicAuxHandle(o.primary.handle.get())) {
      // The composition wants the colours before conversion, which happens in place below.
      SharedBytes base = bgra;
      // Conversion would change the shared buffer under the job, so it gets a copy. With colour
      // management off nothing rewrites the pixels afterwards and sharing them is enough. If the
      // copy cannot be allocated, base is null and the map is composed at once.
      if (manage) {
        base = AllocateSharedBytes(size_t(bytes));
        if (base) std::memcpy(base.get(), bgra.get(), size_t(bytes));
      }
      std::shared_ptr<const std::vector<uint8_t>> icc;
      try {
        icc = std::make_shared<const std::vector<uint8_t>>(o.colour.icc);
      } catch (...) {
      }
      if (base && icc) {
        stored = hdr::Defer(hdr::kDeferGainMap, "heic-apple",
                            [base, width, height, stride, icc](const uint8_t* d, size_t n, ImageData& img,
                                                               const CancelToken* t) {
                              if (!d || n == 0) return false;
                              // The job opens the file again from the bytes it is given instead of
                              // keeping the context, whose bytes need not live that long. It holds
                              // just the base pixels and the profile.
                              HeifPrimary again;
                              if (!OpenPrimary(d, n, again)) return false;
                              TryAppleHeicGainMap(again.handle.get(), base.get(), width, height, stride, *icc, img, t);
                              return img.hdrSide != nullptr;
                            });
      }
    }
    // Must stay above the conversion: bgra still has the file's own colours here, as the
    // composition expects.
    if (!stored)
      TryAppleHeicGainMap(o.primary.handle.get(), bgra.get(), width, height, stride, o.colour.icc, out, token);
  }
  if (manage) {
    // An ICC profile wins over the CICP values when the file has both.
    if (!o.colour.icc.empty())
      ApplyIccToBgra(bgra.get(), width, height, stride, o.colour.icc.data(), o.colour.icc.size());
    else
      ApplyCicpToBgra(bgra.get(), width, height, stride, o.colour.cicp);
  }
  // Premultiplies last, because the conversion above needs straight colours. A channel of 200 at
  // alpha 128 becomes about 100.
  if (o.alpha) libyuv::ARGBAttenuate(bgra.get(), int(stride), bgra.get(), int(stride), w, h);
  conversionMs = QpcNowMs() - t0;
  // The side channel (if any) was attached to out above; keep it.
  SetPackedImage(out, std::move(bgra), width, height, o.width, o.height);
  return true;
}

}  // namespace

bool HeifDecoder::DecodeMemory(const uint8_t* data, size_t size, uint32_t, uint32_t, ScaleMode, ImageData& out,
                               const CancelToken* token) {
  // Reset first, so a failed decode does not leave the time of the previous picture.
  conversionMs = 0.0;
  if (!data || size == 0) return false;
  Opened o;
  if (!OpenPrimary(data, size, o.primary)) return false;
  const heif_image_handle* h = o.primary.handle.get();
  o.width = uint32_t(heif_image_handle_get_width(h));
  o.height = uint32_t(heif_image_handle_get_height(h));
  o.alpha = heif_image_handle_has_alpha_channel(h) != 0;
  // The profile is wanted for the conversion and also for composing a gain map, so an open HDR
  // gate asks for it even with colour management off.
  o.colour = ReadColour(h, ColorManagementEnabled() || hdr::GateEnabled());
  if (SafeCalcImageBuffer(o.width, o.height) == 0) return false;
  if (IsStale(token)) return false;
  const uint16_t tf = o.colour.cicp.transferCharacteristics;
  // Transfer 16 is PQ and 18 is HLG in CICP. Eight bits are too coarse for these curves, so the
  // 16-bit road is tried first.
  if (tf == 16 || tf == 18) {
    // Each road fills a picture of its own, so a half-finished attempt reaches neither out nor the
    // other road.
    ImageData hp;
    double ms = 0;
    if (HighPrecisionRoad(o, hp, token, ms)) {
      out = std::move(hp);
      conversionMs = ms;
      return true;
    }
    perf::Log("hdr", "heif tf=%u 고정밀 경로 폴백 — 8bit SDR", unsigned(tf));
  }
  ImageData sdr;
  double ms = 0;
  if (!EightBitRoad(o, sdr, token, ms)) return false;
  out = std::move(sdr);
  conversionMs = ms;
  return true;
}

}  // namespace pellcore
