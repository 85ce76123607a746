// Streamed animations: a sequential frame producer played by one worker thread that keeps a
// small ring of decoded frames ahead of the viewer's target and takes producer snapshots now
// and then, so that a backward jump rarely decodes from the start.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/Pellcore.h"
#include "core/anim/Animation.h"

namespace pellcore {

// A streaming animation, driven from any thread of the engine and its host.
class AnimStream {
 public:
  virtual ~AnimStream() = default;
  virtual uint32_t CanvasWidth() const = 0;
  virtual uint32_t CanvasHeight() const = 0;
  virtual size_t FrameCount() const = 0;
  // 100 for a frame beyond the delays.
  virtual uint32_t DelayAt(size_t frame) const = 0;
  // The frame wanted next, taken modulo the frame count.
  virtual void SetTarget(size_t frame) = 0;
  // Never blocks: true with the frame's shared pixels when it is in the ring. The pixels are
  // shared with the ring and every other receiver: read them, never write them.
  virtual bool TryGetFrame(size_t frame, ImageData& out) = 0;
  virtual bool Failed() const = 0;
  virtual void Cancel() = 0;
};

// Null when the producer is null, has fewer than two delays, a 0 x 0 canvas or one frame
// larger than the budget, or no worker can be started. A null producer or one with fewer than two delays stays with the caller.
std::shared_ptr<AnimStream> CreateAnimStream(std::unique_ptr<IAnimProducer>&& producer, uint64_t budget);

// Whether one frame of frameBytes can be streamed within the budget; the paths ask before
// they build a producer, which may hold a canvas of its own.
inline bool FrameFitsStream(uint64_t frameBytes, uint64_t budget) { return frameBytes > 0 && frameBytes <= budget; }

// Puts a stream over the producer into the set with the given canvas. False when no stream
// could be made or the token is stale (the stream then stays in the set for the caller to
// cancel).
bool EnterStreamMode(AnimSet& set, std::unique_ptr<IAnimProducer> producer, uint64_t budget,
                     uint32_t canvasWidth, uint32_t canvasHeight, const CancelToken* token);

// Ring and snapshot sizes of a stream, as creation computes them.
struct AnimStreamPlan {
  size_t ringSize = 0;
  size_t keyframeMax = 0;
  size_t keyframeInterval = 0;
};
AnimStreamPlan PlanAnimStream(uint64_t frameBytes, size_t frameCount, bool supportsSnapshot, uint64_t budget);

}  // namespace pellcore
