/*
 * Decides whether outdated image work may stop, and whether a decoded image is large enough for a
 * box. Stale asks the request's pin last, and that question can itself engage the pin, after which
 * a newer epoch no longer cancels the request; StaleNoEngage only looks.
 */
#include "core/Pellcore.h"

#include <cmath>
#include <limits>

#include "core/PerfLog.h"
#include "core/PlatformUtil.h"

namespace pellcore {
namespace {

// The log prints whole milliseconds; a NaN or out-of-range elapsed still engages, and its
// conversion to int would be undefined, so it is pinned to a finite value first.
int ElapsedForLog(double elapsed) {
  if (std::isnan(elapsed)) return 0;
  constexpr double kMax = static_cast<double>(std::numeric_limits<int>::max());
  constexpr double kMin = static_cast<double>(std::numeric_limits<int>::min());
  if (elapsed >= kMax) return std::numeric_limits<int>::max();
  if (elapsed <= kMin) return std::numeric_limits<int>::min();
  return static_cast<int>(elapsed);
}

}  // namespace

bool PinState::Engage() const {
  if (engaged) return true;
  if (!lastShownMs) return false;
  double elapsed = QpcNowMs() - lastShownMs->load(std::memory_order_relaxed);
  // With minShowMs at 200, a frame shown 150 ms ago leaves the pin off, while one shown exactly
  // 200 ms ago engages it.
  if (minShowMs > elapsed) return false;  // false for NaN, so a NaN elapsed engages
  engaged = true;
  perf::Log("nav", "pinned idx=%d elapsed=%dms (seq=%u) — 최소 표시 주기 보장: 완주", index,
            ElapsedForLog(elapsed), seq);
  return true;
}

bool CancelToken::Stale() const {
  if (generationNow && generationNow->load(std::memory_order_acquire) != generationAtRequest)
    return true;
  if (!epochNow || epochNow->load(std::memory_order_acquire) == epochAtRequest) return false;
  if (!pin) return true;
  return !pin->Engage();
}

bool CancelToken::StaleNoEngage() const {
  if (generationNow && generationNow->load(std::memory_order_acquire) != generationAtRequest)
    return true;
  if (!epochNow || epochNow->load(std::memory_order_acquire) == epochAtRequest) return false;
  if (!pin) return true;
  return !pin->engaged;
}

bool ImageData::CoversFitBox(uint32_t maxW, uint32_t maxH) const {
  if (originalWidth == 0) return true;
  // Nine tenths of the source width counts as full size: 1800 of 2000 passes whatever the box.
  if (static_cast<uint64_t>(width) * 10 >= static_cast<uint64_t>(originalWidth) * 9) return true;
  if (maxW == 0 || maxH == 0) return false;
  bool swapped = orientation >= 5 && orientation <= 8;
  uint64_t boxW = swapped ? maxH : maxW;
  uint64_t boxH = swapped ? maxW : maxH;
  uint64_t origH = originalHeight ? originalHeight : height;
  // Cross-multiplying finds the limiting side without a division: 4000x3000 in a 1000x1000 box is
  // limited by width, so a width of 999 passes, the extra 1 absorbing rounding.
  if (static_cast<uint64_t>(originalWidth) * boxH < origH * boxW)
    return static_cast<uint64_t>(height) + 1 >= boxH;
  return static_cast<uint64_t>(width) + 1 >= boxW;
}

}  // namespace pellcore
