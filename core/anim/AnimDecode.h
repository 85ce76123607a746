// The animation entry: turns the bytes of an animated GIF, APNG, WebP, AVIF sequence or
// Ugoira into an animation set, resident or streamed within the memory budget.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/Pellcore.h"
#include "core/anim/Animation.h"
#include "core/decoders/WicAnimReader.h"

namespace plat {
class Image;
}

namespace pellcore {

// set is emptied first and filled on success; a null token is never stale.
bool DecodeAnimation(SharedBytes data, size_t size, AnimSet& set, const CancelToken* token);

// Whole-canvas frames of an APNG through the own chunk walker and compositor; the caller
// sets the canvas size.
bool DecodeApngFrames(const uint8_t* data, size_t size, std::vector<AnimFrame>& out, const CancelToken* token);

// The platform animation reader, for the host.
std::unique_ptr<WicAnimReader> OpenWicAnimReader(SharedBytes data, size_t size, bool isGif,
                                                 const CancelToken* token);

namespace anim {

// Container code of the first bytes: 0 GIF, 1 PNG, 2 WebP, 3 AVIF, 4 ZIP, 5 other (also for
// 11 bytes or fewer).
int SniffContainer(const uint8_t* data, size_t size);

// Keyframe flags of the platform reader path for frame rectangles of these byte sizes over a
// canvas of canvasBytes, and the projected resident bytes (rectangles, the working canvas and
// one canvas per keyframe).
std::vector<uint8_t> PlanKeyframes(const std::vector<uint64_t>& rectBytes, uint64_t canvasBytes,
                                   uint64_t& projected);

// The platform reader path: resident rectangles with keyframes, or a stream.
bool DecodeGifEntry(SharedBytes data, size_t size, bool isGif, uint64_t budget, AnimSet& set,
                    const CancelToken* token, const char*& mode);

// The WebP and AVIF paths.
bool DecodeWebpAnimation(SharedBytes data, size_t size, uint64_t budget, AnimSet& set, const CancelToken* token,
                         const char*& mode);
bool DecodeAvifAnimation(SharedBytes data, size_t size, uint64_t budget, AnimSet& set, const CancelToken* token,
                         const char*& mode);

// Copies a platform frame image onto a zeroed BGRA8 premultiplied canvas, top-left: straight
// when it is already that layout, else drawn in sRGB.
bool CopyFrameImage(const plat::Image& image, uint8_t* canvas, uint32_t width, uint32_t height);

}  // namespace anim

}  // namespace pellcore
