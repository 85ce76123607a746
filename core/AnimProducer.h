// The frame record and the frame producer, below the decoders, so that a decoder module
// hands the engine animations without reaching into the animation floor (core/anim).
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/Pellcore.h"

namespace pellcore {

enum class AnimBlend : uint8_t {
  Copy = 0,              // the source replaces the destination
  Over = 1,              // premultiplied source-over
  CopyNonZeroAlpha = 2,  // source pixels with alpha 0 leave the destination
};

// One resident frame. In the rectangle shape (GIF, platform-read APNG) the image holds the
// frame's own rectangle at (x, y); otherwise it is a whole canvas at (0, 0).
struct AnimFrame {
  ImageData image;
  uint32_t delayMs = 100;
  int32_t x = 0;
  int32_t y = 0;
  uint8_t blend = 0;     // an AnimBlend value
  uint8_t disposal = 0;  // 2: after showing, the rectangle is cleared to transparent black
};

// A source that can only deliver whole-canvas frames one after another. Only the stream's
// worker calls it.
class IAnimProducer {
 public:
  uint32_t canvasWidth = 0;
  uint32_t canvasHeight = 0;
  std::vector<int32_t> delays;  // milliseconds, one per frame

  virtual ~IAnimProducer() = default;
  // Writes frame Pos() (canvasWidth * canvasHeight * 4 bytes, BGRA premultiplied) and
  // advances Pos().
  virtual bool ProduceNext(uint8_t* canvas) = 0;
  virtual size_t Pos() const = 0;
  // Back to frame 0 with a fresh state.
  virtual bool Restart() = 0;
  // Positions at frame directly, for producers whose frames decode independently.
  virtual bool JumpTo(size_t) { return false; }
  virtual bool SupportsSnapshot() const { return false; }
  // What resuming at Pos() needs, at most canvasWidth * canvasHeight * 4 bytes.
  virtual bool SnapshotState(uint8_t*) const { return false; }
  virtual bool RestoreState(size_t, const uint8_t*) { return false; }
  // As ProduceNext, over a canvas that holds frame `held` (below Pos()) as this producer wrote
  // it since it was last positioned other than by producing: one that knows what the frames
  // in between changed may write only that. The default writes the whole canvas.
  virtual bool ProduceNextOver(uint8_t* canvas, size_t /*held*/) { return ProduceNext(canvas); }
};

}  // namespace pellcore
