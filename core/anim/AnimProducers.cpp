#include "core/anim/AnimProducers.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "core/PlatformUtil.h"
#include "core/anim/AnimDecode.h"
#include "platform/graphics/Image.h"
#include "platform/imageio/ImageProperties.h"
#include "platform/imageio/ImageSource.h"
#include "platform/formats/PngChunks.h"

namespace pellcore {

namespace {

constexpr uint32_t kMaxApngSide = 100000;
constexpr size_t kMaxFrames = 4096;
constexpr int64_t kFlicksPerSecond = 705600000;

}  // namespace

uint32_t ApngDelayMs(double seconds) {
  // fcTL gives num / den seconds; in flicks that is num * 705,600,000 / den, whole flicks.
  int64_t flicks = 0;
  if (seconds > 0 && seconds < 1e6) flicks = int64_t(std::floor(seconds * double(kFlicksPerSecond) + 1e-3));
  const int64_t ms = (std::max<int64_t>(flicks, 0) + 352800) / 705600;
  return ms <= 10 ? 100u : uint32_t(ms);
}

bool ApngPrescan(const uint8_t* data, size_t size, uint32_t& width, uint32_t& height, size_t& frames) {
  width = height = 0;
  frames = 0;
  if (!data || size == 0) return false;
  plat::formats::PngLayout layout;
  if (!plat::formats::ReadPngLayout(data, size, layout)) return false;
  if (layout.width < 1 || layout.width > kMaxApngSide || layout.height < 1 || layout.height > kMaxApngSide)
    return false;
  width = layout.width;
  height = layout.height;
  frames = layout.animated ? std::min(layout.frames.size(), kMaxFrames) : 1;
  return frames >= 1;
}

namespace {

// APNG over the platform PNG source, which walks the chunks itself and composes each frame
// with its disposal and blending; frames asked for in order cost one frame each.
class ApngAnimProducer final : public IAnimProducer {
 public:
  bool Init(SharedBytes data, size_t size) {
    data_ = std::move(data);
    size_t n = 0;
    if (!data_ || size == 0 || !ApngPrescan(data_.get(), size, canvasWidth, canvasHeight, n) || n < 2) return false;
    if (SafeCalcImageBuffer(canvasWidth, canvasHeight) == 0) return false;
    plat::formats::PngLayout layout;
    if (!plat::formats::ReadPngLayout(data_.get(), size, layout)) return false;
    for (size_t i = 0; i < n; ++i)
      delays.push_back(i < layout.frames.size() ? int32_t(ApngDelayMs(layout.frames[i].delay)) : 100);
    source_ = plat::ImageSource::CreateWithData(data_.get(), size);
    return source_ && source_->Type() == plat::kTypePNG && source_->Count() >= n;
  }

  bool ProduceNext(uint8_t* canvas) override {
    if (!canvas || pos_ >= delays.size()) return false;
    plat::ImageOptions options;
    options.shouldCache = false;
    const plat::ImageRef image = source_->CreateImageAtIndex(pos_, options);
    if (!image || !anim::CopyFrameImage(*image, canvas, canvasWidth, canvasHeight)) return false;
    ++pos_;
    return true;
  }
  size_t Pos() const override { return pos_; }
  bool Restart() override {
    pos_ = 0;
    return true;
  }

 private:
  SharedBytes data_;
  std::shared_ptr<plat::ImageSource> source_;
  size_t pos_ = 0;
};

class WicAnimProducer final : public IAnimProducer {
 public:
  bool Init(std::unique_ptr<WicAnimReader> reader) {
    reader_ = std::move(reader);
    canvasWidth = reader_->CanvasW();
    canvasHeight = reader_->CanvasH();
    for (size_t i = 0; i < reader_->Count(); ++i) delays.push_back(reader_->MetaAt(i).delayMs);
    try {
      canvas_.assign(size_t(canvasWidth) * canvasHeight * 4, 0);
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }

  bool ProduceNext(uint8_t* out) override { return Produce(out, SIZE_MAX); }
  bool ProduceNextOver(uint8_t* out, size_t held) override { return Produce(out, held); }
  size_t Pos() const override { return pos_; }
  bool Restart() override {
    std::fill(canvas_.begin(), canvas_.end(), 0);
    pos_ = 0;
    return true;
  }
  bool SupportsSnapshot() const override { return true; }
  bool SnapshotState(uint8_t* state) const override {
    if (!state) return false;
    std::memcpy(state, canvas_.data(), canvas_.size());
    return true;
  }
  bool RestoreState(size_t p, const uint8_t* state) override {
    if (!state || p > delays.size()) return false;
    std::memcpy(canvas_.data(), state, canvas_.size());
    pos_ = p;
    return true;
  }

 private:
  // Frames this far apart and more are copied whole rather than patched.
  static constexpr size_t kMaxReplay = 8;

  // Lays frame pos_ on the kept canvas and writes it into out: whole, or only the parts that
  // frames held + 1 to pos_ changed when out holds frame held (SIZE_MAX: unknown).
  bool Produce(uint8_t* out, size_t held) {
    if (!out || pos_ >= delays.size()) return false;
    const WicFrameMeta& m = reader_->MetaAt(pos_);
    const uint64_t R = uint64_t(m.width) * m.height * 4;
    bool composited = false;
    if (R > 0) {
      try {
        frame_.resize(size_t(R));
      } catch (const std::bad_alloc&) {
        return false;
      }
      if (reader_->ReadFramePixels(pos_, frame_.data())) {
        AnimCompositeRect(canvas_.data(), canvasWidth, canvasHeight, frame_.data(), m.x, m.y, m.width, m.height,
                          AnimBlend::CopyNonZeroAlpha);
        composited = true;
      }
    }
    if (!CopyChanged(out, held)) std::memcpy(out, canvas_.data(), canvas_.size());
    if (composited && m.disposal == 2) AnimClearRect(canvas_.data(), canvasWidth, canvasHeight, m.x, m.y, m.width, m.height);
    ++pos_;
    return true;
  }

  // Frame k differs from frame k - 1 only inside its own rectangle and, when frame k - 1 was
  // cleared after showing, inside that one's. Copies those of the frames after held from the
  // kept canvas into out; false when out must take the whole canvas instead.
  bool CopyChanged(uint8_t* out, size_t held) const {
    if (held >= pos_ || pos_ - held > kMaxReplay) return false;
    struct Box {
      uint32_t x0, y0, x1, y1;
    };
    Box boxes[2 * kMaxReplay];
    size_t n = 0;
    uint64_t area = 0;
    const auto add = [&](const WicFrameMeta& r) {
      const uint32_t x0 = std::min(r.x, canvasWidth), y0 = std::min(r.y, canvasHeight);
      const uint32_t x1 = uint32_t(std::min<uint64_t>(uint64_t(r.x) + r.width, canvasWidth));
      const uint32_t y1 = uint32_t(std::min<uint64_t>(uint64_t(r.y) + r.height, canvasHeight));
      if (x0 >= x1 || y0 >= y1) return;
      boxes[n++] = {x0, y0, x1, y1};
      area += uint64_t(x1 - x0) * (y1 - y0);
    };
    for (size_t k = held + 1; k <= pos_; ++k) {
      add(reader_->MetaAt(k));
      if (reader_->MetaAt(k - 1).disposal == 2) add(reader_->MetaAt(k - 1));
    }
    if (area >= uint64_t(canvasWidth) * canvasHeight) return false;
    const size_t stride = size_t(canvasWidth) * 4;
    for (size_t i = 0; i < n; ++i) {
      const Box& b = boxes[i];
      const size_t off = size_t(b.x0) * 4, len = size_t(b.x1 - b.x0) * 4;
      for (uint32_t y = b.y0; y < b.y1; ++y) std::memcpy(out + y * stride + off, canvas_.data() + y * stride + off, len);
    }
    return true;
  }

  std::unique_ptr<WicAnimReader> reader_;
  std::vector<uint8_t> canvas_;
  std::vector<uint8_t> frame_;
  size_t pos_ = 0;
};

}  // namespace

std::unique_ptr<IAnimProducer> CreateApngAnimProducer(SharedBytes data, size_t size) {
  auto p = std::make_unique<ApngAnimProducer>();
  if (!p->Init(std::move(data), size)) return nullptr;
  return p;
}

std::unique_ptr<IAnimProducer> CreateWicAnimProducer(std::unique_ptr<WicAnimReader> reader) {
  if (!reader) return nullptr;
  auto p = std::make_unique<WicAnimProducer>();
  if (!p->Init(std::move(reader))) return nullptr;
  return p;
}

}  // namespace pellcore
