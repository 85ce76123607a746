// Animated WebP: the resident path and the stream producer, which prepare colour alike so a
// frame looks the same in both modes.
#include <libyuv/planar_functions.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <cstring>
#include <new>
#include <vector>

#include "core/PlatformUtil.h"
#include "core/anim/AnimDecode.h"
#include "core/anim/AnimProducers.h"
#include "core/anim/AnimStream.h"
#include "core/color/ColorManagement.h"

namespace pellcore {

namespace {

constexpr uint32_t kMaxFrames = 4096;

// How decoded pixels are to be treated. A non-empty icc takes precedence, and assumeSrgb is set
// only when there is none. PrepareColour must have filled this before Mode() is asked, since the
// decoder's pixel format is fixed when it is opened.
struct WebpColour {
  std::vector<uint8_t> icc;
  bool assumeSrgb = false;
  bool premultiplyAfter = false;
  // Straight BGRA when a conversion follows (it works before premultiplication).
  WEBP_CSP_MODE Mode() const { return (!icc.empty() || assumeSrgb) ? MODE_BGRA : MODE_bgrA; }
};

struct DemuxFacts {
  uint32_t width = 0, height = 0, frames = 0;
};

struct DemuxDeleter {
  void operator()(WebPDemuxer* d) const { WebPDemuxDelete(d); }
};
using DemuxPtr = std::unique_ptr<WebPDemuxer, DemuxDeleter>;

struct AnimDecoderDeleter {
  void operator()(WebPAnimDecoder* d) const { WebPAnimDecoderDelete(d); }
};
using AnimDecoderPtr = std::unique_ptr<WebPAnimDecoder, AnimDecoderDeleter>;

// Returns null when the data does not parse, leaving facts untouched. The demuxer reads from data
// directly, so the bytes must outlive it.
DemuxPtr OpenDemux(const uint8_t* data, size_t size, DemuxFacts& facts) {
  WebPData wd{data, size};
  DemuxPtr demux(WebPDemux(&wd));
  if (!demux) return nullptr;
  facts.width = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH);
  facts.height = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT);
  facts.frames = WebPDemuxGetI(demux.get(), WEBP_FF_FRAME_COUNT);
  return demux;
}

// The file's profile (when colour is managed), whether untagged pixels get the sRGB
// transform, and whether converted pixels need premultiplying afterwards.
void PrepareColour(const uint8_t* data, size_t size, WebPDemuxer* demux, WebpColour& c) {
  if (ColorManagementEnabled()) {
    WebPChunkIterator chunk;
    if (WebPDemuxGetChunk(demux, "ICCP", 1, &chunk)) {
      try {
        // Copied, because the chunk points into memory that need not outlast the iterator and
        // demuxer.
        c.icc.assign(chunk.chunk.bytes, chunk.chunk.bytes + chunk.chunk.size);
      } catch (const std::bad_alloc&) {
        // If memory runs out, the image is treated as untagged instead of failing.
        c.icc.clear();
      }
      WebPDemuxReleaseChunkIterator(&chunk);
    }
  }
  WebPBitstreamFeatures features;
  // If the features cannot be read, premultiplyAfter stays false and converted pixels are left as
  // they are.
  if (WebPGetFeatures(data, size, &features) == VP8_STATUS_OK) c.premultiplyAfter = features.has_alpha != 0;
  if (c.icc.empty()) c.assumeSrgb = AssumedSrgbTransformActive();
}

void ConvertFrame(uint8_t* px, uint32_t w, uint32_t h, const WebpColour& c) {
  const uint32_t stride = w * 4;
  if (!c.icc.empty()) {
    ApplyIccToBgra(px, w, h, stride, c.icc.data(), c.icc.size());
  } else if (c.assumeSrgb) {
    ApplyAssumedSrgbToBgra(px, w, h, stride);
  } else {
    // Without a conversion the decoder already delivered premultiplied MODE_bgrA pixels;
    // attenuating them here would darken them twice.
    return;
  }
  // Done in place and only after the colour transform. A channel of 200 with alpha 128 ends up at
  // about 100.
  if (c.premultiplyAfter) libyuv::ARGBAttenuate(px, int(stride), px, int(stride), int(w), int(h));
}

// Opens a decoder that keeps reading from data, so the caller must hold the bytes as long as the
// decoder lives. Null means failure.
AnimDecoderPtr OpenAnimDecoder(const uint8_t* data, size_t size, const WebpColour& c) {
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) return nullptr;
  options.color_mode = c.Mode();
  options.use_threads = 0;
  WebPData wd{data, size};
  return AnimDecoderPtr(WebPAnimDecoderNew(&wd, &options));
}

// Produces frames strictly in order, because the decoder builds each canvas on the previous ones;
// going back means Restart. data_ is declared before decoder_, so the decoder is destroyed while
// its bytes still exist.
class WebpAnimProducer final : public IAnimProducer {
 public:
  bool Init(SharedBytes data, size_t size) {
    data_ = std::move(data);
    if (!data_ || size == 0) return false;
    DemuxFacts facts;
    DemuxPtr demux = OpenDemux(data_.get(), size, facts);
    if (!demux || facts.frames < 2 || facts.frames > kMaxFrames || !facts.width || !facts.height) return false;
    canvasWidth = facts.width;
    canvasHeight = facts.height;
    WebPIterator it;
    // The demuxer counts frames from 1.
    if (WebPDemuxGetFrame(demux.get(), 1, &it)) {
      do {
        // Durations of 10 ms or less become 100 ms, the same rule as in the resident path.
        delays.push_back(it.duration <= 10 ? 100 : it.duration);
      } while (delays.size() < facts.frames && WebPDemuxNextFrame(&it));
      WebPDemuxReleaseIterator(&it);
    }
    // Fills up with 100 ms if the iteration ended early, so delays.size() equals the frame count
    // that ProduceNext tests against.
    delays.resize(facts.frames, 100);
    PrepareColour(data_.get(), size, demux.get(), colour_);
    demux.reset();
    decoder_ = OpenAnimDecoder(data_.get(), size, colour_);
    return decoder_ != nullptr;
  }

  bool ProduceNext(uint8_t* out) override {
    if (!decoder_ || !out || pos_ >= delays.size() || !WebPAnimDecoderHasMoreFrames(decoder_.get())) return false;
    uint8_t* buf = nullptr;
    int timestamp = 0;
    if (!WebPAnimDecoderGetNext(decoder_.get(), &buf, &timestamp) || !buf) return false;
    // buf belongs to the decoder and holds only until its next call. The pixels are therefore
    // copied out, and colour conversion touches the copy alone.
    std::memcpy(out, buf, size_t(canvasWidth) * canvasHeight * 4);
    ConvertFrame(out, canvasWidth, canvasHeight, colour_);
    ++pos_;
    return true;
  }
  size_t Pos() const override { return pos_; }
  bool Restart() override {
    if (!decoder_) return false;
    // Rewinds the decoder to the first frame; pos_ must follow it, or the end test in ProduceNext
    // would be off.
    WebPAnimDecoderReset(decoder_.get());
    pos_ = 0;
    return true;
  }

 private:
  SharedBytes data_;
  AnimDecoderPtr decoder_;
  WebpColour colour_;
  size_t pos_ = 0;
};

}  // namespace

std::unique_ptr<IAnimProducer> CreateWebpAnimProducer(SharedBytes data, size_t size) {
  auto p = std::make_unique<WebpAnimProducer>();
  if (!p->Init(std::move(data), size)) return nullptr;
  return p;
}

namespace anim {

bool DecodeWebpAnimation(SharedBytes data, size_t size, uint64_t budget, AnimSet& set, const CancelToken* token,
                         const char*& mode) {
  if (!data || size == 0) return false;
  DemuxFacts facts;
  DemuxPtr demux = OpenDemux(data.get(), size, facts);
  if (!demux) return false;
  // The counts are all that is needed so far. The stream path opens a demuxer of its own.
  demux.reset();
  if (facts.frames < 2 || facts.frames > kMaxFrames || !facts.width || !facts.height) return false;
  const uint64_t S = SafeCalcImageBuffer(facts.width, facts.height);
  if (S == 0) return false;
  // Compares the cost of holding all canvases at once with the budget; a total exactly equal to it
  // stays resident.
  if (S * facts.frames > budget) {
    mode = "stream";
    if (!FrameFitsStream(S, budget)) return false;
    return EnterStreamMode(set, CreateWebpAnimProducer(data, size), budget, facts.width, facts.height, token);
  }
  mode = "resident";
  WebpColour colour;
  demux = OpenDemux(data.get(), size, facts);
  if (!demux) return false;
  // Colour has to be settled before the decoder opens, as it selects straight or premultiplied
  // output.
  PrepareColour(data.get(), size, demux.get(), colour);
  demux.reset();
  AnimDecoderPtr decoder = OpenAnimDecoder(data.get(), size, colour);
  if (!decoder) return false;
  WebPAnimInfo info;
  if (!WebPAnimDecoderGetInfo(decoder.get(), &info) || !info.canvas_width || !info.canvas_height ||
      info.frame_count < 2 || info.frame_count > kMaxFrames)
    return false;
  // Computed again from the decoder's own canvas size, since that is the size of the buffer copied
  // below.
  const uint64_t F = SafeCalcImageBuffer(info.canvas_width, info.canvas_height);
  if (F == 0) return false;
  set.frames.reserve(info.frame_count);
  int previous = 0;
  while (WebPAnimDecoderHasMoreFrames(decoder.get()) && !IsStale(token)) {
    uint8_t* buf = nullptr;
    int timestamp = 0;
    // A frame that fails ends the loop, and the ones already decoded are kept.
    if (!WebPAnimDecoderGetNext(decoder.get(), &buf, &timestamp) || !buf) break;
    SharedBytes px = AllocateSharedBytes(size_t(F));
    if (!px) break;
    std::memcpy(px.get(), buf, size_t(F));
    ConvertFrame(px.get(), info.canvas_width, info.canvas_height, colour);
    AnimFrame f;
    // Timestamps are running end times in milliseconds, so the difference is this frame's
    // duration. Timestamps 40, 80, 85 give 40, 40 and 5, the last replaced by 100. previous keeps
    // the raw timestamp, so a replaced delay does not shift the next one.
    const int delay = timestamp - previous;
    f.delayMs = delay < 11 ? 100u : uint32_t(delay);
    previous = timestamp;
    f.image.pixels = std::move(px);
    f.image.width = f.image.originalWidth = info.canvas_width;
    f.image.height = f.image.originalHeight = info.canvas_height;
    f.image.stride = info.canvas_width * 4;
    f.image.animated = true;
    set.frames.push_back(std::move(f));
  }
  decoder.reset();
  set.canvasWidth = info.canvas_width;
  set.canvasHeight = info.canvas_height;
  // Going stale yields false even with enough frames, and the set may then still hold those
  // already decoded.
  return set.frames.size() >= 2 && !IsStale(token);
}

}  // namespace anim

}  // namespace pellcore
