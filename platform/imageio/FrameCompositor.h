// Builds the canvas of frame i of a GIF or APNG: earlier frames are replayed with their
// disposal and blending. The state after the last frame asked for is kept, so frames asked
// for in order cost one frame each.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/formats/FrameRect.h"
#include "platform/imageio/CodecInternal.h"

namespace plat::imageio {

using formats::Disposal;
using formats::FrameRect;

class FrameCompositor {
 public:
  // decode(k, bitmap): premultiplied BGRA8 pixels of frame k at its rectangle's size.
  using DecodeFn = std::function<bool(size_t, Bitmap&)>;
  // draw(k, canvas): lays frame k on the canvas itself, clipped to it, with the frame's
  // blending. A codec that can write its pixels there needs no bitmap per frame.
  using DrawFn = std::function<void(size_t, Bitmap&)>;
  // A draw that decodes frame k into a bitmap of its own and lays that on the canvas.
  static DrawFn DrawDecoded(const std::vector<FrameRect>& frames, DecodeFn decode);

  // The canvas after frame index is drawn (a copy), or null when a buffer breaks the limits.
  ImageRef Render(size_t index, uint32_t canvasW, uint32_t canvasH, const std::vector<FrameRect>& frames,
                  const DrawFn& draw);
  // The rectangle (x, y, w, h) of the canvas after frame index is drawn, into dst (rows of
  // stride bytes); no whole-canvas copy is made. False when the rectangle leaves the canvas
  // or a buffer breaks the limits.
  bool CopyRegion(size_t index, uint32_t canvasW, uint32_t canvasH, const std::vector<FrameRect>& frames,
                  const DrawFn& draw, uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint8_t* dst,
                  size_t stride);

 private:
  // Draws frames up to index on the kept canvas (starting over when index lies behind it).
  bool Advance(size_t index, uint32_t canvasW, uint32_t canvasH, const std::vector<FrameRect>& frames,
               const DrawFn& draw);

  Bitmap canvas_;
  std::vector<uint8_t> saved_;  // the rectangle under a frame that restores it afterwards
  size_t next_ = 0;             // frames drawn so far
  ImageRef last_;               // the canvas last handed out
  size_t lastIndex_ = 0;
};

// The delays of a frame shown for `seconds`, with the clamped one a browser would show.
FrameDelayProperties FrameDelays(double seconds);

// What each frame of a canvas of integer samples says of itself.
inline ImageProperties FrameProperties(uint32_t width, uint32_t height, int depth, bool alpha,
                                       const char* colorModel) {
  return {.pixelWidth = width, .pixelHeight = height, .depth = depth, .hasAlpha = alpha, .isFloat = false,
          .colorModel = colorModel};
}

// The animation dictionary of a canvas and its frames (each with its delay in seconds); the
// loop count is the codec's to set.
template <class Frames>
AnimationProperties CanvasAnimation(uint32_t width, uint32_t height, const Frames& frames) {
  AnimationProperties a;
  a.canvasPixelWidth = width;
  a.canvasPixelHeight = height;
  std::vector<FrameDelayProperties> info;
  for (const auto& f : frames) info.push_back(FrameDelays(f.delay));
  a.frameInfo = std::move(info);
  return a;
}

// A rendered canvas at outW x outH (the canvas itself at its own size); null when the
// output breaks the limits.
ImageRef ScaleCanvas(const ImageRef& canvas, uint32_t outW, uint32_t outH);

}  // namespace plat::imageio
