/*
 * Decides whether a pixel buffer may be allocated: WithinBudget applies the engine's size rule
 * first, then the decode budget in bytes, where a budget of 0 means no limit.
 */
#include "platform/imageio/ImageLimits.h"

#include "core/PlatformUtil.h"

namespace plat::imageio {

bool WithinBufferRule(uint64_t w, uint64_t h) {
  return w <= UINT32_MAX && h <= UINT32_MAX && pellcore::SafeCalcImageBuffer(uint32_t(w), uint32_t(h)) != 0;
}

bool WithinBudget(uint64_t w, uint64_t h, uint32_t bytesPerPixel) {
  if (!WithinBufferRule(w, h)) return false;
  return BytesWithinBudget(w * h * bytesPerPixel);
}

bool BytesWithinBudget(uint64_t bytes) {
  const uint64_t budget = pellcore::ImageDecodeBudgetBytes();
  return budget == 0 || bytes <= budget;
}

}  // namespace plat::imageio
