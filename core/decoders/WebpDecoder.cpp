/*
 * Turns WebP bytes in memory into one packed BGRA8 picture. DecodeMemory reads the features,
 * fetches the profile and settles the colour mode, then branches: libwebp writes a still picture
 * straight into the result buffer, while an animated one is composed on the animation decoder's
 * canvas and copied out. If a colour conversion is due, both branches ask for straight pixels and
 * let ConvertAndPremultiply finish them; otherwise libwebp premultiplies.
 */
#include "core/decoders/WebpDecoder.h"

#include <libyuv/planar_functions.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "core/PlatformUtil.h"
#include "core/SourceRead.h"
#include "core/color/ColorManagement.h"
#include "core/decoders/PackedImage.h"
#include "platform/limits/ImageBudget.h"

namespace pellcore {
namespace {

// The payload of the first non-empty "ICCP" chunk; empty when the container cannot be read.
std::vector<uint8_t> ReadIccChunk(const uint8_t* data, size_t size) {
  std::vector<uint8_t> icc;
  WebPData whole{data, size};
  WebPDemuxer* demux = WebPDemux(&whole);
  // An unreadable container yields no profile rather than a failed decode.
  if (!demux) return icc;
  WebPChunkIterator it;
  if (WebPDemuxGetChunk(demux, "ICCP", 1, &it)) {
    if (it.chunk.size > 0) {
      try {
        // Running out of memory here is swallowed so that the iterator and demuxer below are still
        // released; the picture then counts as having no profile.
        icc.assign(it.chunk.bytes, it.chunk.bytes + it.chunk.size);
      } catch (...) {
        icc.clear();
      }
    }
    WebPDemuxReleaseChunkIterator(&it);
  }
  WebPDemuxDelete(demux);
  return icc;
}

// Converts straight BGRA in place and premultiplies it when the picture has alpha.
double ConvertAndPremultiply(uint8_t* pixels, uint32_t width, uint32_t height, const std::vector<uint8_t>& icc,
                             bool alpha) {
  const double t0 = QpcNowMs();
  const uint32_t stride = width * 4;
  if (!icc.empty())
    ApplyIccToBgra(pixels, width, height, stride, icc.data(), icc.size());
  else
    ApplyAssumedSrgbToBgra(pixels, width, height, stride);
  // Attenuating in place must come last, because the colour transforms above need straight values.
  if (alpha) libyuv::ARGBAttenuate(pixels, int(stride), pixels, int(stride), int(width), int(height));
  return QpcNowMs() - t0;
}

// Asks the budget for three canvases: the two inside the animation decoder and the copy made for
// the result. A 1000 x 1000 canvas takes 4,000,000 bytes as BGRA, so 12,000,000 must fit.
bool AnimationCanvasFits(const WebPData& whole) {
  WebPDemuxer* demux = WebPDemux(&whole);
  if (!demux) return false;
  const uint32_t cw = WebPDemuxGetI(demux, WEBP_FF_CANVAS_WIDTH), ch = WebPDemuxGetI(demux, WEBP_FF_CANVAS_HEIGHT);
  WebPDemuxDelete(demux);
  const uint64_t bytes = SafeCalcImageBuffer(cw, ch);
  return bytes != 0 && plat::limits::BytesWithinBudget(bytes * 3);
}

struct AnimDecoderDeleter {
  void operator()(WebPAnimDecoder* d) const { WebPAnimDecoderDelete(d); }
};

}  // namespace

bool WebPDecoder::DecodeMemory(const uint8_t* data, size_t size, uint32_t maxW, uint32_t maxH, ScaleMode,
                               ImageData& out, const CancelToken* token) {
  // Reset first, so a failed or unconverted decode does not report the previous picture's time.
  conversionMs = 0.0;
  if (!data || size == 0) return false;
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return false;
  if (WebPGetFeatures(data, size, &config.input) != VP8_STATUS_OK) return false;
  const int width = config.input.width, height = config.input.height;
  if (width < 1 || height < 1) return false;

  std::vector<uint8_t> icc;
  if (ColorManagementEnabled()) icc = ReadIccChunk(data, size);
  const bool convert = !icc.empty() || AssumedSrgbTransformActive();
  // MODE_bgrA is premultiplied, MODE_BGRA is straight.
  const WEBP_CSP_MODE colourMode = convert ? MODE_BGRA : MODE_bgrA;
  const bool alpha = config.input.has_alpha != 0;

  if (!config.input.has_animation) {
    int outW = width, outH = height;
    if (maxW != 0 && maxH != 0) {
      // The smaller ratio fits both sides: 4000 x 3000 in a 1000 x 1000 box gives 0.25, hence 1000
      // x 750. Halves round up, and a side that would round to 0 becomes 1.
      const double s = std::min(double(maxW) / width, double(maxH) / height);
      if (s < 1.0) {
        outW = std::max(1, int(std::trunc(width * s + 0.5)));
        outH = std::max(1, int(std::trunc(height * s + 0.5)));
        config.options.use_scaling = 1;
        config.options.scaled_width = outW;
        config.options.scaled_height = outH;
      }
    }
    const uint64_t bytes = SafeCalcImageBuffer(uint32_t(outW), uint32_t(outH));
    if (bytes == 0) return false;
    // A lossless picture is decoded whole inside libwebp before any scaling.
    const uint64_t inside = config.input.format == 2 ? uint64_t(width) * uint64_t(height) * 4 : 0;
    // A lossless 4000 x 3000 picture shrunk to 1000 x 750 is charged 3,000,000 + 48,000,000 bytes.
    if (!plat::limits::BytesWithinBudget(bytes + inside)) return false;
    SharedBytes pixels = AllocateSharedBytes(size_t(bytes));
    if (!pixels) return false;
    if (IsStale(token)) return false;
    config.options.use_threads = 1;  // in-loop filtering on a second thread
    config.output.colorspace = colourMode;
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = pixels.get();
    config.output.u.RGBA.stride = outW * 4;
    config.output.u.RGBA.size = size_t(bytes);
    const VP8StatusCode status = WebPDecode(data, size, &config);
    // Called before the status test so that failures are cleaned up too; with external memory it
    // leaves pixels alone.
    WebPFreeDecBuffer(&config.output);
    if (status != VP8_STATUS_OK || IsStale(token)) return false;
    if (convert) conversionMs = ConvertAndPremultiply(pixels.get(), uint32_t(outW), uint32_t(outH), icc, alpha);
    SetPackedImage(out, std::move(pixels), uint32_t(outW), uint32_t(outH), uint32_t(width), uint32_t(height));
    return true;
  }

  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) return false;
  options.color_mode = colourMode;
  options.use_threads = 0;
  WebPData whole{data, size};
  // The animation decoder allocates two canvases as it is made, and the first frame is copied
  // out of them: the canvas the file claims is checked before any of that.
  if (!AnimationCanvasFits(whole)) return false;
  std::unique_ptr<WebPAnimDecoder, AnimDecoderDeleter> anim(WebPAnimDecoderNew(&whole, &options));
  if (!anim) return false;
  WebPAnimInfo info;
  if (!WebPAnimDecoderGetInfo(anim.get(), &info) || info.canvas_width == 0 || info.canvas_height == 0) return false;
  const uint32_t cw = info.canvas_width, ch = info.canvas_height;
  const uint64_t bytes = SafeCalcImageBuffer(cw, ch);
  if (bytes == 0) return false;
  if (IsStale(token)) return false;
  uint8_t* canvas = nullptr;
  int timestamp = 0;
  // The canvas belongs to the decoder, so it must be copied before anim is reset.
  if (!WebPAnimDecoderGetNext(anim.get(), &canvas, &timestamp) || !canvas) return false;
  SharedBytes pixels = AllocateSharedBytes(size_t(bytes));
  if (!pixels) return false;
  std::memcpy(pixels.get(), canvas, size_t(bytes));
  // Frees both decoder canvases before the conversion starts.
  anim.reset();
  // Taken before the move empties pixels; the conversion below works through this address on the
  // buffer now held by out.
  uint8_t* raw = pixels.get();
  SetPackedImage(out, std::move(pixels), cw, ch, cw, ch, true);
  // A stale request keeps its frame unconverted: the result is not going to be shown.
  if (convert && !IsStale(token)) conversionMs = ConvertAndPremultiply(raw, cw, ch, icc, alpha);
  return true;
}

}  // namespace pellcore
