// AVIF sequences: the pre-scan, resident frames and producer live in the AVIF module; here
// is only the choice between them.
#include "core/PlatformUtil.h"
#include "core/anim/AnimDecode.h"
#include "core/anim/AnimStream.h"
#include "core/decoders/DecoderRoster.h"

namespace pellcore::anim {

bool DecodeAvifAnimation(SharedBytes data, size_t size, uint64_t budget, AnimSet& set, const CancelToken* token,
                         const char*& mode) {
  uint32_t count = 0, w = 0, h = 0;
  if (!data || !AvifSequencePrescan(data.get(), size, count, w, h)) return false;
  const uint64_t S = SafeCalcImageBuffer(w, h);
  if (S == 0) return false;
  // The decision takes the coded size; the frames have the size after a clean-aperture crop.
  if (S * count > budget) {
    mode = "stream";
    if (!FrameFitsStream(S, budget)) return false;
    std::unique_ptr<IAnimProducer> producer = CreateAvifAnimProducer(data, size);
    if (!producer) return false;
    const uint32_t cw = producer->canvasWidth, ch = producer->canvasHeight;
    return EnterStreamMode(set, std::move(producer), budget, cw, ch, token);
  }
  mode = "resident";
  uint32_t cw = 0, ch = 0;
  if (!DecodeAvifSequenceFrames(data.get(), size, set.frames, cw, ch, token)) return false;
  set.canvasWidth = cw;
  set.canvasHeight = ch;
  return true;
}

}  // namespace pellcore::anim
