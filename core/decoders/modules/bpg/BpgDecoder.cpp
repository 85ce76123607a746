#include "core/decoders/modules/bpg/BpgDecoder.h"

#include <libde265/de265.h>
#include <libyuv/planar_functions.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/PerfLog.h"
#include "core/PlatformUtil.h"
#include "core/SourceRead.h"
#include "core/decoders/PackedImage.h"
#include "core/decoders/modules/bpg/BpgFormat.h"

namespace pellcore {

namespace {

struct Plane {
  de265_decoder_context* ctx = nullptr;
  const de265_image* image = nullptr;
  ~Plane() {
    if (ctx) de265_free_decoder(ctx);
  }
};

// One HEVC stream (parameter sets, then the plane's NAL units) to its first picture, which
// must have the header's size, chroma format and depth.
// A picture shown reduced skips the in-loop filters, whose few-pixel smoothing the reduction
// hides (libde265 decodes at one scale only). A slice libde265 finds damaged ends the decode.
bool DecodePlane(const std::vector<uint8_t>& sets, const std::vector<uint8_t>& nals, const bpg::Header& h,
                 uint32_t chromaIdc, bool reduced, Plane& p, const CancelToken* token) {
  p.ctx = de265_new_decoder();
  if (!p.ctx) return false;
  de265_set_parameter_bool(p.ctx, DE265_DECODER_PARAM_SUPPRESS_FAULTY_PICTURES, 1);
  if (reduced) {
    de265_set_parameter_bool(p.ctx, DE265_DECODER_PARAM_DISABLE_DEBLOCKING, 1);
    de265_set_parameter_bool(p.ctx, DE265_DECODER_PARAM_DISABLE_SAO, 1);
  }
  if (sets.size() + nals.size() > 0x7FFFFFFFu) return false;
  if (!de265_isOK(de265_push_data(p.ctx, sets.data(), int(sets.size()), 0, nullptr)) ||
      !de265_isOK(de265_push_data(p.ctx, nals.data(), int(nals.size()), 0, nullptr)) ||
      !de265_isOK(de265_flush_data(p.ctx)))
    return false;
  // A picture is one still: seconds of decoding mean a stream of junk or a bomb. libde265
  // cannot be stopped inside a call, so the time is checked between NAL units.
  constexpr double kMostDecodeMs = 10000;
  const double start = QpcNowMs();
  for (int more = 1; more && !p.image;) {
    if (IsStale(token) || QpcNowMs() - start > kMostDecodeMs) return false;
    const de265_error err = de265_decode(p.ctx, &more);
    if (!de265_isOK(err) && err != DE265_ERROR_WAITING_FOR_INPUT_DATA) return false;
    if (de265_get_warning(p.ctx) != DE265_OK) return false;
    p.image = de265_get_next_picture(p.ctx);
    if (err == DE265_ERROR_WAITING_FOR_INPUT_DATA) break;
  }
  if (!p.image) return false;
  static constexpr de265_chroma kChroma[4] = {de265_chroma_mono, de265_chroma_420, de265_chroma_422,
                                              de265_chroma_444};
  // The conformance window keeps one extra column or row where chroma halves an odd side.
  const uint32_t w = uint32_t(de265_get_image_width(p.image, 0)), hgt = uint32_t(de265_get_image_height(p.image, 0));
  return w >= h.width && w <= h.width + 1 && hgt >= h.height && hgt <= h.height + 1 &&
         de265_get_chroma_format(p.image) == kChroma[chromaIdc] &&
         uint32_t(de265_get_bits_per_pixel(p.image, 0)) == h.bitDepth;
}

struct PlaneView {
  const uint8_t* base = nullptr;
  int stride = 0;  // bytes
  bool wide = false;
  int Sample(uint32_t x, uint32_t y) const {
    const uint8_t* row = base + size_t(y) * size_t(stride);
    return wide ? reinterpret_cast<const uint16_t*>(row)[x] : row[x];
  }
};

PlaneView View(const de265_image* image, int channel, uint32_t bitDepth) {
  PlaneView v;
  v.base = de265_get_image_plane(image, channel, &v.stride);
  v.wide = bitDepth > 8;
  return v;
}

uint8_t To8(float v) { return uint8_t(std::clamp(std::lround(v * 255.0f), 0L, 255L)); }

// Rows of straight BGRA from the planes of the header's colour space; false when stale.
bool ConvertRows(const bpg::Header& h, const de265_image* colour, const de265_image* alpha, uint8_t* bgra,
                 const CancelToken* token) {
  const uint32_t idc = h.ChromaFormatIdc();
  const uint32_t sx = idc == 1 || idc == 2 ? 1 : 0, sy = idc == 1 ? 1 : 0;
  const PlaneView y = View(colour, 0, h.bitDepth);
  const PlaneView cb = idc ? View(colour, 1, h.bitDepth) : PlaneView();
  const PlaneView cr = idc ? View(colour, 2, h.bitDepth) : PlaneView();
  const PlaneView a = alpha ? View(alpha, 0, h.bitDepth) : PlaneView();
  const float max = float((1 << h.bitDepth) - 1);
  const float half = float(1 << (h.bitDepth - 1));
  const float step = float(1 << (h.bitDepth - 8));
  // Luma and chroma to 0..1 and -0.5..0.5.
  const float yOff = h.limitedRange ? 16 * step : 0, yScale = h.limitedRange ? 219 * step : max;
  const float cScale = h.limitedRange ? 224 * step : max;
  float kr = 0.299f, kb = 0.114f;
  if (h.colorSpace == 3) kr = 0.2126f, kb = 0.0722f;
  if (h.colorSpace == 4) kr = 0.2627f, kb = 0.0593f;
  const float kg = 1 - kr - kb;
  for (uint32_t row = 0; row < h.height; ++row) {
    if (row % 64 == 0 && IsStale(token)) return false;
    uint8_t* d = bgra + size_t(row) * h.width * 4;
    for (uint32_t x = 0; x < h.width; ++x, d += 4) {
      const float Y = (float(y.Sample(x, row)) - yOff) / yScale;
      float r = Y, g = Y, b = Y;
      if (idc != 0) {
        const uint32_t cx = x >> sx, cy = row >> sy;
        const float u = (float(cb.Sample(cx, cy)) - half) / cScale, v = (float(cr.Sample(cx, cy)) - half) / cScale;
        if (h.colorSpace == 1) {  // G, B, R planes
          b = (float(cb.Sample(cx, cy)) - yOff) / yScale;
          r = (float(cr.Sample(cx, cy)) - yOff) / yScale;
        } else if (h.colorSpace == 2) {  // YCgCo
          const float t = Y - u;
          g = Y + u;
          b = t - v;
          r = t + v;
        } else {
          r = Y + 2 * (1 - kr) * v;
          b = Y + 2 * (1 - kb) * u;
          g = (Y - kr * r - kb * b) / kg;
        }
      }
      d[0] = To8(b);
      d[1] = To8(g);
      d[2] = To8(r);
      d[3] = alpha ? To8(float(a.Sample(x, row)) / max) : 255;
    }
  }
  return true;
}

}  // namespace

bool BpgDecoder::DecodeMemory(const uint8_t* data, size_t size, uint32_t maxW, uint32_t maxH, ScaleMode,
                              ImageData& out, const CancelToken* token) {
  conversionMs = 0.0;
  if (!data || size == 0 || uint64_t(size) >= (uint64_t(1) << 31)) return false;
  bpg::Header h;
  // The fixed fields the format table read for these bytes, once.
  const PictureHeader* read = TakenHeader(data, size);
  if (!(read ? bpg::ParseHeader(data, size, read->bpg, h) : bpg::ParseHeader(data, size, h))) return false;
  if (h.colorSpace == 5) return false;  // constant-luminance BT.2020 is not converted
  const uint64_t bytes = SafeCalcImageBuffer(h.width, h.height);
  if (bytes == 0) return false;
  // libde265 keeps each plane's samples (up to three full planes of 16-bit samples) beside the result.
  const uint64_t samples = uint64_t(h.width + 1) * (h.height + 1) * (h.bitDepth > 8 ? 2 : 1);
  const uint64_t held = bytes + samples * (h.ChromaFormatIdc() == 0 ? 1 : 3) + (h.hasAlphaPlane ? samples : 0);
  const uint64_t budget = ImageDecodeBudgetBytes();
  if (budget != 0 && held > budget) return false;
  if (IsStale(token)) return false;
  bpg::Planes planes;
  if (!bpg::SplitPlanes(data + h.dataOffset, h.dataLength, planes)) return false;
  if (h.hasAlphaPlane && planes.alpha.empty()) return false;
  // Reduced at least twofold on both sides.
  const bool reduced = maxW != 0 && maxH != 0 && uint64_t(maxW) * 2 <= h.width && uint64_t(maxH) * 2 <= h.height;
  Plane colour, alpha;
  if (!DecodePlane(bpg::BuildParameterSets(h.colourHevc, h.width, h.height, h.bitDepth, h.ChromaFormatIdc()),
                   planes.colour, h, h.ChromaFormatIdc(), reduced, colour, token))
    return false;
  if (h.hasAlphaPlane &&
      !DecodePlane(bpg::BuildParameterSets(h.alphaHevc, h.width, h.height, h.bitDepth, 0), planes.alpha, h, 0, reduced,
                   alpha, token))
    return false;
  SharedBytes bgra = AllocateSharedBytes(size_t(bytes));
  if (!bgra) return false;
  const double t0 = QpcNowMs();
  if (!ConvertRows(h, colour.image, h.hasAlphaPlane ? alpha.image : nullptr, bgra.get(), token)) return false;
  if (h.hasAlphaPlane) {
    // Colour stored premultiplied is already what the engine holds.
    if (!h.Premultiplied())
      libyuv::ARGBAttenuate(bgra.get(), int(h.width * 4), bgra.get(), int(h.width * 4), int(h.width), int(h.height));
    perf::Log("decode", "bpg alpha premulFlag=%d -> premultiply %ux%u in=%zuB", h.Premultiplied() ? 1 : 0, h.width,
              h.height, size);
  }
  conversionMs = QpcNowMs() - t0;
  SetPackedImage(out, std::move(bgra), h.width, h.height, h.width, h.height);
  return !IsStale(token);
}

}  // namespace pellcore
