// The frame source over the platform codec: which files open, the delay rule, and frames
// that stand in for ones that fail.
#include "core/decoders/WicAnimReader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "tests/core/decoders/DecoderTestUtil.h"

namespace {

pellcore::SharedBytes Share(const std::vector<uint8_t>& bytes) {
  pellcore::SharedBytes s = pellcore::AllocateSharedBytes(bytes.size());
  std::memcpy(s.get(), bytes.data(), bytes.size());
  return s;
}

std::unique_ptr<pellcore::WicAnimReader> Open(const std::vector<uint8_t>& bytes, bool isGif,
                                              const pellcore::CancelToken* token = nullptr) {
  return pellcore::OpenImageIOAnimReader(Share(bytes), bytes.size(), isGif, token);
}

TEST(WicAnimReader, FrameCountLimits) {
  struct Case {
    size_t frames;
    bool opens;
  } cases[] = {{1, false}, {2, true}, {4096, true}, {4097, false}};
  for (const Case& c : cases) {
    const auto gif = dectest::BuildGif(1, 1, c.frames, 1, 1, 5);
    auto reader = Open(gif, true);
    EXPECT_EQ(reader != nullptr, c.opens) << c.frames << " frames";
    if (reader) {
      EXPECT_EQ(reader->Count(), c.frames);
      EXPECT_EQ(reader->CanvasW(), 1u);
      EXPECT_EQ(reader->MetaAt(c.frames - 1).delayMs, 50);
    }
  }
}

TEST(WicAnimReader, DelayRule) {
  struct Case {
    double seconds;
    int32_t ms;
  } cases[] = {
      {0.02, 20}, {0.01, 100}, {0.011, 11}, {0.0125, 13}, {0.1, 100}, {600.0, 600000},
      {601.0, 100}, {-1.0, 100}, {0.0, 100}, {std::numeric_limits<double>::quiet_NaN(), 100},
  };
  for (const Case& c : cases) EXPECT_EQ(pellcore::animdelay::DelayMsFromSeconds(c.seconds), c.ms) << c.seconds;
}

TEST(WicAnimReader, DelaysFromRealFiles) {
  testsupport::TempDir dir;
  // GIF: hundredths, 0 gives an unclamped 0 that becomes 100 ms.
  dectest::MustRunIn(dir, "/usr/bin/convert -delay 2 -size 4x4 xc:red -delay 0 xc:blue -delay 7 xc:lime a.gif");
  auto gif = Open(testsupport::ReadBytes(dir / "a.gif"), true);
  ASSERT_TRUE(gif);
  ASSERT_EQ(gif->Count(), 3u);
  EXPECT_EQ(gif->MetaAt(0).delayMs, 20);
  EXPECT_EQ(gif->MetaAt(1).delayMs, 100);
  EXPECT_EQ(gif->MetaAt(2).delayMs, 70);
  // Whole-screen frames left in place: the frame's rectangle, nothing cleared.
  const auto& m = gif->MetaAt(2);
  EXPECT_EQ(m.x, 0u);
  EXPECT_EQ(m.y, 0u);
  EXPECT_EQ(m.width, 4u);
  EXPECT_EQ(m.height, 4u);
  EXPECT_EQ(m.disposal, 0);

  // APNG: fractions of a second; 1/80 s rounds half away from zero.
  dectest::MustRunIn(dir, "/usr/bin/convert -size 4x4 xc:red f1.png && /usr/bin/convert -size 4x4 xc:blue f2.png && "
                          "apngasm a.png f1.png f2.png 1 80 >/dev/null");
  auto apng = Open(testsupport::ReadBytes(dir / "a.png"), false);
  ASSERT_TRUE(apng);
  ASSERT_EQ(apng->Count(), 2u);
  EXPECT_EQ(apng->MetaAt(0).delayMs, 13);
  EXPECT_EQ(apng->MetaAt(1).delayMs, 13);
  // An APNG frame is the whole composed canvas, cleared after showing.
  EXPECT_EQ(apng->MetaAt(1).width, 4u);
  EXPECT_EQ(apng->MetaAt(1).disposal, 2);
}

// GIF records: a frame's rectangle clipped to the screen, grown by the record before it when
// that one is cleared after showing (disposal to background or to previous).
TEST(WicAnimReader, GifRecordsFollowTheFrameRectangles) {
  testsupport::TempDir dir;
  dectest::MustRunIn(dir, "/usr/bin/convert -size 3x2 xc:red a.gif && /usr/bin/convert -size 2x2 xc:blue b.gif && "
                          "gifsicle --logical-screen 10x8 -D none -p 0,0 a.gif -D bg -p 4,1 a.gif -D none -p 6,5 b.gif "
                          "-D prev -p 1,6 b.gif -D none -p 7,6 a.gif -D none -p 5,5 b.gif -o m.gif");
  auto gif = Open(testsupport::ReadBytes(dir / "m.gif"), true);
  ASSERT_TRUE(gif);
  struct Want {
    uint32_t x, y, w, h;
    uint8_t disposal;
  } want[] = {
      {0, 0, 3, 2, 0},
      {4, 1, 3, 2, 2},
      {4, 1, 4, 6, 0},  // grown over the cleared record before it
      {1, 6, 2, 2, 2},
      {1, 6, 9, 2, 0},  // grown over the restored record at (1, 6)
      {5, 5, 2, 2, 0},
  };
  ASSERT_EQ(gif->Count(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    const auto& m = gif->MetaAt(i);
    EXPECT_EQ(m.x, want[i].x) << i;
    EXPECT_EQ(m.y, want[i].y) << i;
    EXPECT_EQ(m.width, want[i].w) << i;
    EXPECT_EQ(m.height, want[i].h) << i;
    EXPECT_EQ(m.disposal, want[i].disposal) << i;
  }
  // Frame 4 (red, at the right edge) inside its grown record: red at the right end, cleared
  // (restored to the empty screen) at the left.
  std::vector<uint8_t> px(9 * 2 * 4, 0x55);
  ASSERT_TRUE(gif->ReadFramePixels(4, px.data()));
  const size_t corner = (1 * 9 + 8) * 4;
  EXPECT_EQ(px[corner + 2], 255);
  EXPECT_EQ(px[corner + 3], 255);
  EXPECT_EQ(px[3], 0);
}

TEST(WicAnimReader, TypeMustMatchTheRequest) {
  testsupport::TempDir dir;
  const auto gif = dectest::BuildGif(2, 2, 3, 1, 1, 5);
  EXPECT_FALSE(Open(gif, false));
  dectest::MustRunIn(dir, "/usr/bin/convert -size 4x4 xc:red xc:blue a.tif");
  EXPECT_FALSE(Open(testsupport::ReadBytes(dir / "a.tif"), true));
  EXPECT_FALSE(pellcore::OpenImageIOAnimReader(nullptr, 10, true, nullptr));
  EXPECT_FALSE(pellcore::OpenImageIOAnimReader(Share(gif), 0, true, nullptr));
}

TEST(WicAnimReader, StaleTokenDuringTheFrameTableFails) {
  const auto gif = dectest::BuildGif(1, 1, 4, 1, 1, 5);
  std::atomic<uint64_t> epoch{0}, generation{1};
  pellcore::CancelToken token{&epoch, 0, &generation, 0, nullptr};
  EXPECT_FALSE(Open(gif, true, &token));
  generation = 0;
  EXPECT_TRUE(Open(gif, true, &token));
}

TEST(WicAnimReader, RendersFramesOnACanvas) {
  testsupport::TempDir dir;
  dectest::MustRunIn(dir, "/usr/bin/convert -size 6x4 xc:red xc:lime xc:blue a.gif");
  auto reader = Open(testsupport::ReadBytes(dir / "a.gif"), true);
  ASSERT_TRUE(reader);
  std::vector<uint8_t> canvas(6 * 4 * 4, 0x55);
  ASSERT_TRUE(reader->ReadFramePixels(2, canvas.data()));
  EXPECT_EQ(canvas[0], 255);  // blue, in B, G, R, A order
  EXPECT_EQ(canvas[1], 0);
  EXPECT_EQ(canvas[2], 0);
  EXPECT_EQ(canvas[3], 255);
  EXPECT_FALSE(reader->ReadFramePixels(3, canvas.data()));
  EXPECT_FALSE(reader->ReadFramePixels(0, nullptr));
}

size_t g_failFrom = 0, g_failTo = 0;
bool FailRange(size_t index) { return index >= g_failFrom && index <= g_failTo; }

TEST(WicAnimReader, FailedFrameFallsBackToAnOlderOne) {
  testsupport::TempDir dir;
  // Eight frames, each a grey level of its own: 0, 30, 60, ...
  std::string cmd = "/usr/bin/convert -size 4x4";
  for (int i = 0; i < 8; ++i) cmd += " xc:'rgb(" + std::to_string(i * 30) + ",0,0)'";
  dectest::MustRunIn(dir, cmd + " a.gif");
  auto reader = Open(testsupport::ReadBytes(dir / "a.gif"), true);
  ASSERT_TRUE(reader);
  std::vector<uint8_t> canvas(4 * 4 * 4);
  pellcore::SetAnimFrameFailHookForTesting(FailRange);

  struct Case {
    size_t ask, failFrom, failTo;
    bool ok;
    int red;  // of the frame that was drawn
  } cases[] = {
      {7, 6, 7, true, 150},   // frames 7 and 6 fail: frame 5
      {7, 3, 7, false, 0},    // five attempts, all failing
      {6, 2, 6, false, 0},
      {6, 3, 6, true, 60},    // the fifth attempt, frame 2, succeeds
      {2, 0, 2, false, 0},    // no older frames left
      {1, 1, 1, true, 0},
  };
  for (const Case& c : cases) {
    g_failFrom = c.failFrom;
    g_failTo = c.failTo;
    std::fill(canvas.begin(), canvas.end(), 0x77);
    EXPECT_EQ(reader->ReadFramePixels(c.ask, canvas.data()), c.ok) << "frame " << c.ask;
    if (c.ok) {
      EXPECT_NEAR(canvas[2], c.red, 2) << "frame " << c.ask;
    }
  }
  pellcore::SetAnimFrameFailHookForTesting(nullptr);
}

}  // namespace
