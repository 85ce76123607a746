// The decode helper's body: libde265 over the streams the decoder rebuilt, then the planes to
// premultiplied BGRA8 in the reply file. It runs under the helper's limits only, so it does not
// watch the clock: the kernel ends it.
#include <libde265/de265.h>
#include <libyuv/planar_functions.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "core/decoders/modules/bpg/BpgRequest.h"

namespace pellcore::bpgdecode {
namespace {

struct Plane {
  de265_decoder_context* ctx = nullptr;
  const de265_image* image = nullptr;
  Plane() = default;
  Plane(const Plane&) = delete;
  Plane& operator=(const Plane&) = delete;
  ~Plane() {
    if (ctx) de265_free_decoder(ctx);
  }
};

// One HEVC stream (parameter sets, then the plane's NAL units) to its first picture, which
// must have the request's size, chroma format and depth.
// A picture shown reduced skips the in-loop filters, whose few-pixel smoothing the reduction
// hides (libde265 decodes at one scale only). A slice libde265 finds damaged ends the decode.
bool DecodePlane(const uint8_t* stream, size_t size, const Request& r, uint32_t chromaIdc, Plane& p) {
  if (size == 0 || size > 0x7FFFFFFFu) return false;
  p.ctx = de265_new_decoder();
  if (!p.ctx) return false;
  de265_set_parameter_bool(p.ctx, DE265_DECODER_PARAM_SUPPRESS_FAULTY_PICTURES, 1);
  if (r.reduced) {
    de265_set_parameter_bool(p.ctx, DE265_DECODER_PARAM_DISABLE_DEBLOCKING, 1);
    de265_set_parameter_bool(p.ctx, DE265_DECODER_PARAM_DISABLE_SAO, 1);
  }
  if (!de265_isOK(de265_push_data(p.ctx, stream, int(size), 0, nullptr)) || !de265_isOK(de265_flush_data(p.ctx)))
    return false;
  for (int more = 1; more && !p.image;) {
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
  const uint32_t w = uint32_t(de265_get_image_width(p.image, 0)), h = uint32_t(de265_get_image_height(p.image, 0));
  return w >= r.width && w <= r.width + 1 && h >= r.height && h <= r.height + 1 &&
         de265_get_chroma_format(p.image) == kChroma[chromaIdc] &&
         uint32_t(de265_get_bits_per_pixel(p.image, 0)) == r.bitDepth;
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

// Rows of straight BGRA from the planes of the request's colour space.
void ConvertRows(const Request& r, const de265_image* colour, const de265_image* alpha, uint8_t* bgra) {
  const uint32_t idc = r.chromaFormatIdc;
  const uint32_t sx = idc == 1 || idc == 2 ? 1 : 0, sy = idc == 1 ? 1 : 0;
  const PlaneView y = View(colour, 0, r.bitDepth);
  const PlaneView cb = idc ? View(colour, 1, r.bitDepth) : PlaneView();
  const PlaneView cr = idc ? View(colour, 2, r.bitDepth) : PlaneView();
  const PlaneView a = alpha ? View(alpha, 0, r.bitDepth) : PlaneView();
  const float max = float((1 << r.bitDepth) - 1);
  const float half = float(1 << (r.bitDepth - 1));
  const float step = float(1 << (r.bitDepth - 8));
  // Luma and chroma to 0..1 and -0.5..0.5.
  const float yOff = r.limitedRange ? 16 * step : 0, yScale = r.limitedRange ? 219 * step : max;
  const float cScale = r.limitedRange ? 224 * step : max;
  float kr = 0.299f, kb = 0.114f;
  if (r.colorSpace == 3) kr = 0.2126f, kb = 0.0722f;
  if (r.colorSpace == 4) kr = 0.2627f, kb = 0.0593f;
  const float kg = 1 - kr - kb;
  for (uint32_t row = 0; row < r.height; ++row) {
    uint8_t* d = bgra + size_t(row) * r.width * 4;
    for (uint32_t x = 0; x < r.width; ++x, d += 4) {
      const float Y = (float(y.Sample(x, row)) - yOff) / yScale;
      float red = Y, g = Y, b = Y;
      if (idc != 0) {
        const uint32_t cx = x >> sx, cy = row >> sy;
        const float u = (float(cb.Sample(cx, cy)) - half) / cScale, v = (float(cr.Sample(cx, cy)) - half) / cScale;
        if (r.colorSpace == 1) {  // G, B, R planes
          b = (float(cb.Sample(cx, cy)) - yOff) / yScale;
          red = (float(cr.Sample(cx, cy)) - yOff) / yScale;
        } else if (r.colorSpace == 2) {  // YCgCo
          const float t = Y - u;
          g = Y + u;
          b = t - v;
          red = t + v;
        } else {
          red = Y + 2 * (1 - kr) * v;
          b = Y + 2 * (1 - kb) * u;
          g = (Y - kr * red - kb * b) / kg;
        }
      }
      d[0] = To8(b);
      d[1] = To8(g);
      d[2] = To8(red);
      d[3] = alpha ? To8(float(a.Sample(x, row)) / max) : 255;
    }
  }
}

}  // namespace

bool Decode(const uint8_t* input, size_t size, const Request& r, uint8_t* reply) {
  if (!input || !reply || uint64_t(size) != r.InputBytes() || r.colourBytes == 0) return false;
  Plane colour, alpha;
  if (!DecodePlane(input, size_t(r.colourBytes), r, r.chromaFormatIdc, colour)) return false;
  if (r.alpha && !DecodePlane(input + r.colourBytes, size_t(r.alphaBytes), r, 0, alpha)) return false;
  const auto t0 = std::chrono::steady_clock::now();
  uint8_t* bgra = reply + kReplyHeader;
  ConvertRows(r, colour.image, r.alpha ? alpha.image : nullptr, bgra);
  // Colour stored premultiplied is already what the engine holds.
  if (r.alpha && !r.premultiplied)
    libyuv::ARGBAttenuate(bgra, int(r.width * 4), bgra, int(r.width * 4), int(r.width), int(r.height));
  Reply done;
  done.magic = kReplyMagic;
  done.width = r.width;
  done.height = r.height;
  done.done = 1;
  done.conversionMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  WriteReplyHeader(reply, done);
  return true;
}

}  // namespace pellcore::bpgdecode
