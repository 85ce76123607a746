#include "core/anim/AnimProducers.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include <zlib.h>

#include "core/PlatformUtil.h"
#include "core/anim/AnimDecode.h"
#include "platform/formats/ByteOrder.h"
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

// A producer whose whole state between frames is its kept canvas: a snapshot is the canvas
// (canvasWidth * canvasHeight * 4 bytes), and a restore puts it back at that frame.
class CanvasSnapshotProducer : public IAnimProducer {
 public:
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

 protected:
  // Frames this far apart and more are copied whole rather than patched.
  static constexpr size_t kMaxReplay = 8;

  struct Box {
    uint32_t x0, y0, x1, y1;
    bool Empty() const { return x0 >= x1 || y0 >= y1; }
  };
  Box Clip(uint32_t x, uint32_t y, uint32_t width, uint32_t height) const {
    const uint32_t x0 = std::min(x, canvasWidth), y0 = std::min(y, canvasHeight);
    const uint32_t x1 = uint32_t(std::min<uint64_t>(uint64_t(x) + width, canvasWidth));
    const uint32_t y1 = uint32_t(std::min<uint64_t>(uint64_t(y) + height, canvasHeight));
    return {x0, y0, x1, y1};
  }

  // A canvas of that many bytes, cleared; false when it cannot be had.
  bool AllocateCanvas(size_t bytes) {
    try {
      canvas_.assign(bytes, 0);
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }

  // Lays frame pos_ on the kept canvas and writes it into out: whole, or only the parts that
  // frames held + 1 to pos_ changed when out holds frame held (SIZE_MAX: unknown).
  virtual bool Produce(uint8_t* out, size_t held) = 0;
  // Frame k's rectangle on the canvas, and whether it is taken away after it was shown.
  virtual Box FrameBox(size_t k) const = 0;
  virtual bool DisposedAfterShowing(size_t k) const = 0;

  // Frame k shows frame k - 1 with that one's disposal done in its rectangle and frame k laid
  // in its own. Copies those of the frames after held from the canvas into out; false when out
  // must take the whole canvas instead.
  bool CopyChanged(uint8_t* out, size_t held) const {
    if (held >= pos_ || pos_ - held > kMaxReplay) return false;
    Box boxes[2 * kMaxReplay];
    size_t n = 0;
    uint64_t area = 0;
    const auto add = [&](const Box& b) {
      if (b.Empty()) return;
      boxes[n++] = b;
      area += uint64_t(b.x1 - b.x0) * (b.y1 - b.y0);
    };
    for (size_t k = held + 1; k <= pos_; ++k) {
      add(FrameBox(k));
      if (DisposedAfterShowing(k - 1)) add(FrameBox(k - 1));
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

  std::vector<uint8_t> canvas_;
  size_t pos_ = 0;
};

// APNG composed here from its frames, each decoded at its own rectangle by the platform PNG
// source (so with the same colour handling as a still PNG), laid on the kept canvas with the
// frame's blending and disposed of after it is shown. The canvas between frames is the whole
// state of the composition, so a stream can keep snapshots of it and seek back to one instead
// of replaying from frame 0.
class ApngAnimProducer final : public CanvasSnapshotProducer {
 public:
  bool Init(SharedBytes data, size_t size) {
    data_ = std::move(data);
    size_t n = 0;
    if (!data_ || size == 0 || !ApngPrescan(data_.get(), size, canvasWidth, canvasHeight, n) || n < 2) return false;
    frameBytes_ = SafeCalcImageBuffer(canvasWidth, canvasHeight);
    if (frameBytes_ == 0) return false;
    if (!plat::formats::ReadPngLayout(data_.get(), size, layout_) || !layout_.animated) return false;
    if (layout_.frames.size() < n) return false;
    for (size_t i = 0; i < n; ++i) delays.push_back(int32_t(ApngDelayMs(layout_.frames[i].delay)));
    // Image data too short for the picture its header claims: no frame is shown, as before.
    readable_ = plat::formats::PngImageDataCanHold(layout_);
    return AllocateCanvas(size_t(frameBytes_));
  }

 private:
  Box Clip(const plat::formats::FrameRect& f) const { return CanvasSnapshotProducer::Clip(f.x, f.y, f.width, f.height); }
  Box FrameBox(size_t k) const override { return Clip(layout_.frames[k].rect); }
  bool DisposedAfterShowing(size_t k) const override {
    return layout_.frames[k].rect.disposal != plat::formats::Disposal::kNone;
  }

  bool Produce(uint8_t* out, size_t held) override {
    if (!out || !readable_ || pos_ >= delays.size()) return false;
    const plat::formats::FrameRect& f = layout_.frames[pos_].rect;
    const Box clip = Clip(f);
    const uint32_t x0 = clip.x0, y0 = clip.y0, x1 = clip.x1, y1 = clip.y1;
    const bool inside = !clip.Empty();
    const size_t span = size_t(x1 - x0) * 4;
    const bool previous = f.disposal == plat::formats::Disposal::kPrevious && pos_ > 0 && inside;
    if (previous) {
      try {
        saved_.resize(span * (y1 - y0));
      } catch (const std::bad_alloc&) {
        return false;
      }
      for (uint32_t y = y0; y < y1; ++y) std::memcpy(saved_.data() + (y - y0) * span, Row(y) + size_t(x0) * 4, span);
    }
    // A frame that cannot be decoded draws nothing over the frames before it; the first
    // frame is the picture itself and must decode.
    if (inside && !DrawFrame(pos_, f, x0, y0, x1, y1) && pos_ == 0) return false;
    if (!CopyChanged(out, held)) std::memcpy(out, canvas_.data(), size_t(frameBytes_));
    if (inside && f.disposal != plat::formats::Disposal::kNone) {
      // Frame 0 has nothing under it to put back: it is cleared.
      for (uint32_t y = y0; y < y1; ++y) {
        uint8_t* row = Row(y) + size_t(x0) * 4;
        if (previous) std::memcpy(row, saved_.data() + (y - y0) * span, span);
        else std::memset(row, 0, span);
      }
    }
    ++pos_;
    return true;
  }

  uint8_t* Row(uint32_t y) { return canvas_.data() + size_t(y) * canvasWidth * 4; }

  static void PutBe32(std::vector<uint8_t>& v, uint32_t x) {
    const uint8_t b[4] = {uint8_t(x >> 24), uint8_t(x >> 16), uint8_t(x >> 8), uint8_t(x)};
    v.insert(v.end(), b, b + 4);
  }
  static void PutChunk(std::vector<uint8_t>& v, const char* type, const uint8_t* payload, uint32_t len) {
    PutBe32(v, len);
    const size_t at = v.size();
    v.insert(v.end(), type, type + 4);
    if (len) v.insert(v.end(), payload, payload + len);
    PutBe32(v, uint32_t(crc32(0, v.data() + at, uInt(len + 4))));
  }

  // One piece of a frame's image data as an IDAT chunk. An IDAT is taken as it stands; the
  // CRC of an fdAT's payload under the IDAT name follows from the CRC the file stores, without
  // reading the payload again (a wrong stored CRC stays wrong, as the platform would find it).
  static void PutImageData(std::vector<uint8_t>& v, const plat::formats::PngChunk& c) {
    const uint8_t* w = c.whole;
    const bool whole = w && c.wholeLen >= 12 && c.wholeLen - 12 >= c.len;
    if (whole && std::memcmp(w + 4, "IDAT", 4) == 0 && c.wholeLen - 12 == c.len) {
      v.insert(v.end(), w, w + c.wholeLen);
      return;
    }
    if (!whole || std::memcmp(w + 4, "fdAT", 4) != 0 || c.wholeLen - 12 != size_t(c.len) + 4) {
      PutChunk(v, "IDAT", c.payload, c.len);
      return;
    }
    const uint8_t* stored = w + c.wholeLen - 4;
    const uLong fileCrc = plat::bytes::Be32(stored);
    const uLong head = crc32(0, w + 4, 8);  // "fdAT" and the sequence number
    const uLong payload = fileCrc ^ crc32_combine(head, 0, z_off_t(c.len));
    const uLong crc = crc32_combine(crc32(0, reinterpret_cast<const Bytef*>("IDAT"), 4), payload, z_off_t(c.len));
    PutBe32(v, c.len);
    v.insert(v.end(), {'I', 'D', 'A', 'T'});
    v.insert(v.end(), c.payload, c.payload + c.len);
    PutBe32(v, uint32_t(crc));
  }

  // Frame k on its own, as a still PNG of its rectangle: the header with the frame's size,
  // the chunks every frame shares (palette, transparency, colour) and its image data.
  bool FrameStream(size_t k, std::vector<uint8_t>& png) const {
    const plat::formats::ApngFrame& fr = layout_.frames[k];
    uint64_t total = 8 + 25 + 16 + 12;
    for (const auto& c : layout_.header) total += c.wholeLen;
    for (const auto& c : fr.data) total += uint64_t(c.len) + 12;
    if (total > uint64_t(SIZE_MAX / 2)) return false;
    try {
      png.clear();
      png.reserve(size_t(total));
      static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
      png.insert(png.end(), kSignature, kSignature + 8);
      uint8_t ihdr[13];
      std::memcpy(ihdr, layout_.ihdr, 13);
      for (int i = 0; i < 4; ++i) {
        ihdr[i] = uint8_t(fr.rect.width >> (24 - 8 * i));
        ihdr[4 + i] = uint8_t(fr.rect.height >> (24 - 8 * i));
      }
      PutChunk(png, "IHDR", ihdr, 13);
      for (const auto& c : layout_.header) png.insert(png.end(), c.whole, c.whole + c.wholeLen);
      if (layout_.cicp) {
        const uint8_t cicp[4] = {layout_.cicpPrimaries, layout_.cicpTransfer, layout_.cicpMatrix,
                                 layout_.cicpFullRange};
        PutChunk(png, "cICP", cicp, 4);
      }
      for (const auto& c : fr.data) PutImageData(png, c);
      PutChunk(png, "IEND", nullptr, 0);
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }

  // Decodes frame k and lays its clipped rectangle on the canvas: over what is there, or in
  // its place when the frame says so.
  bool DrawFrame(size_t k, const plat::formats::FrameRect& f, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1) {
    if (!FrameStream(k, stream_)) return false;
    const std::shared_ptr<plat::ImageSource> source = plat::ImageSource::CreateWithData(stream_.data(), stream_.size());
    if (!source || source->Type() != plat::kTypePNG || source->Count() == 0) return false;
    plat::ImageOptions options;
    options.shouldCache = false;
    const plat::ImageRef image = source->CreateImageAtIndex(0, options);
    if (!image || image->width() != f.width || image->height() != f.height) return false;
    const uint8_t* px = nullptr;
    size_t pxStride = 0;
    if (image->pixelFormat() == plat::PixelFormat::kBGRA8Premultiplied) {
      px = image->row(0);
      pxStride = image->bytesPerRow();
    } else {
      try {
        frame_.resize(size_t(f.width) * f.height * 4);
      } catch (const std::bad_alloc&) {
        return false;
      }
      if (!anim::CopyFrameImage(*image, frame_.data(), f.width, f.height)) return false;
      px = frame_.data();
      pxStride = size_t(f.width) * 4;
    }
    const uint32_t n = x1 - x0;
    for (uint32_t y = y0; y < y1; ++y) {
      uint8_t* d = Row(y) + size_t(x0) * 4;
      const uint8_t* s = px + size_t(y - f.y) * pxStride + size_t(x0 - f.x) * 4;
      if (!f.blendOver) {
        std::memcpy(d, s, size_t(n) * 4);
        continue;
      }
      for (uint32_t x = 0; x < n; ++x, d += 4, s += 4) {
        const unsigned keep = 255u - s[3];
        if (keep == 0) std::memcpy(d, s, 4);
        else if (keep != 255)
          for (int ch = 0; ch < 4; ++ch) d[ch] = uint8_t(s[ch] + (d[ch] * keep + 127) / 255);
      }
    }
    return true;
  }

  SharedBytes data_;
  plat::formats::PngLayout layout_;  // points into data_
  uint64_t frameBytes_ = 0;
  bool readable_ = false;
  std::vector<uint8_t> saved_;   // the rectangle under a frame that puts it back afterwards
  std::vector<uint8_t> stream_;  // the frame being decoded, as a still PNG
  std::vector<uint8_t> frame_;   // its pixels when the source gives another format
};

class WicAnimProducer final : public CanvasSnapshotProducer {
 public:
  bool Init(std::unique_ptr<WicAnimReader> reader) {
    reader_ = std::move(reader);
    canvasWidth = reader_->CanvasW();
    canvasHeight = reader_->CanvasH();
    for (size_t i = 0; i < reader_->Count(); ++i) delays.push_back(reader_->MetaAt(i).delayMs);
    return AllocateCanvas(size_t(canvasWidth) * canvasHeight * 4);
  }

 private:
  // Frame k differs from frame k - 1 only inside its own rectangle and, when frame k - 1 was
  // cleared after showing, inside that one's.
  Box FrameBox(size_t k) const override {
    const WicFrameMeta& m = reader_->MetaAt(k);
    return Clip(m.x, m.y, m.width, m.height);
  }
  bool DisposedAfterShowing(size_t k) const override { return reader_->MetaAt(k).disposal == 2; }

  bool Produce(uint8_t* out, size_t held) override {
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

  std::unique_ptr<WicAnimReader> reader_;
  std::vector<uint8_t> frame_;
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
