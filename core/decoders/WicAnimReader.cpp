/*
 * Opens an animated GIF or PNG through the platform codec and renders its frames on demand.
 * OpenImageIOAnimReader checks type, frame count and canvas, fills the frame table with delays
 * and, for a GIF, has PlanGifRegions narrow the records to what changes. The table stays fixed
 * after that, and ReadFramePixels follows one of two paths by the regions flag: copying a
 * rectangle of the composed canvas, or drawing the whole frame.
 */
#include "core/decoders/WicAnimReader.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "core/PerfLog.h"
#include "core/PlatformUtil.h"
#include "platform/graphics/BitmapContext.h"
#include "platform/imageio/ImageSource.h"

namespace pellcore {

namespace {

// Atomic, so it can be set while another thread reads frames; null makes no frame fail.
std::atomic<bool (*)(size_t)> g_frameFailHook{nullptr};

constexpr double kMaxSide = 2147483647.0;

class ImageIOAnimReader final : public WicAnimReader {
 public:
  ~ImageIOAnimReader() override {
    // The source was created from a raw pointer into data, so it is let go before the bytes are.
    source.reset();
    frames.clear();
    data.reset();
  }
  uint32_t CanvasW() const override { return canvasWidth; }
  uint32_t CanvasH() const override { return canvasHeight; }
  size_t Count() const override { return frames.size(); }
  const WicFrameMeta& MetaAt(size_t index) const override { return frames[index]; }
  bool ReadFramePixels(size_t index, uint8_t* canvas) override;

  SharedBytes data;
  std::shared_ptr<plat::ImageSource> source;
  plat::ColorSpace colourSpace{plat::ColorSpaceName::kSRGB};
  // Limits the size mismatch message to one per reader.
  bool sizeWarned = false;
  uint32_t canvasWidth = 0;
  uint32_t canvasHeight = 0;
  std::vector<WicFrameMeta> frames;
  // Records hold what each frame changes on the canvas rather than the whole canvas.
  bool regions = false;
};

// GIF frames carry only opaque and fully transparent pixels over the canvas, so a frame's
// record can be just what it changes: its rectangle, grown by the previous record when that
// one is cleared after showing (the canvas there must be drawn again). A record is cleared
// after showing when the frame is disposed of to the background or to the previous canvas;
// the next record then lays the composed canvas back over the cleared part. Drawn with
// copy-non-zero-alpha in order, the records rebuild every composed frame.
void PlanGifRegions(const std::vector<plat::formats::FrameRect>& rects, uint32_t W, uint32_t H,
                    std::vector<WicFrameMeta>& frames) {
  uint32_t px0 = 0, py0 = 0, px1 = 0, py1 = 0;  // the previous record, when it is cleared
  bool pending = false;
  for (size_t i = 0; i < frames.size(); ++i) {
    const plat::formats::FrameRect& r = rects[i];
    uint32_t x0 = std::min(r.x, W), y0 = std::min(r.y, H);
    // Added in 64 bits so that x + width cannot wrap, then clipped: on a canvas 100 wide, x 90
    // with width 20 ends at 100 and leaves 10 columns.
    uint32_t x1 = uint32_t(std::min<uint64_t>(uint64_t(r.x) + r.width, W));
    uint32_t y1 = uint32_t(std::min<uint64_t>(uint64_t(r.y) + r.height, H));
    // A frame wholly off the canvas becomes an empty record with all four edges 0.
    if (x0 >= x1 || y0 >= y1) x0 = y0 = x1 = y1 = 0;
    if (pending) {
      if (x0 >= x1) {
        // The frame draws nothing itself, but the area just cleared must still be laid back.
        x0 = px0, y0 = py0, x1 = px1, y1 = py1;
      } else {
        // The union of both rectangles: a cleared 10,10 to 30,30 and a frame at 20,20 to 50,40
        // give 10,10 to 50,40.
        x0 = std::min(x0, px0), y0 = std::min(y0, py0), x1 = std::max(x1, px1), y1 = std::max(y1, py1);
      }
    }
    WicFrameMeta& m = frames[i];
    m.x = x0;
    m.y = y0;
    m.width = x1 - x0;
    m.height = y1 - y0;
    // Clearing applies to the grown record, not just the frame's own rectangle, so the grown edges
    // are what the next round receives. An empty record has nothing to clear and ends the chain.
    pending = m.width && m.height && r.disposal != plat::formats::Disposal::kNone;
    m.disposal = pending ? 2 : 0;
    px0 = x0, py0 = y0, px1 = x1, py1 = y1;
  }
}

bool ImageIOAnimReader::ReadFramePixels(size_t index, uint8_t* canvas) {
  if (!canvas || index >= frames.size() || index >= (size_t(1) << 31)) return false;
  // Index 10 tries frames 10, 9, 8, 7, 6; index 2 tries 2, 1, 0. The loops below compare before
  // decrementing, so they include frame 0 and stop there without using a wrapped k.
  const size_t oldest = index - std::min<size_t>(index, 4);
  if (regions) {
    const WicFrameMeta& m = frames[index];
    // An empty record has no pixels to deliver, so the read reports false.
    if (!m.width || !m.height) return false;
    for (size_t k = index + 1; k-- > oldest;) {
      auto fail = g_frameFailHook.load();
      if (fail && fail(k)) continue;
      if (!source->CopyCanvasRegionAtIndex(k, m.x, m.y, m.width, m.height, canvas, size_t(m.width) * 4)) continue;
      if (k != index) perf::Log("decode", "anim imageio frame=%zu 실패 — 프레임 %zu 로 대신", index, k);
      return true;
    }
    return false;
  }
  const size_t canvasBytes = size_t(canvasWidth) * 4 * canvasHeight;
  for (size_t k = index + 1; k-- > oldest;) {
    auto fail = g_frameFailHook.load();
    plat::ImageRef pic;
    if (!fail || !fail(k)) {
      plat::ImageOptions opts;
      opts.shouldCache = false;
      pic = source->CreateImageAtIndex(k, opts);
    }
    if (!pic) continue;
    // Cleared on each attempt, so a picture smaller than the canvas is surrounded by transparent
    // pixels. After a false return the caller's old contents may be gone.
    std::memset(canvas, 0, canvasBytes);
    auto ctx = plat::BitmapContext::Create(canvas, canvasWidth, canvasHeight, 8, size_t(canvasWidth) * 4,
                                           colourSpace, plat::kBGRA8PremulInfo);
    if (!ctx) continue;
    ctx->SetBlendMode(plat::BlendMode::kCopy);
    ctx->SetInterpolationQuality(plat::InterpolationQuality::kNone);
    const size_t w = pic->width(), h = pic->height();
    if ((w != canvasWidth || h != canvasHeight) && !sizeWarned) {
      sizeWarned = true;
      perf::Log("decode", "anim imageio frame=%zu %zux%zu != canvas %ux%u", k, w, h, canvasWidth, canvasHeight);
    }
    // Unscaled, top-left on the canvas (user space counts y from the bottom).
    ctx->DrawImage(plat::Rect(0, double(canvasHeight) - double(h), double(w), double(h)), *pic);
    if (k != index) perf::Log("decode", "anim imageio frame=%zu 실패 — 프레임 %zu 로 대신", index, k);
    return true;
  }
  return false;
}

}  // namespace

namespace animdelay {

int32_t DelayMsFromSeconds(double d) {
  if (!(d >= 0.0) || d > 600.0) return 100;  // none, NaN or absurd
  const double ms = std::round(d * 1000.0);
  // 0.01 s gives 10 ms and becomes 100, while 0.02 s stays 20. The 600 s limit above keeps the
  // value at 600,000 or less, so the cast fits.
  return ms < 11.0 ? 100 : int32_t(ms);
}

}  // namespace animdelay

std::unique_ptr<WicAnimReader> OpenImageIOAnimReader(SharedBytes data, size_t size, bool isGif,
                                                     const CancelToken* token) {
  std::unique_ptr<ImageIOAnimReader> reader(new (std::nothrow) ImageIOAnimReader());
  if (!reader) return nullptr;
  reader->data = std::move(data);
  if (!reader->data || size < 1) return nullptr;
  reader->source = plat::ImageSource::CreateWithData(reader->data.get(), size);
  if (!reader->source) return nullptr;
  const plat::ImageSource& src = *reader->source;
  // The type must match isGif, which decides below whether the GIF or the PNG properties are read.
  if (src.Type() != (isGif ? plat::kTypeGIF : plat::kTypePNG)) return nullptr;
  const size_t count = src.Count();
  if (count < 2 || count > 4096) return nullptr;

  const plat::SourceProperties props = src.CopyProperties();
  const std::optional<plat::AnimationProperties>& anim = isGif ? props.gif : props.png;
  double cw = 0, ch = 0;
  if (anim) {
    cw = anim->canvasPixelWidth.value_or(0);
    ch = anim->canvasPixelHeight.value_or(0);
  }
  // Without a usable canvas size the first frame's pixel size stands in; a side it does not report
  // keeps its earlier value.
  if (cw < 1 || ch < 1) {
    if (auto first = src.CopyPropertiesAtIndex(0)) {
      if (first->pixelWidth) cw = double(*first->pixelWidth);
      if (first->pixelHeight) ch = double(*first->pixelHeight);
    }
  }
  // Written as a negated range so that NaN is refused too, before the casts to uint32_t.
  if (!(cw >= 1 && cw <= kMaxSide && ch >= 1 && ch <= kMaxSide)) return nullptr;
  reader->canvasWidth = uint32_t(cw);
  reader->canvasHeight = uint32_t(ch);
  if (SafeCalcImageBuffer(reader->canvasWidth, reader->canvasHeight) == 0) return nullptr;

  reader->frames.assign(count, WicFrameMeta{0, 0, 0, 0, 100, 0});
  const std::vector<plat::FrameDelayProperties>* info = nullptr;
  // Entries are matched to frames by index, so a list of another length is ignored.
  if (anim && anim->frameInfo && anim->frameInfo->size() == count) info = &*anim->frameInfo;

  size_t perFrameReads = 0;
  for (size_t i = 0; i < count; ++i) {
    if (IsStale(token)) return nullptr;
    WicFrameMeta& meta = reader->frames[i];
    meta.x = 0;
    meta.y = 0;
    meta.width = reader->canvasWidth;
    meta.height = reader->canvasHeight;
    // Each record starts as the whole composed canvas. It must be cleared after showing, because
    // copy-non-zero-alpha would not erase pixels that turn transparent in the next frame.
    meta.disposal = 2;
    // Stays negative, meaning no delay, unless one is found. The order is the list's unclamped
    // delay, the frame's own unclamped delay, the frame's clamped delay, and the list's clamped
    // delay only when the frame has no animation properties of its own.
    double d = -1.0;
    if (info && (*info)[i].unclampedDelayTime) {
      d = *(*info)[i].unclampedDelayTime;
    } else {
      ++perFrameReads;
      const auto frameProps = src.CopyPropertiesAtIndex(i);
      const std::optional<plat::FrameDelayProperties>* dict = nullptr;
      if (frameProps) dict = isGif ? &frameProps->gif : &frameProps->png;
      if (dict && *dict && (*dict)->unclampedDelayTime) d = *(*dict)->unclampedDelayTime;
      else if (dict && *dict && (*dict)->delayTime) d = *(*dict)->delayTime;
      else if ((!dict || !*dict) && info && (*info)[i].delayTime) d = *(*info)[i].delayTime;
    }
    meta.delayMs = animdelay::DelayMsFromSeconds(d);
  }
  if (isGif) {
    const std::vector<plat::formats::FrameRect> rects = src.CopyFrameRects();
    // If the rectangles do not pair up with the frames, the whole-canvas records stay and regions
    // remains false, so table and read path still agree.
    if (rects.size() == count) {
      PlanGifRegions(rects, reader->canvasWidth, reader->canvasHeight, reader->frames);
      reader->regions = true;
    }
  }
  const char* meta = perFrameReads == 0 ? "array" : perFrameReads == count ? "per-frame" : "mixed";
  perf::Log("decode", "anim imageio %s frames=%zu canvas=%ux%u meta=%s", isGif ? "gif" : "apng", count,
            reader->canvasWidth, reader->canvasHeight, meta);
  return reader;
}

void SetAnimFrameFailHookForTesting(bool (*hook)(size_t index)) { g_frameFailHook.store(hook); }

}  // namespace pellcore
