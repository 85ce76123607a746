/*
 * Builds animation frames on one kept canvas, since a frame may show what earlier ones left.
 * Render and CopyRegion check the limits, then Advance draws from the first undrawn frame up to
 * the one asked for, undoing each predecessor as its disposal says. Render hands out a copy and
 * remembers it; CopyRegion reads that copy or the canvas itself. The canvas is matched by size
 * alone, so calls on one compositor must keep passing the same frames.
 */
#include "platform/imageio/FrameCompositor.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/graphics/PixelConvert.h"
#include "platform/imageio/ImageLimits.h"

namespace plat::imageio {
namespace {

struct Clip {
  uint32_t x0, y0, x1, y1;
};
// The result is half-open, and the 64-bit sums cannot wrap. On a canvas 100 wide, x 90 with width
// 20 gives 90 to 100, while x 120 gives the empty span 100 to 100.
Clip ClipOf(const FrameRect& f, uint32_t W, uint32_t H) {
  const uint32_t x0 = std::min(f.x, W), y0 = std::min(f.y, H);
  const uint32_t x1 = uint32_t(std::min<uint64_t>(uint64_t(f.x) + f.width, W));
  const uint32_t y1 = uint32_t(std::min<uint64_t>(uint64_t(f.y) + f.height, H));
  return {x0, y0, x1, y1};
}

}  // namespace

FrameCompositor::DrawFn FrameCompositor::DrawDecoded(const std::vector<FrameRect>& frames, DecodeFn decode) {
  // The frame list is held by reference and must outlive the returned function; decode is moved
  // in.
  return [&frames, decode = std::move(decode)](size_t k, Bitmap& canvas) {
    const FrameRect& f = frames[k];
    const Clip c = ClipOf(f, canvas.width, canvas.height);
    Bitmap px;
    // Another size would put the row offsets below outside px. A frame that fails to decode leaves
    // the canvas as it was, and Advance still counts it as drawn.
    if (!decode(k, px) || px.width != f.width || px.height != f.height) return;
    for (uint32_t y = c.y0; y < c.y1; ++y) {
      uint8_t* d = canvas.row(y) + size_t(c.x0) * 4;
      const uint8_t* s = px.row(y - f.y) + size_t(c.x0 - f.x) * 4;
      const uint32_t n = c.x1 - c.x0;
      if (!f.blendOver) {
        std::memcpy(d, s, size_t(n) * 4);
        continue;
      }
      for (uint32_t x = 0; x < n; ++x, d += 4, s += 4) {
        // Source-over on premultiplied bytes: colour 100 at alpha 128 over 200 gives 100 + (200 *
        // 127 + 127) / 255 = 200. Alpha 0 leaves the canvas alone.
        const unsigned k2 = 255u - s[3];
        if (k2 == 0) std::memcpy(d, s, 4);
        else if (k2 != 255)
          for (int ch = 0; ch < 4; ++ch) d[ch] = uint8_t(s[ch] + (d[ch] * k2 + 127) / 255);
      }
    }
  };
}

bool FrameCompositor::Advance(size_t index, uint32_t W, uint32_t H, const std::vector<FrameRect>& frames,
                              const DrawFn& draw) {
  // next_ is the first frame not yet drawn. Drawing cannot run backwards, so once it lies beyond
  // index everything starts again from frame 0 on a zeroed canvas.
  if (!canvas_.pixels || canvas_.width != W || canvas_.height != H || next_ > index) {
    next_ = 0;
    if (!canvas_.Allocate(W, H)) return false;
  }
  for (size_t k = next_; k <= index; ++k) {
    if (k > 0) {
      const FrameRect& p = frames[k - 1];
      const Clip c = ClipOf(p, W, H);
      Disposal d = p.disposal;
      // Frame 0 never saves what was under it, so with kPrevious its area is cleared instead; the
      // size test catches this.
      if (d == Disposal::kPrevious && saved_.size() != size_t(c.x1 - c.x0) * 4 * (c.y1 - c.y0))
        d = Disposal::kBackground;
      // A frame outside the canvas left nothing to clear or to put back.
      for (uint32_t y = c.y0; y < c.y1 && c.x0 < c.x1; ++y) {
        uint8_t* row = canvas_.row(y) + size_t(c.x0) * 4;
        const size_t bytes = size_t(c.x1 - c.x0) * 4;
        if (d == Disposal::kBackground) std::memset(row, 0, bytes);
        else if (d == Disposal::kPrevious) std::memcpy(row, saved_.data() + size_t(y - c.y0) * bytes, bytes);
      }
    }
    const FrameRect& f = frames[k];
    const Clip c = ClipOf(f, W, H);
    // Emptied for each frame, so pixels saved for an earlier one cannot pass the size test above.
    saved_.clear();
    if (f.disposal == Disposal::kPrevious && k > 0 && c.x0 < c.x1 && c.y0 < c.y1) {
      try {
        saved_.resize(size_t(c.x1 - c.x0) * 4 * (c.y1 - c.y0));
      } catch (const std::bad_alloc&) {
        // The previous frame's disposal has already been applied, so this canvas matches no
        // finished frame; dropping it makes the next call start over.
        next_ = 0;
        canvas_ = Bitmap();
        return false;
      }
      const size_t bytes = size_t(c.x1 - c.x0) * 4;
      for (uint32_t y = c.y0; y < c.y1; ++y)
        std::memcpy(saved_.data() + size_t(y - c.y0) * bytes, canvas_.row(y) + size_t(c.x0) * 4, bytes);
    }
    // A frame lying wholly outside the canvas draws nothing: its offsets into the frame
    // (c.x0 - f.x) would not exist.
    if (c.x0 < c.x1 && c.y0 < c.y1) draw(k, canvas_);
    next_ = k + 1;
  }
  return true;
}

ImageRef FrameCompositor::Render(size_t index, uint32_t W, uint32_t H, const std::vector<FrameRect>& frames,
                                 const DrawFn& draw) {
  if (index >= frames.size()) return nullptr;
  // The canvas, the copy handed out (kept for a repeated request) and the new copy all count
  // against the budget.
  if (!WithinBufferRule(W, H) || !BytesWithinBudget(uint64_t(W) * H * 4 * 3)) return nullptr;
  if (last_ && lastIndex_ == index) return last_;
  if (!Advance(index, W, H, frames, draw)) return nullptr;
  // Later frames will draw on the canvas while callers still hold the image, so they get pixels of
  // their own.
  Bitmap copy;
  if (!copy.Allocate(W, H)) return nullptr;
  std::memcpy(copy.pixels.get(), canvas_.pixels.get(), canvas_.stride() * H);
  last_ = copy.ToImage();
  lastIndex_ = index;
  return last_;
}

bool FrameCompositor::CopyRegion(size_t index, uint32_t W, uint32_t H, const std::vector<FrameRect>& frames,
                                 const DrawFn& draw, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                                 uint8_t* dst, size_t stride) {
  // Subtracting from W and H, after x and y are known to be inside, avoids the wrap that x + w
  // could have.
  if (index >= frames.size() || !dst || x >= W || y >= H || w > W - x || h > H - y || stride < size_t(w) * 4)
    return false;
  // The kept canvas and the frame being decoded (at most a canvas) count against the budget.
  if (!WithinBufferRule(W, H) || !BytesWithinBudget(uint64_t(W) * H * 4 * 2)) return false;
  if (last_ && lastIndex_ == index) {
    for (uint32_t r = 0; r < h; ++r)
      std::memcpy(dst + size_t(r) * stride, last_->row(y + r) + size_t(x) * 4, size_t(w) * 4);
    return true;
  }
  // Our hold on the old copy is released before drawing, in keeping with a budget of two canvases
  // rather than three.
  last_.reset();
  if (!Advance(index, W, H, frames, draw)) return false;
  for (uint32_t r = 0; r < h; ++r)
    std::memcpy(dst + size_t(r) * stride, canvas_.row(y + r) + size_t(x) * 4, size_t(w) * 4);
  return true;
}

FrameDelayProperties FrameDelays(double seconds) {
  FrameDelayProperties f;
  f.unclampedDelayTime = seconds;
  // A delay of 0.01 s becomes 0.1 s while 0.02 s stays; the stored value remains in
  // unclampedDelayTime.
  f.delayTime = seconds < 0.011 ? 0.1 : seconds;
  return f;
}

ImageRef ScaleCanvas(const ImageRef& canvas, uint32_t outW, uint32_t outH) {
  if (!canvas) return nullptr;
  const uint32_t w = uint32_t(canvas->width()), h = uint32_t(canvas->height());
  // At equal size the same image is shared, not copied.
  if (outW == w && outH == h) return canvas;
  Bitmap out;
  if (!out.Allocate(outW, outH) || !ScaleBgra8(canvas->data(), canvas->bytesPerRow(), w, h, out.pixels.get(),
                                               out.stride(), outW, outH, InterpolationQuality::kHigh))
    return nullptr;
  return out.ToImage();
}

}  // namespace plat::imageio
