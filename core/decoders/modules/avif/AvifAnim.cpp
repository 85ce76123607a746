/*
 * Turns an AVIF sequence into premultiplied BGRA8 frames, either one at a time through a producer
 * or all at once into a vector. Both roads open the decoder with OpenDecoder, cut the picture with
 * AvifClapSize and convert through ConvertImage, with a colour description held for the whole
 * sequence. The producer keeps the file bytes, the open decoder and the current position between
 * calls, and NewProducer hands it out only after Init has succeeded. Prescan stops after parsing
 * and decodes no picture.
 */
#include "core/decoders/modules/avif/AvifAnim.h"

#include <avif/avif.h>
#include <libyuv/planar_functions.h>

#include <algorithm>
#include <memory>
#include <new>
#include <thread>

#include "core/IndexedProducer.h"
#include "core/PerfLog.h"
#include "core/PlatformUtil.h"
#include "core/color/ColorManagement.h"
#include "core/decoders/modules/avif/AvifDecoder.h"

namespace pellcore {

namespace {

// Prescan, Init and DecodeFrames each refuse a longer sequence, which also bounds the delay list
// and the reserve.
constexpr uint32_t kMaxFrames = 4096;
// A larger profile is ignored and the code points are used in its place.
constexpr size_t kMaxIcc = 16u * 1024 * 1024;

struct DecoderFree {
  void operator()(avifDecoder* d) const { avifDecoderDestroy(d); }
};
struct ImageFree {
  void operator()(avifImage* i) const { avifImageDestroy(i); }
};
using DecoderPtr = std::unique_ptr<avifDecoder, DecoderFree>;
using ImagePtr = std::unique_ptr<avifImage, ImageFree>;

// hardware_concurrency may return 0 when the count is unknown, hence the lower bound: 0 gives 1, 6
// gives 6, 32 gives 8.
int AnimThreads() {
  const unsigned n = std::thread::hardware_concurrency();
  return int(std::clamp(n, 1u, 8u));
}

// Parsing reads the container but decodes no picture. libavif does not copy the memory it is
// given, so data must outlive the returned decoder.
DecoderPtr OpenDecoder(const uint8_t* data, size_t size, int threads) {
  DecoderPtr d(avifDecoderCreate());
  if (!d) return nullptr;
  d->maxThreads = threads;
  // Files that break only libavif's optional strict checks are still opened.
  d->strictFlags = AVIF_STRICT_DISABLED;
  if (avifDecoderSetIOMemory(d.get(), data, size) != AVIF_RESULT_OK) return nullptr;
  if (avifDecoderParse(d.get()) != AVIF_RESULT_OK) return nullptr;
  return d;
}

uint32_t DelayMs(double seconds) {
  const double ms = seconds * 1000.0 + 0.5;
  // The range test comes before the cast because converting an out-of-range double is undefined. A
  // negative, huge or NaN duration becomes 0 and ends as 100.
  const uint32_t v = (ms >= 0 && ms < 4e9) ? uint32_t(ms) : 0;
  return v <= 10 ? 100u : v;
}

// The colour description, taken once while colour is managed.
struct AvifColour {
  // Empty means no usable profile, and ConvertImage then goes by the code points.
  std::vector<uint8_t> icc;
  // Code 2 means unspecified in CICP, which is what ConvertImage sees while colour management is
  // off.
  CicpInfo cicp{2, 2, 2, true};
  bool taken = false;

  void Take(const avifImage* image) {
    if (taken || !ColorManagementEnabled()) return;
    // Set before the copy, so a profile that is absent, too large or not copied is not tried again
    // on later frames.
    taken = true;
    if (image->icc.size >= 1 && image->icc.size <= kMaxIcc) {
      try {
        icc.assign(image->icc.data, image->icc.data + image->icc.size);
      } catch (const std::bad_alloc&) {
        // Running out of memory here costs the profile, not the frame.
        icc.clear();
      }
    }
    cicp.colourPrimaries = uint16_t(image->colorPrimaries);
    cicp.transferCharacteristics = uint16_t(image->transferCharacteristics);
    cicp.matrixCoefficients = uint16_t(image->matrixCoefficients);
    cicp.fullRange = image->yuvRange == AVIF_RANGE_FULL;
  }
};

// The source converted to BGRA8 premultiplied at out (rows of the source width), colour from
// the profile or the code points; false when the conversion fails.
// libavif 0.11 converts on the calling thread (its RGB record has no thread count yet).
bool ConvertImage(const avifImage* source, uint8_t* out, int /*threads*/, const AvifColour& colour) {
  const bool alpha = source->alphaPlane != nullptr;
  // The profile has to be applied to straight alpha, so premultiplying waits until after it.
  // Without a profile libavif premultiplies during its own conversion.
  const bool deferPremultiply = alpha && !colour.icc.empty();
  avifRGBImage rgb;
  avifRGBImageSetDefaults(&rgb, source);
  rgb.depth = 8;
  rgb.format = AVIF_RGB_FORMAT_BGRA;
  rgb.alphaPremultiplied = (alpha && colour.icc.empty()) ? AVIF_TRUE : AVIF_FALSE;
  rgb.pixels = out;
  // Rows have no padding, so out must hold width * height * 4 bytes of the source.
  rgb.rowBytes = source->width * 4;
  if (avifImageYUVToRGB(source, &rgb) != AVIF_RESULT_OK) return false;
  const uint32_t w = source->width, h = source->height, stride = w * 4;
  if (colour.icc.empty()) ApplyCicpToBgra(out, w, h, stride, colour.cicp);
  else ApplyIccToBgra(out, w, h, stride, colour.icc.data(), colour.icc.size());
  if (deferPremultiply) libyuv::ARGBAttenuate(out, int(stride), out, int(stride), int(w), int(h));
  return true;
}

class AvifAnimProducer final : public IndexedProducer<IAnimProducer> {
 public:
  bool Init(SharedBytes data, size_t size) {
    // The bytes are stored first because the decoder opened below reads from them for as long as
    // it lives.
    data_ = std::move(data);
    if (!data_ || size == 0) return false;
    decoder_ = OpenDecoder(data_.get(), size, AnimThreads());
    // A single image is not a sequence. The parsed image is needed for the canvas size before any
    // frame is decoded.
    if (!decoder_ || decoder_->imageCount < 2 || decoder_->imageCount > int(kMaxFrames) || !decoder_->image) return false;
    AvifClapSize(decoder_->image, canvasWidth, canvasHeight, nullptr);
    if (!canvasWidth || !canvasHeight) return false;
    // Timings come from the parsed container, so this decodes nothing. A frame without a readable
    // timing gets 100 ms.
    for (int i = 0; i < decoder_->imageCount; ++i) {
      avifImageTiming timing;
      delays.push_back(avifDecoderNthImageTiming(decoder_.get(), uint32_t(i), &timing) == AVIF_RESULT_OK
                           ? int32_t(DelayMs(timing.duration))
                           : 100);
    }
    return true;
  }

  bool ProduceNext(uint8_t* out) override {
    if (!decoder_ || !out || pos_ >= delays.size()) return false;
    // Asking by index lets pos_ jump: libavif restarts from the nearest keyframe when the index is
    // not the next one.
    if (avifDecoderNthImage(decoder_.get(), uint32_t(pos_)) != AVIF_RESULT_OK || !decoder_->image) return false;
    const avifImage* image = decoder_->image;
    // The aperture is worked out again only when the frame size changes, which also keeps its log
    // line from repeating on each frame.
    if (image->width != seenWidth_ || image->height != seenHeight_) {
      seenWidth_ = image->width;
      seenHeight_ = image->height;
      cropApplies_ = AvifClapSize(image, cropWidth_, cropHeight_, "avif-stream");
    }
    // ConvertImage writes rows of the source width, so a frame that does not match the canvas
    // fixed in Init would not fit out.
    if (cropWidth_ != canvasWidth || cropHeight_ != canvasHeight) return false;
    const avifImage* source = image;
    if (cropApplies_) {
      // The view is reused but pointed at the planes anew for each frame. It borrows the decoder's
      // planes and copies no pixels.
      if (!view_) view_.reset(avifImageCreateEmpty());
      const avifCropRect rect{0, 0, cropWidth_, cropHeight_};
      if (!view_ || avifImageSetViewRect(view_.get(), image, &rect) != AVIF_RESULT_OK) return false;
      source = view_.get();
    }
    colour_.Take(image);
    if (!ConvertImage(source, out, decoder_->maxThreads, colour_)) return false;
    // Moves on only after a full conversion, so a failed frame leaves the position unchanged.
    ++pos_;
    return true;
  }

 private:
  size_t JumpEnd() const override { return delays.size(); }

  // Declared before decoder_ so that it is destroyed after it, since the decoder reads from these
  // bytes.
  SharedBytes data_;
  DecoderPtr decoder_;
  ImagePtr view_;
  AvifColour colour_;
  uint32_t seenWidth_ = 0, seenHeight_ = 0, cropWidth_ = 0, cropHeight_ = 0;
  bool cropApplies_ = false;
};

}  // namespace

namespace avifanim {

// The outputs are filled even when the answer is false: a still picture reports a count of 1. The
// size is that before the clean aperture is applied.
bool Prescan(const uint8_t* data, size_t size, uint32_t& count, uint32_t& width, uint32_t& height) {
  count = width = height = 0;
  if (!data || size == 0) return false;
  DecoderPtr d(avifDecoderCreate());
  if (!d) return false;
  d->strictFlags = AVIF_STRICT_DISABLED;
  if (avifDecoderSetIOMemory(d.get(), data, size) == AVIF_RESULT_OK && avifDecoderParse(d.get()) == AVIF_RESULT_OK) {
    count = uint32_t(std::max(d->imageCount, 0));
    if (d->image) width = d->image->width, height = d->image->height;
  }
  return count >= 2 && count <= kMaxFrames && width && height;
}

IAnimProducer* NewProducer(SharedBytes data, size_t size) {
  auto p = std::unique_ptr<AvifAnimProducer>(new (std::nothrow) AvifAnimProducer());
  if (!p || !p->Init(std::move(data), size)) return nullptr;
  return p.release();
}

// frames must arrive empty, since the aperture is read only while it is. A decode or conversion
// failure midway keeps the frames already made: if the seventh of ten fails, six are returned with
// true. Cancelling returns false.
bool DecodeFrames(const uint8_t* data, size_t size, std::vector<AnimFrame>& frames, uint32_t& canvasWidth,
                  uint32_t& canvasHeight, const CancelToken* token) {
  DecoderPtr d = OpenDecoder(data, size, AnimThreads());
  if (!d || d->imageCount < 2 || d->imageCount > int(kMaxFrames)) return false;
  frames.reserve(size_t(d->imageCount));
  AvifColour colour;
  ImagePtr view;
  bool crop = false;
  uint32_t w0 = 0, h0 = 0, cw = 0, ch = 0;
  while (!IsStale(token) && avifDecoderNextImage(d.get()) == AVIF_RESULT_OK) {
    const avifImage* image = d->image;
    if (frames.empty() && !view && !crop) {
      w0 = image->width;
      h0 = image->height;
      crop = AvifClapSize(image, cw, ch, "avif-anim");
      if (crop) {
        view.reset(avifImageCreateEmpty());
        if (!view) {
          perf::Log("decode", "avif-anim clap 뷰 할당 실패 — 애니 포기");
          frames.clear();
          return false;
        }
      }
    }
    const avifImage* source = image;
    if (crop) {
      const avifCropRect rect{0, 0, cw, ch};
      // The crop size was measured on the first frame, so a cropped sequence with a frame of
      // another size is given up as a whole.
      if (image->width != w0 || image->height != h0 || avifImageSetViewRect(view.get(), image, &rect) != AVIF_RESULT_OK) {
        perf::Log("decode", "avif-anim clap 프레임 %d 크기 %ux%u ≠ 첫 프레임 %ux%u — 애니 포기(정지 첫 장 유지)",
                  d->imageIndex, image->width, image->height, w0, h0);
        frames.clear();
        return false;
      }
      source = view.get();
    }
    const uint64_t F = SafeCalcImageBuffer(source->width, source->height);
    if (F == 0) break;
    colour.Take(image);
    SharedBytes px = AllocateSharedBytes(size_t(F));
    if (!px) break;
    if (!ConvertImage(source, px.get(), d->maxThreads, colour)) break;
    AnimFrame f;
    // imageTiming belongs to the frame just decoded, so it is read before the next call moves on.
    f.delayMs = DelayMs(d->imageTiming.duration);
    f.image.pixels = std::move(px);
    f.image.width = f.image.originalWidth = source->width;
    f.image.height = f.image.originalHeight = source->height;
    f.image.stride = source->width * 4;
    f.image.animated = true;
    canvasWidth = source->width;
    canvasHeight = source->height;
    frames.push_back(std::move(f));
  }
  return frames.size() >= 2 && !IsStale(token);
}

}  // namespace avifanim

}  // namespace pellcore
