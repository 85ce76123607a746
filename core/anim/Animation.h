// Decoded animations as the viewer engine receives them: the frame records, the two pixel
// routines that lay a frame rectangle onto a canvas and clear it again, and the memory
// budget that decides between resident frames and a stream.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/AnimProducer.h"
#include "core/Pellcore.h"

namespace pellcore {

class AnimStream;

// The canvas after frame frameIndex was laid on and before its disposal.
struct AnimKeyframe {
  uint32_t frameIndex = 0;
  ImageData canvas;
  ~AnimKeyframe() = default;
};

// Shapes: whole-canvas frames; rectangles with keyframes; or only a stream.
// To show frame k of the rectangle shape: start from the last keyframe i <= k (apply frame
// i's disposal to a copy of it) or from an all-zero canvas, then for each later frame
// composite its image at (x, y) with its blend and, when its disposal is 2 and it is not k,
// clear its rectangle.
struct AnimSet {
  std::vector<AnimFrame> frames;
  std::vector<AnimKeyframe> keyframes;
  uint32_t canvasWidth = 0;
  uint32_t canvasHeight = 0;
  std::shared_ptr<AnimStream> stream;

  AnimSet() = default;
  AnimSet(const AnimSet&) = default;
  AnimSet& operator=(const AnimSet&) = default;
  AnimSet(AnimSet&&) noexcept = default;
  AnimSet& operator=(AnimSet&&) noexcept = default;
  // The stream goes first: its worker may still be decoding.
  ~AnimSet();

  // Back to the empty state of a failed decode, storage released.
  void Clear();
};

// Lays width x height source pixels (rows of width * 4 bytes) onto the canvas at (x, y),
// clipped at the right and bottom edges. Null pointers and a position outside the canvas
// draw nothing; an unknown blend value changes nothing.
void AnimCompositeRect(uint8_t* canvas, uint32_t canvasWidth, uint32_t canvasHeight, const uint8_t* src,
                       uint32_t x, uint32_t y, uint32_t width, uint32_t height, AnimBlend blend);
// Sets the clipped rectangle to transparent black.
void AnimClearRect(uint8_t* canvas, uint32_t canvasWidth, uint32_t canvasHeight, uint32_t x, uint32_t y,
                   uint32_t width, uint32_t height);

// Bytes an animation may keep: "PELLORA_ANIM_BUDGET_MB" (read at every call) when it is an
// unsigned decimal of 1 to 15 characters, not 0, capped at 16384; else from available
// memory: unknown 512 MiB, under 2 GiB 256 MiB, otherwise an eighth of it, at most 2 GiB.
uint64_t AnimBudgetBytes();

}  // namespace pellcore
