// GIF and APNG: frame tables, delays as reported, and frames composited on the canvas.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/imageio/CodecInternal.h"
#include "tests/platform/imageio/ImageioTestUtil.h"

using namespace imageiotest;
using testsupport::Quote;

namespace {

const Px kRed{0, 0, 255, 255}, kBlue{255, 0, 0, 255}, kLime{0, 255, 0, 255}, kClear{0, 0, 0, 0};

std::string In(const testsupport::TempDir& d) { return "cd " + Quote(d.path().string()) + " && "; }

// Frame 0: 8x8 red. Frame 1: 4x4 blue at (0,0) with the disposal under test. Frame 2: 2x2
// lime at (6,6). What frame 2 shows at (1,1), inside frame 1 and outside frame 2.
struct DisposalCase {
  const char* name;
  const char* frame1;  // gifsicle options for frame 1
  Px at11frame1, at11frame2;
};
const DisposalCase kDisposals[] = {
    {"none", "--disposal=none", kBlue, kBlue},
    {"background", "--disposal=background", kBlue, kClear},
    {"previous", "--disposal=previous", kBlue, kRed},
    {"transparent_pixels_keep_canvas", "--disposal=none --transparent '#0000FF'", kRed, kRed},
};

class GifDisposal : public ::testing::TestWithParam<DisposalCase> {};

TEST_P(GifDisposal, FramesCompositePixelByPixel) {
  testsupport::TempDir dir;
  MustRun(In(dir) +
          "/usr/bin/convert -size 8x8 xc:red f0.gif && /usr/bin/convert -size 4x4 xc:blue f1.gif && "
          "/usr/bin/convert -size 2x2 xc:lime f2.gif && gifsicle --no-warnings -d 10 f0.gif " +
          GetParam().frame1 + " --position 0,0 f1.gif --disposal=none --position 6,6 f2.gif > a.gif");
  auto src = OpenFile(dir / "a.gif");
  ASSERT_TRUE(src);
  ASSERT_EQ(src->Count(), 3u);
  auto f1 = src->CreateImageAtIndex(1);
  auto f2 = src->CreateImageAtIndex(2);
  ASSERT_TRUE(f1 && f2);
  ASSERT_EQ(f2->width(), 8u);
  EXPECT_TRUE(Near(At(*f1, 1, 1), GetParam().at11frame1, 0)) << Show(At(*f1, 1, 1));
  EXPECT_TRUE(Near(At(*f2, 1, 1), GetParam().at11frame2, 0)) << Show(At(*f2, 1, 1));
  EXPECT_TRUE(Near(At(*f2, 5, 5), kRed, 0));
  EXPECT_TRUE(Near(At(*f2, 7, 7), kLime, 0));
  // Asked out of order, the frames come out the same.
  auto again = src->CreateImageAtIndex(1);
  ASSERT_TRUE(again);
  EXPECT_EQ(0, std::memcmp(again->data(), f1->data(), 8 * 8 * 4));
  // A region of the composed canvas is that part of the whole frame, in any order.
  const auto rects = src->CopyFrameRects();
  ASSERT_EQ(rects.size(), 3u);
  EXPECT_EQ(rects[2].x, 6u);
  EXPECT_EQ(rects[2].width, 2u);
  for (size_t i : {2, 1}) {
    std::vector<uint8_t> region(5 * 3 * 4, 0x55);
    ASSERT_TRUE(src->CopyCanvasRegionAtIndex(i, 3, 4, 5, 3, region.data(), 5 * 4));
    const auto& whole = i == 2 ? *f2 : *f1;
    for (uint32_t y = 0; y < 3; ++y)
      EXPECT_EQ(0, std::memcmp(region.data() + y * 20, whole.row(4 + y) + 3 * 4, 20)) << i << " row " << y;
  }
}

// Regions that leave the canvas, a short stride and formats without frame rectangles are refused.
TEST(GifRegion, Refusals) {
  testsupport::TempDir dir;
  MustRun(In(dir) + "/usr/bin/convert -size 8x8 xc:red xc:blue a.gif && /usr/bin/convert -size 8x8 xc:red a.png");
  auto gif = OpenFile(dir / "a.gif");
  ASSERT_TRUE(gif);
  std::vector<uint8_t> buf(8 * 8 * 4);
  struct Case {
    size_t index;
    uint32_t x, y, w, h;
    size_t stride;
    bool ok;
  } cases[] = {
      {1, 0, 0, 8, 8, 32, true},     {1, 7, 7, 1, 1, 4, true},  {1, 8, 0, 1, 1, 4, false},
      {1, 1, 0, 8, 1, 32, false},    {1, 0, 1, 1, 8, 4, false}, {1, 0, 0, 8, 8, 28, false},
      {2, 0, 0, 1, 1, 4, false},     {1, 0, 0, 0, 1, 4, false}, {1, UINT32_MAX, 0, 2, 1, 8, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(gif->CopyCanvasRegionAtIndex(c.index, c.x, c.y, c.w, c.h, buf.data(), c.stride), c.ok)
        << c.index << " " << c.x << "," << c.y << " " << c.w << "x" << c.h;
  EXPECT_FALSE(gif->CopyCanvasRegionAtIndex(0, 0, 0, 1, 1, nullptr, 4));
  auto png = OpenFile(dir / "a.png");
  ASSERT_TRUE(png);
  EXPECT_TRUE(png->CopyFrameRects().empty());
  EXPECT_FALSE(png->CopyCanvasRegionAtIndex(0, 0, 0, 1, 1, buf.data(), 4));
}

INSTANTIATE_TEST_SUITE_P(Gif, GifDisposal, ::testing::ValuesIn(kDisposals),
                         [](const auto& info) { return std::string(info.param.name); });

// A moving square, full frames; the encoders store only what changes (sub-rectangles,
// transparency, blending), and every composited frame must equal the frame it came from.
struct OptimisedCase {
  const char* name;
  const char* assemble;  // from f0.png .. f3.png to a.EXT
  const char* file;
  const char* type;
};
const OptimisedCase kOptimised[] = {
    {"gif_optimised", "/usr/bin/convert f0.png f1.png f2.png f3.png b.gif && gifsicle -O3 b.gif > a.gif", "a.gif",
     plat::kTypeGIF},
    // Later frames interlaced: their rows come in four passes onto the canvas.
    {"gif_optimised_interlaced",
     "/usr/bin/convert f0.png f1.png f2.png f3.png b.gif && gifsicle -O3 --interlace b.gif > a.gif", "a.gif",
     plat::kTypeGIF},
    {"apng", "apngasm a.png f0.png f1.png f2.png f3.png 1 10 > /dev/null", "a.png", plat::kTypePNG},
};

class OptimisedAnimation : public ::testing::TestWithParam<OptimisedCase> {};

TEST_P(OptimisedAnimation, EveryFrameEqualsItsSource) {
  testsupport::TempDir dir;
  std::string make = In(dir);
  for (int i = 0; i < 4; ++i) {
    const std::string x = std::to_string(4 + i * 6), y = std::to_string(3 + i * 5);
    make += "/usr/bin/convert -size 40x30 xc:white -fill blue -draw 'rectangle " + x + "," + y + " " +
            std::to_string(4 + i * 6 + 9) + "," + std::to_string(3 + i * 5 + 9) + "' -fill red -draw 'point 0," +
            std::to_string(i) + "' PNG24:f" + std::to_string(i) + ".png && ";
  }
  MustRun(make + GetParam().assemble);
  auto src = OpenFile(dir / GetParam().file);
  ASSERT_TRUE(src);
  EXPECT_EQ(src->Type(), GetParam().type);
  ASSERT_EQ(src->Count(), 4u);
  const auto sp = src->CopyProperties();
  const auto& anim = std::string(GetParam().type) == plat::kTypeGIF ? sp.gif : sp.png;
  ASSERT_TRUE(anim);
  EXPECT_EQ(anim->canvasPixelWidth.value_or(0), 40);
  EXPECT_EQ(anim->canvasPixelHeight.value_or(0), 30);
  ASSERT_TRUE(anim->frameInfo);
  EXPECT_EQ(anim->frameInfo->size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    auto want = OpenFile(dir / ("f" + std::to_string(i) + ".png"))->CreateImageAtIndex(0);
    auto got = src->CreateImageAtIndex(i);
    ASSERT_TRUE(want && got);
    ASSERT_EQ(got->width(), 40u);
    ASSERT_EQ(got->height(), 30u);
    for (size_t y = 0; y < 30; ++y)
      for (size_t x = 0; x < 40; ++x)
        ASSERT_TRUE(Near(At(*got, x, y), At(*want, x, y), 0))
            << "frame " << i << " at " << x << "," << y << " got " << Show(At(*got, x, y)) << " want "
            << Show(At(*want, x, y));
  }
  // A thumbnail of a later frame is that frame, reduced.
  plat::ThumbnailOptions o;
  o.createFromImageAlways = true;
  o.maxPixelSize = 20;
  auto t = src->CreateThumbnailAtIndex(3, o);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->width(), 20u);
  EXPECT_EQ(t->height(), 15u);
}

INSTANTIATE_TEST_SUITE_P(Encoders, OptimisedAnimation, ::testing::ValuesIn(kOptimised),
                         [](const auto& info) { return std::string(info.param.name); });

// Delays as the platform reports them: unclamped as stored, clamped to 0.1 s at 0.01 s and below.
struct DelayCase {
  const char* name;
  const char* make;  // frames d1.png and d2.png (or d1.gif, d2.gif) into a.EXT
  const char* file;
  double unclamped, clamped;
};
const DelayCase kDelays[] = {
    {"gif_20ms", "gifsicle -d 2 d1.gif d2.gif > a.gif", "a.gif", 0.02, 0.02},
    {"gif_10ms", "gifsicle -d 1 d1.gif d2.gif > a.gif", "a.gif", 0.01, 0.1},
    {"gif_0ms", "gifsicle -d 0 d1.gif d2.gif > a.gif", "a.gif", 0.0, 0.1},
    {"gif_1s", "gifsicle -d 100 d1.gif d2.gif > a.gif", "a.gif", 1.0, 1.0},
    {"apng_20ms", "apngasm a.png d1.png d2.png 2 100 > /dev/null", "a.png", 0.02, 0.02},
    {"apng_10ms", "apngasm a.png d1.png d2.png 1 100 > /dev/null", "a.png", 0.01, 0.1},
    {"apng_quarter", "apngasm a.png d1.png d2.png 1 4 > /dev/null", "a.png", 0.25, 0.25},
};

class Delays : public ::testing::TestWithParam<DelayCase> {};

TEST_P(Delays, ReportedInFrameInfoAndPerFrame) {
  const DelayCase& c = GetParam();
  testsupport::TempDir dir;
  MustRun(In(dir) +
          "/usr/bin/convert -size 4x4 xc:red d1.png && /usr/bin/convert -size 4x4 xc:blue d2.png && "
          "/usr/bin/convert d1.png d1.gif && /usr/bin/convert d2.png d2.gif && " + c.make);
  auto src = OpenFile(dir / c.file);
  ASSERT_TRUE(src);
  ASSERT_EQ(src->Count(), 2u);
  const auto sp = src->CopyProperties();
  const bool gif = std::string(c.file).ends_with(".gif");
  const auto& anim = gif ? sp.gif : sp.png;
  ASSERT_TRUE(anim && anim->frameInfo && anim->frameInfo->size() == 2);
  for (size_t i = 0; i < 2; ++i) {
    const auto& fi = (*anim->frameInfo)[i];
    EXPECT_NEAR(fi.unclampedDelayTime.value_or(-1), c.unclamped, 1e-9);
    EXPECT_NEAR(fi.delayTime.value_or(-1), c.clamped, 1e-9);
    auto ip = src->CopyPropertiesAtIndex(i);
    ASSERT_TRUE(ip);
    const auto& frame = gif ? ip->gif : ip->png;
    ASSERT_TRUE(frame);
    EXPECT_NEAR(frame->unclampedDelayTime.value_or(-1), c.unclamped, 1e-9);
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, Delays, ::testing::ValuesIn(kDelays),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AnimationTest, PlainPngIsOneImageWithoutAnimationProperties) {
  testsupport::TempDir dir;
  auto path = Convert(dir, "-size 4x4 xc:red", "p.png");
  auto src = OpenFile(path);
  ASSERT_TRUE(src);
  EXPECT_EQ(src->Count(), 1u);
  EXPECT_FALSE(src->CopyProperties().png);
}

TEST(AnimationTest, GifLogicalScreenIsTheCanvas) {
  testsupport::TempDir dir;
  MustRun(In(dir) + "/usr/bin/convert -size 4x4 xc:red f.gif && gifsicle --logical-screen 10x6 --position 5,1 f.gif f.gif > a.gif");
  auto src = OpenFile(dir / "a.gif");
  ASSERT_TRUE(src);
  auto p = src->CopyPropertiesAtIndex(0);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->pixelWidth.value_or(0), 10);
  EXPECT_EQ(p->pixelHeight.value_or(0), 6);
  auto img = src->CreateImageAtIndex(0);
  ASSERT_TRUE(img);
  EXPECT_TRUE(Near(At(*img, 0, 0), kClear, 0));
  EXPECT_TRUE(Near(At(*img, 6, 2), kRed, 0));
}

// A frame lying wholly right of the logical screen draws nothing (the screen width is cut
// back to 10 after the tool widened it to hold the frame at x 12).
TEST(AnimationTest, FrameRightOfTheScreenDrawsNothing) {
  testsupport::TempDir dir;
  MustRun(In(dir) + "/usr/bin/convert -size 4x4 xc:red f.gif && /usr/bin/convert -size 4x4 xc:blue g.gif && "
                    "gifsicle --logical-screen 10x6 --position 5,1 f.gif --position 12,1 g.gif > a.gif && "
                    "printf '\\012' | dd of=a.gif bs=1 seek=6 conv=notrunc 2>/dev/null");
  auto src = OpenFile(dir / "a.gif");
  ASSERT_TRUE(src);
  ASSERT_EQ(src->Count(), 2u);
  EXPECT_EQ(src->CopyPropertiesAtIndex(0)->pixelWidth.value_or(0), 10);
  auto second = src->CreateImageAtIndex(1);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->width(), 10u);
  EXPECT_TRUE(Near(At(*second, 6, 2), kRed, 0));
  EXPECT_TRUE(Near(At(*second, 9, 2), kClear, 0));
}

std::atomic<int> g_helperFaults{0};

void FailSomeHelperFrames(size_t frame) {
  if (frame % 3 == 1) {
    ++g_helperFaults;
    throw std::bad_alloc();
  }
  if (frame % 5 == 2) {
    ++g_helperFaults;
    throw std::runtime_error("helper fault");
  }
}

// Frames drawn in order are decoded ahead on helper threads; whatever order they are asked
// in (in order, round the end, backwards, jumping past the frames decoded ahead), every
// composed frame equals the one decoded only on the drawing thread.
TEST(GifDecodeAhead, FramesEqualThoseDecodedOnTheDrawingThread) {
  struct Case {
    const char* name;
    const char* make;  // from b.gif (a block moving over a gradient, then noise) to a.gif
  } cases[] = {
      {"optimised", "gifsicle -O3 b.gif > a.gif"},
      {"interlaced", "gifsicle -O3 --interlace b.gif > a.gif"},
      {"dispose_background", "gifsicle --disposal=background b.gif > a.gif"},
      {"dispose_previous", "gifsicle --disposal=previous b.gif > a.gif"},
      // The last frame's second data block is cut short: it draws the rows that came.
      {"truncated", "head -c $(( $(stat -c %s b.gif) - 60 )) b.gif > a.gif"},
      // A logical screen of 12 x 8: frames run past its edges, some lie wholly outside.
      {"frames past the screen",
       "cp b.gif a.gif && printf '\\014\\000\\010\\000' | dd of=a.gif bs=1 seek=6 conv=notrunc 2>/dev/null"},
  };
  testsupport::TempDir dir;
  std::string frames;
  for (int i = 1; i < 23; ++i)
    frames += " --position " + std::to_string(i % 19) + "," + std::to_string(i % 9) + (i % 2 ? " g.gif" : " r.gif");
  MustRun(In(dir) +
          "/usr/bin/convert -size 24x16 gradient:yellow-navy bg.gif && /usr/bin/convert -size 6x7 xc:red r.gif && "
          "/usr/bin/convert -size 6x7 gradient:blue-lime g.gif && "
          "/usr/bin/convert -size 24x16 xc:gray -seed 3 +noise Random -colors 64 n.gif && "
          "gifsicle --no-warnings -d 5 bg.gif" + frames + " --position 0,0 n.gif > b.gif");
  std::vector<size_t> order;
  for (int round = 0; round < 2; ++round)
    for (size_t i = 0; i < 24; ++i) order.push_back(i);
  for (size_t i : {23, 3, 2, 20, 21, 22, 0, 1, 19, 5, 6, 7, 8, 23, 0}) order.push_back(i);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MustRun(In(dir) + c.make);
    auto compose = [&](bool ahead) {
      plat::imageio::SetGifDecodeAheadForTesting(ahead);
      std::vector<std::vector<uint8_t>> out;
      auto src = OpenFile(dir / "a.gif");
      if (!src || src->Count() != 24) return out;
      const auto p = src->CopyPropertiesAtIndex(0);
      const uint32_t w = uint32_t(p->pixelWidth.value_or(0)), h = uint32_t(p->pixelHeight.value_or(0));
      for (size_t i : order) {
        std::vector<uint8_t> canvas(size_t(w) * h * 4, 0x55);
        if (!src->CopyCanvasRegionAtIndex(i, 0, 0, w, h, canvas.data(), size_t(w) * 4)) canvas.clear();
        out.push_back(std::move(canvas));
      }
      return out;
    };
    const auto alone = compose(false);
    const auto ahead = compose(true);
    // Helpers whose work throws (no memory, or anything else) on some frames: those frames
    // are decoded on the drawing thread instead, and the process goes on. The drawing thread
    // waits for the frames it queued, so the helpers meet their faults however loaded the
    // machine is.
    g_helperFaults = 0;
    plat::imageio::SetGifHelperHookForTesting(FailSomeHelperFrames);
    plat::imageio::SetGifAwaitHelpersForTesting(true);
    const auto failing = compose(true);
    plat::imageio::SetGifAwaitHelpersForTesting(false);
    plat::imageio::SetGifHelperHookForTesting(nullptr);
    EXPECT_GT(g_helperFaults.load(), 0);
    ASSERT_EQ(alone.size(), order.size());
    ASSERT_EQ(ahead.size(), order.size());
    ASSERT_EQ(failing.size(), order.size());
    for (size_t n = 0; n < order.size(); ++n) {
      EXPECT_EQ(ahead[n], alone[n]) << "request " << n << ": frame " << order[n];
      EXPECT_EQ(failing[n], alone[n]) << "request " << n << ": frame " << order[n] << " (helpers failing)";
    }
    // The frames differ from one another, so a frame drawn from another's indices shows.
    EXPECT_NE(alone[1], alone[2]);
    EXPECT_FALSE(alone[0].empty());
  }
}

}  // namespace

namespace {

// Several threads asking one source for frames in any order get the frames they asked for.
TEST(AnimationTest, ConcurrentRequestsOnOneSourceGiveTheRightFrames) {
  testsupport::TempDir dir;
  std::string make = In(dir);
  for (int i = 0; i < 6; ++i)
    make += "/usr/bin/convert -size 12x12 xc:white -fill blue -draw 'point " + std::to_string(i) + ",0' f" +
            std::to_string(i) + ".gif && ";
  MustRun(make + "gifsicle -O2 f0.gif f1.gif f2.gif f3.gif f4.gif f5.gif > a.gif");
  auto src = OpenFile(dir / "a.gif");
  ASSERT_TRUE(src);
  ASSERT_EQ(src->Count(), 6u);
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 12; ++round) {
        const size_t i = size_t((round * 5 + t * 3) % 6);
        auto img = src->CreateImageAtIndex(i);
        if (!img || !Near(At(*img, i, 0), kBlue, 0) || (i > 0 && !Near(At(*img, 0, 0), {255, 255, 255, 255}, 0)))
          ++wrong[size_t(t)];
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

}  // namespace
