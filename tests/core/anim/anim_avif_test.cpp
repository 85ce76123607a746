// AVIF sequences through the AVIF module: delays, the clean-aperture crop in both modes,
// direct positioning of the producer, resident against streamed frames, cut files.
#include <gtest/gtest.h>

#include <cstring>

#include "core/anim/AnimDecode.h"
#include "core/anim/AnimStream.h"
#include "core/decoders/DecoderRoster.h"
#include "tests/core/anim/AnimTestUtil.h"
#include "tests/core/decoders/DecoderTestUtil.h"

namespace {

using animtest::Share;

// Builds small AVIF sequences with command-line tools in a temporary directory and reads them back
// as bytes. The bytes then go to the decoder with an explicit budget, which settles whether frames
// are kept resident or streamed, or to the producer, which is stepped by hand. The tests compare
// what the two routes give for the same file: delays, canvas size and pixels. Files that are no
// complete sequence go through the same calls to check how they are refused.
class AvifAnimTest : public ::testing::Test {
 protected:
  // n frames of w x h, each its own colour, encoded by avifenc with these options.
  std::vector<uint8_t> Sequence(int n, int w, int h, const std::string& options) {
    std::string files;
    // Both colour terms stay within 0 to 255 for i up to 6. The longest sequence asked for here
    // has four frames, so the last one uses 40 * 3 = 120 and 250 - 90 = 160.
    for (int i = 0; i < n; ++i) {
      const std::string f = "f" + std::to_string(i) + ".png";
      dectest::MustRunIn(dir_, "/usr/bin/convert -size " + std::to_string(w) + "x" + std::to_string(h) +
                                   " gradient:'rgb(" + std::to_string(40 * i) + ",200,30)'-'rgb(0,0," +
                                   std::to_string(250 - 30 * i) + ")' " + f);
      files += " " + f;
    }
    dectest::MustRunIn(dir_, "avifenc -s 10 -j 1 " + options + files + " seq.avif >/dev/null");
    return testsupport::ReadBytes(dir_ / "seq.avif");
  }
  // The caller picks the budget, so a test can force either mode by size alone. The mode starts as
  // "none" and is copied into a string, which lets the tests compare its text rather than a
  // pointer.
  static bool Decode(const std::vector<uint8_t>& bytes, uint64_t budget, pellcore::AnimSet& set, std::string& mode) {
    const char* m = "none";
    const bool ok = pellcore::anim::DecodeAvifAnimation(Share(bytes), bytes.size(), budget, set, nullptr, m);
    mode = m;
    return ok;
  }

  testsupport::TempDir dir_;
  dectest::LogCapture log_;
};

struct DelayCase {
  const char* name;
  const char* options;
  uint32_t ms;
};

class AvifDelayTest : public AvifAnimTest, public ::testing::WithParamInterface<DelayCase> {};

TEST_P(AvifDelayTest, ResidentAndProducerAgree) {
  const auto avif = Sequence(2, 16, 8, GetParam().options);
  pellcore::AnimSet set;
  std::string mode;
  // Two frames of 16 x 8 x 4 = 512 bytes are far below 64 MiB, so the resident mode is certain.
  ASSERT_TRUE(Decode(avif, 64ull << 20, set, mode));
  EXPECT_EQ(mode, "resident");
  ASSERT_EQ(set.frames.size(), 2u);
  EXPECT_EQ(set.frames[0].delayMs, GetParam().ms);
  auto producer = pellcore::CreateAvifAnimProducer(Share(avif), avif.size());
  ASSERT_NE(producer, nullptr);
  EXPECT_EQ(producer->delays, (std::vector<int32_t>{int32_t(GetParam().ms), int32_t(GetParam().ms)}));
}

// The 10 ms and 11 ms rows stand on either side of the short-delay rule: 10 is expected to become
// 100, while 11 is kept. At 30 frames a second the exact delay is 33.3 ms, expected as 33.
INSTANTIATE_TEST_SUITE_P(Table, AvifDelayTest,
                         ::testing::Values(DelayCase{"a_thirtieth", "--fps 30", 33},
                                           DelayCase{"ten_ms", "--fps 100", 100},
                                           DelayCase{"eleven_ms", "--timescale 1000 --duration 11", 11},
                                           DelayCase{"fifty_ms", "--fps 20", 50}),
                         [](const auto& info) { return std::string(info.param.name); });

// A crop of 10 pixels at the right: the narrower canvas, resident and streamed, same pixels.
TEST_F(AvifAnimTest, CropAndBothModes) {
  const auto avif = Sequence(3, 64, 32, "--fps 25 --crop 0,0,54,32");
  pellcore::AnimSet resident, streamed;
  std::string mode;
  ASSERT_TRUE(Decode(avif, 64ull << 20, resident, mode));
  EXPECT_EQ(mode, "resident");
  EXPECT_EQ(resident.canvasWidth, 54u);
  EXPECT_EQ(resident.canvasHeight, 32u);
  ASSERT_EQ(resident.frames.size(), 3u);
  for (const auto& f : resident.frames) {
    EXPECT_EQ(f.image.width, 54u);
    EXPECT_EQ(f.delayMs, 40u);
  }
  ASSERT_TRUE(Decode(avif, 64 * 32 * 4, streamed, mode));  // one coded frame: three do not fit
  EXPECT_EQ(mode, "stream");
  ASSERT_NE(streamed.stream, nullptr);
  EXPECT_EQ(streamed.canvasWidth, 54u);
  const auto frames = animtest::StreamFrames(*streamed.stream);
  ASSERT_EQ(frames.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(frames[i].Valid()) << i;
    // Compares 54 * 32 * 4 = 6,912 bytes in one run, which is the whole picture only while rows
    // are packed at 216 bytes without padding.
    EXPECT_EQ(std::memcmp(frames[i].pixels.get(), resident.frames[i].image.pixels.get(), 54 * 32 * 4), 0) << i;
  }
}

TEST_F(AvifAnimTest, ProducerPositionsDirectly) {
  const auto avif = Sequence(4, 16, 8, "--fps 10");
  auto producer = pellcore::CreateAvifAnimProducer(Share(avif), avif.size());
  ASSERT_NE(producer, nullptr);
  EXPECT_FALSE(producer->SupportsSnapshot());
  std::vector<uint8_t> straight(16 * 8 * 4), jumped(16 * 8 * 4);
  // Each call writes into the same buffer, so after the loop it holds frame 3, the last one. The
  // extra call below gets that buffer too, and the later comparison needs it to leave frame 3 in
  // place.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(producer->ProduceNext(straight.data()));
  EXPECT_FALSE(producer->ProduceNext(straight.data()));
  // Frames are counted from 0, so 4 is one past the last and must be refused. After the jump to 3
  // and one produced frame the position is 4, the end.
  EXPECT_FALSE(producer->JumpTo(4));
  ASSERT_TRUE(producer->JumpTo(3));
  ASSERT_TRUE(producer->ProduceNext(jumped.data()));
  EXPECT_EQ(jumped, straight);
  EXPECT_EQ(producer->Pos(), 4u);
}

TEST_F(AvifAnimTest, StillAndCutFilesFail) {
  const auto still = Sequence(1, 16, 8, "");
  pellcore::AnimSet set;
  std::string mode;
  EXPECT_FALSE(Decode(still, 64ull << 20, set, mode));
  EXPECT_EQ(pellcore::CreateAvifAnimProducer(Share(still), still.size()), nullptr);
  const auto avif = Sequence(3, 16, 8, "--fps 10");
  for (size_t cut : {size_t(12), size_t(100), avif.size() / 2, avif.size() - 5}) {
    SCOPED_TRACE(cut);
    const std::vector<uint8_t> t(avif.begin(), avif.begin() + cut);
    pellcore::AnimSet s;
    // A cut file may still decode. What is required is that a failed call leaves no frames behind.
    if (!pellcore::DecodeAnimation(Share(t), t.size(), s, nullptr)) { EXPECT_TRUE(s.frames.empty()); }
  }
}

}  // namespace
