/*
 * Works on four-byte pixels whose last byte is alpha, and decides how much memory an animation may
 * take. Compositing and clearing clip a rectangle the same way and go through it row by row, with
 * byte positions computed in 64-bit-capable arithmetic. They share no state, so a caller replays
 * an animation by calling them in frame order on one canvas. The budget comes from the environment
 * variable first and from free physical memory only when that gives nothing.
 */
#include "core/anim/Animation.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/PlatformUtil.h"

namespace pellcore {

AnimSet::~AnimSet() {
  stream.reset();
  keyframes.clear();
  frames.clear();
}

void AnimSet::Clear() {
  // Swapping with a temporary frees the capacity as well, which clear() would keep.
  std::vector<AnimFrame>().swap(frames);
  std::vector<AnimKeyframe>().swap(keyframes);
  canvasWidth = 0;
  canvasHeight = 0;
  stream.reset();
}

namespace {

// Offsets in size_t: a canvas may be up to 65536 pixels a side, beyond 32-bit products.
inline size_t PixelOffset(uint32_t x, uint32_t y, uint32_t width) {
  return (size_t(y) * width + x) * 4;
}

}  // namespace

void AnimCompositeRect(uint8_t* canvas, uint32_t canvasWidth, uint32_t canvasHeight, const uint8_t* src,
                       uint32_t x, uint32_t y, uint32_t width, uint32_t height, AnimBlend blend) {
  if (!canvas || !src || x >= canvasWidth || y >= canvasHeight) return;
  // The position test above ensures x < canvasWidth, so the subtraction cannot wrap.
  const uint32_t cw = std::min(width, canvasWidth - x);
  const uint32_t ch = std::min(height, canvasHeight - y);
  if (cw == 0 || ch == 0) return;
  // The stride uses the unclipped width: source rows keep their full length even when only cw
  // pixels of each are drawn.
  const size_t srcStride = size_t(width) * 4;
  for (uint32_t r = 0; r < ch; ++r) {
    const uint8_t* s = src + size_t(r) * srcStride;
    uint8_t* d = canvas + PixelOffset(x, y + r, canvasWidth);
    switch (blend) {
      case AnimBlend::Copy:
        std::memcpy(d, s, size_t(cw) * 4);
        break;
      case AnimBlend::Over:
        for (uint32_t i = 0; i < cw; ++i, s += 4, d += 4) {
          const uint32_t a = s[3];
          if (a == 0) continue;
          if (a == 255) {
            std::memcpy(d, s, 4);
            continue;
          }
          // The source is premultiplied, so its colour is added unscaled and only the canvas is
          // weighted, rounded to nearest. With a = 128, source 100 and canvas 200: (200 * 127 +
          // 127) / 255 = 100, giving 200. A colour above its alpha could pass 255 and wrap in the
          // uint8_t cast.
          const uint32_t inv = 255 - a;
          for (int c = 0; c < 3; ++c) d[c] = uint8_t(s[c] + (d[c] * inv + 127) / 255);
          d[3] = uint8_t(a + (d[3] * inv + 127) / 255);
        }
        break;
      case AnimBlend::CopyNonZeroAlpha:
        // Replaces whole pixels without blending, so a half-transparent source pixel makes the
        // canvas half transparent too.
        for (uint32_t i = 0; i < cw; ++i, s += 4, d += 4)
          if (s[3] != 0) std::memcpy(d, s, 4);
        break;
      default:
        return;
    }
  }
}

void AnimClearRect(uint8_t* canvas, uint32_t canvasWidth, uint32_t canvasHeight, uint32_t x, uint32_t y,
                   uint32_t width, uint32_t height) {
  if (!canvas || x >= canvasWidth || y >= canvasHeight) return;
  const uint32_t cw = std::min(width, canvasWidth - x);
  const uint32_t ch = std::min(height, canvasHeight - y);
  if (cw == 0 || ch == 0) return;
  for (uint32_t r = 0; r < ch; ++r) std::memset(canvas + PixelOffset(x, y + r, canvasWidth), 0, size_t(cw) * 4);
}

namespace {

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kGiB = 1ull << 30;

// The variable's MiB value, or 0 when it is absent or unusable. Leading white space is
// accepted; a sign is not, so "-5" cannot wrap round to the cap.
uint64_t BudgetFromEnvironment() {
  const char* v = std::getenv("PELLORA_ANIM_BUDGET_MB");
  if (!v) return 0;
  const std::string_view text(v);
  if (text.empty() || text.size() > 15) return 0;
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  // Reading stops at the first non-digit: "64x" gives 64, while "x64" gives 0 and so counts as
  // unset.
  uint64_t value = 0;
  // At most 15 digits: no overflow in 64 bits.
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) value = value * 10 + uint64_t(text[i] - '0');
  return std::min<uint64_t>(value, 16384);
}

}  // namespace

uint64_t AnimBudgetBytes() {
  if (const uint64_t mb = BudgetFromEnvironment()) return mb * kMiB;
  uint64_t available = 0;
  if (!AvailablePhysicalMemory(available)) return 512 * kMiB;
  if (available < 2 * kGiB) return 256 * kMiB;
  // With 6 GiB available this gives 768 MiB; from 16 GiB up the cap holds. At exactly 2 GiB it
  // yields 256 MiB, so there is no jump from the tier below.
  return std::min(available / 8, 2 * kGiB);
}

}  // namespace pellcore
