// Compositing a frame rectangle onto a canvas, clearing it, the canvas rule of rectangle
// frames with keyframes, and the animation memory budget.
#include "core/anim/Animation.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "platform/time/SystemFacts.h"
#include "tests/support/TestSupport.h"

namespace {

using pellcore::AnimBlend;
using Px = std::array<uint8_t, 4>;

// Draws one src pixel onto a one-pixel canvas holding dst. Bytes 0 to 2 are colour already
// multiplied by alpha, byte 3 is alpha. The blend is a raw byte so that a value without a meaning
// can be tried too.
struct BlendCase {
  const char* name;
  Px dst;
  Px src;
  uint8_t blend;
  Px expected;
};

class BlendTest : public ::testing::TestWithParam<BlendCase> {};

TEST_P(BlendTest, OnePixel) {
  const BlendCase& c = GetParam();
  Px canvas = c.dst;
  pellcore::AnimCompositeRect(canvas.data(), 1, 1, c.src.data(), 0, 0, 1, 1, AnimBlend(c.blend));
  EXPECT_EQ(canvas, c.expected);
}

// Blend 1 adds the source to what its alpha lets through: 64 + 255 * (255 - 128) / 255 = 191, and
// alpha 128 + 127 = 255. With source alpha 0 the canvas must stay untouched, since plain adding
// would turn {1, 2, 3} into {10, 11, 12}. Blend 2 replaces the pixel outright once alpha is
// nonzero, without mixing, and value 3 draws nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, BlendTest,
    ::testing::Values(BlendCase{"over_half_on_white", {255, 255, 255, 255}, {64, 64, 64, 128}, 1, {191, 191, 191, 255}},
                      BlendCase{"over_transparent_source", {1, 2, 3, 4}, {9, 9, 9, 0}, 1, {1, 2, 3, 4}},
                      BlendCase{"over_opaque_source", {1, 2, 3, 4}, {9, 8, 7, 255}, 1, {9, 8, 7, 255}},
                      BlendCase{"over_on_transparent", {0, 0, 0, 0}, {10, 20, 30, 40}, 1, {10, 20, 30, 40}},
                      BlendCase{"copy_replaces_even_transparent", {1, 2, 3, 4}, {0, 0, 0, 0}, 0, {0, 0, 0, 0}},
                      BlendCase{"nonzero_alpha_1_replaces", {1, 2, 3, 4}, {10, 20, 30, 1}, 2, {10, 20, 30, 1}},
                      BlendCase{"nonzero_alpha_0_keeps", {1, 2, 3, 4}, {10, 20, 30, 0}, 2, {1, 2, 3, 4}},
                      BlendCase{"unknown_value_3", {1, 2, 3, 4}, {10, 20, 30, 255}, 3, {1, 2, 3, 4}}),
    [](const auto& info) { return std::string(info.param.name); });

// A source whose pixel (i, j) is {i, j, 7, 255}, rows of width * 4 bytes.
std::vector<uint8_t> Numbered(uint32_t w, uint32_t h) {
  std::vector<uint8_t> s(size_t(w) * h * 4);
  for (uint32_t j = 0; j < h; ++j)
    for (uint32_t i = 0; i < w; ++i) {
      uint8_t* p = &s[(size_t(j) * w + i) * 4];
      p[0] = uint8_t(i), p[1] = uint8_t(j), p[2] = 7, p[3] = 255;
    }
  return s;
}

// Reads the pixel at (x, y) of a canvas cw pixels wide with no row padding; the caller keeps x and
// y within the canvas.
Px At(const std::vector<uint8_t>& canvas, uint32_t cw, uint32_t x, uint32_t y) {
  const uint8_t* p = &canvas[(size_t(y) * cw + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

struct ClipCase {
  const char* name;
  uint32_t x, y, w, h;
};

class ClipTest : public ::testing::TestWithParam<ClipCase> {};

// Every blend that draws clips alike: each canvas pixel inside the clipped rectangle shows
// the source pixel at the same offset (the full source stride skipped past the clip), and
// nothing outside changes; clearing clears exactly that rectangle.
TEST_P(ClipTest, DrawsAndClearsOnlyTheClippedRectangle) {
  const ClipCase& c = GetParam();
  constexpr uint32_t cw = 6, ch = 5;
  const auto src = Numbered(c.w, c.h);
  // The source is opaque throughout, which is why copy, over and nonzero-alpha must all give the
  // same pixels here.
  for (uint8_t blend : {0, 1, 2}) {
    SCOPED_TRACE(int(blend));
    // 0xAA differs from both the source pixels and the zeros of a clear, so a stray write shows
    // up.
    std::vector<uint8_t> canvas(cw * ch * 4, 0xAA);
    pellcore::AnimCompositeRect(canvas.data(), cw, ch, src.data(), c.x, c.y, c.w, c.h, AnimBlend(blend));
    std::vector<uint8_t> cleared(cw * ch * 4, 0xAA);
    pellcore::AnimClearRect(cleared.data(), cw, ch, c.x, c.y, c.w, c.h);
    for (uint32_t y = 0; y < ch; ++y)
      for (uint32_t x = 0; x < cw; ++x) {
        // The far edges are summed in 64 bits because x + w can wrap: 4294967294 + 4 would become
        // 2 in 32 bits.
        const bool inside = x >= c.x && y >= c.y && uint64_t(x) < uint64_t(c.x) + c.w && uint64_t(y) < uint64_t(c.y) + c.h;
        const Px want = inside ? Px{uint8_t(x - c.x), uint8_t(y - c.y), 7, 255} : Px{0xAA, 0xAA, 0xAA, 0xAA};
        ASSERT_EQ(At(canvas, cw, x, y), want) << x << "," << y;
        const Px clearedWant = inside ? Px{0, 0, 0, 0} : Px{0xAA, 0xAA, 0xAA, 0xAA};
        ASSERT_EQ(At(cleared, cw, x, y), clearedWant) << x << "," << y;
      }
  }
}

// In past_right, columns 4 and 5 are drawn from a source 5 pixels wide, so each row copies 8 bytes
// but must advance 20. Rectangles starting at or beyond an edge, and the one of zero width, must
// leave the canvas as it was.
INSTANTIATE_TEST_SUITE_P(Table, ClipTest,
                         ::testing::Values(ClipCase{"inside", 1, 1, 3, 2}, ClipCase{"past_right", 4, 1, 5, 2},
                                           ClipCase{"past_bottom", 1, 3, 2, 4}, ClipCase{"past_both", 3, 2, 9, 9},
                                           ClipCase{"x_at_width", 6, 0, 2, 2}, ClipCase{"y_at_height", 0, 5, 2, 2},
                                           ClipCase{"negative_x_as_unsigned", uint32_t(-2), 0, 4, 2},
                                           ClipCase{"empty", 1, 1, 0, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Compositing, NullPointersChangeNothing) {
  std::vector<uint8_t> canvas(16, 0xAA);
  const auto src = Numbered(2, 2);
  pellcore::AnimCompositeRect(nullptr, 2, 2, src.data(), 0, 0, 2, 2, AnimBlend::Copy);
  pellcore::AnimCompositeRect(canvas.data(), 2, 2, nullptr, 0, 0, 2, 2, AnimBlend::Copy);
  pellcore::AnimClearRect(nullptr, 2, 2, 0, 0, 2, 2);
  EXPECT_EQ(canvas, std::vector<uint8_t>(16, 0xAA));
}

// The canvas rule: frame k rebuilt from the last keyframe at or before it equals the replay
// from frame 0, whatever the disposals and blends of the frames between.
TEST(CanvasRule, KeyframeRebuildEqualsReplay) {
  constexpr uint32_t cw = 7, ch = 6;
  struct Spec {
    int32_t x, y;
    uint32_t w, h;
    uint8_t blend, disposal, alpha;
  };
  // The rectangles include a full canvas, some running past the right and bottom edges, and one at
  // x = -1, which becomes 4294967295 when cast and so lies off the canvas. Blends 1 and 2 are
  // mixed with disposals 0 and 2.
  const Spec specs[] = {{0, 0, 7, 6, 2, 0, 255}, {1, 1, 3, 3, 2, 2, 200}, {4, 2, 5, 5, 1, 0, 128},
                        {2, 3, 2, 2, 2, 2, 255}, {0, 0, 4, 1, 1, 2, 60},  {5, 4, 3, 3, 2, 0, 0},
                        {-1, 0, 2, 2, 2, 2, 255}, {3, 0, 3, 6, 1, 0, 255}};
  std::vector<pellcore::AnimFrame> frames;
  uint8_t v = 10;
  for (const Spec& s : specs) {
    pellcore::AnimFrame f;
    f.x = s.x, f.y = s.y, f.blend = s.blend, f.disposal = s.disposal;
    f.image.pixels = pellcore::AllocateSharedBytes(size_t(s.w) * s.h * 4);
    f.image.width = s.w, f.image.height = s.h, f.image.stride = s.w * 4;
    for (size_t i = 0; i < size_t(s.w) * s.h; ++i) {
      uint8_t* p = f.image.pixels.get() + i * 4;
      // Every third pixel takes the alpha of the spec and the others are opaque, so one frame
      // exercises both kinds.
      const uint8_t a = (i % 3 == 0) ? s.alpha : 255;
      // Colours are scaled by alpha, as the over blend expects: in the second frame v is 47, and
      // alpha 200 gives 47 * 200 / 255 = 36.
      p[0] = uint8_t(v * a / 255), p[1] = uint8_t((v + i) % 256 * a / 255), p[2] = uint8_t(i * 9 % 256 * a / 255), p[3] = a;
    }
    v = uint8_t(v + 37);
    frames.push_back(std::move(f));
  }
  const auto draw = [&](std::vector<uint8_t>& c, size_t i) {
    const auto& f = frames[i];
    pellcore::AnimCompositeRect(c.data(), cw, ch, f.image.pixels.get(), uint32_t(f.x), uint32_t(f.y), f.image.width,
                                f.image.height, AnimBlend(f.blend));
  };
  // Only disposal 2 changes the canvas, clearing the frame's rectangle to zero before the next
  // frame is drawn.
  const auto dispose = [&](std::vector<uint8_t>& c, size_t i) {
    const auto& f = frames[i];
    if (f.disposal == 2)
      pellcore::AnimClearRect(c.data(), cw, ch, uint32_t(f.x), uint32_t(f.y), f.image.width, f.image.height);
  };
  // Replays, keeping the canvas of each frame before its disposal.
  std::vector<std::vector<uint8_t>> shown;
  std::vector<uint8_t> c(cw * ch * 4, 0);
  for (size_t i = 0; i < frames.size(); ++i) {
    draw(c, i);
    shown.push_back(c);
    dispose(c, i);
  }
  // Tries each frame as the keyframe for itself and for every later frame. For key 1 and k 3 the
  // steps are: dispose 1, draw 2, dispose 2, draw 3.
  for (size_t key = 0; key < frames.size(); ++key)
    for (size_t k = key; k < frames.size(); ++k) {
      std::vector<uint8_t> r = shown[key];  // the keyframe's canvas
      // The saved canvas predates the keyframe's own disposal, so that must be applied before
      // anything is drawn on top. When k is the key itself, the saved canvas is already the
      // answer.
      if (k > key) dispose(r, key);
      for (size_t i = key + 1; i <= k; ++i) {
        draw(r, i);
        // Frame k is not disposed, because shown[k] was also taken before its disposal.
        if (i < k) dispose(r, i);
      }
      EXPECT_EQ(r, shown[k]) << "keyframe " << key << " frame " << k;
    }
}

struct BudgetCase {
  const char* name;
  std::optional<std::string> env;
  std::optional<uint64_t> availableMiB;  // nullopt: memory unknown
  uint64_t expectedMiB;
};

class BudgetTest : public ::testing::TestWithParam<BudgetCase> {
 protected:
  // Drops the probe installed by the test, even when an expectation failed, so that later tests
  // don't see its memory figure.
  void TearDown() override { plat::SetMemoryProbeForTest({}); }
};

TEST_P(BudgetTest, Bytes) {
  const BudgetCase& c = GetParam();
  testsupport::ScopedEnv env("PELLORA_ANIM_BUDGET_MB", c.env);
  const auto avail = c.availableMiB;
  // The lambda holds its own copy of the figure and reports failure when there is none, which
  // stands for unknown memory.
  plat::SetMemoryProbeForTest([avail](uint64_t& bytes) {
    bytes = avail ? *avail << 20 : 0;
    return avail.has_value();
  });
  EXPECT_EQ(pellcore::AnimBudgetBytes(), c.expectedMiB << 20);
}

// Counted in MiB, like the table's columns, so 8 * kGiB is 8192.
constexpr uint64_t kGiB = 1024;

// Without a usable setting the budget follows memory: 256 below 2 GiB, 1024 at 8 GiB, 2048 at 32
// GiB, and 512 when memory is unknown. A usable setting wins over memory but is capped at 16384.
// Zero, an empty string, letters, a sign or 16 characters fall back to the memory rule, while a
// leading space and trailing text are tolerated, so "12mb" gives 12.
INSTANTIATE_TEST_SUITE_P(
    Table, BudgetTest,
    ::testing::Values(BudgetCase{"unset_1_5_GiB", std::nullopt, 1536, 256},
                      BudgetCase{"unset_just_under_2_GiB", std::nullopt, 2 * kGiB - 1, 256},
                      BudgetCase{"unset_8_GiB", std::nullopt, 8 * kGiB, 1024},
                      BudgetCase{"unset_32_GiB", std::nullopt, 32 * kGiB, 2048},
                      BudgetCase{"unset_memory_unknown", std::nullopt, std::nullopt, 512},
                      BudgetCase{"sixty_four", "64", 8 * kGiB, 64},
                      BudgetCase{"capped", "99999", 8 * kGiB, 16384},
                      BudgetCase{"zero", "0", 8 * kGiB, 1024},
                      BudgetCase{"empty", "", 8 * kGiB, 1024},
                      BudgetCase{"letters", "abc", 8 * kGiB, 1024},
                      BudgetCase{"sixteen_characters", "0000000000000064", 8 * kGiB, 1024},
                      BudgetCase{"fifteen_characters", "000000000000064", 8 * kGiB, 64},
                      BudgetCase{"leading_space", " 7", 8 * kGiB, 7},
                      BudgetCase{"trailing_text", "12mb", 8 * kGiB, 12},
                      BudgetCase{"minus_sign", "-5", 8 * kGiB, 1024},
                      BudgetCase{"plus_sign", "+5", 8 * kGiB, 1024},
                      BudgetCase{"minus_sign_memory_unknown", "-5", std::nullopt, 512}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
