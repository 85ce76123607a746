// The JPEG decoder's scale choice, budget clamp, cancellation and damaged input, and the
// byte readers for EXIF, ICC chunks and the frame size.
#include "core/decoders/JpegDecoder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "core/PlatformUtil.h"
#include "core/decoders/WicDecoder.h"
#include "platform/formats/JpegErrorJump.h"
#include "platform/time/SystemFacts.h"
#include "tests/core/decoders/DecoderTestUtil.h"
#include "tests/support/IccProfiles.h"

namespace {

using pellcore::ScaleMode;
using pellcore::jpegscale::Factor;

struct FactorCase {
  const char* name;
  int srcW, srcH;
  uint32_t maxW, maxH;
  ScaleMode mode;
  Factor want;
};

const FactorCase kFactorCases[] = {
    // Full quality and thumbnail: the smallest factor that still covers the box.
    {"full_6000x4000_stays_whole", 6000, 4000, 4096, 4096, ScaleMode::FullQuality, {1, 1}},
    {"full_12000x9000_half", 12000, 9000, 4096, 4096, ScaleMode::FullQuality, {1, 2}},
    {"thumb_6000x4000_box256", 6000, 4000, 256, 256, ScaleMode::Thumbnail, {1, 8}},
    // Fit: the first factor not above the fit ratio.
    {"fit_12000x9000_quarter", 12000, 9000, 4096, 4096, ScaleMode::Fit, {1, 4}},
    {"fit_6000x4000_five_eighths", 6000, 4000, 4096, 4096, ScaleMode::Fit, {5, 8}},
    {"fit_smaller_than_box_whole", 100, 80, 4096, 4096, ScaleMode::Fit, {1, 1}},
    {"fit_even_eighth_too_big", 60000, 60000, 16, 16, ScaleMode::Fit, {1, 8}},
    // Display target: 7/8 and 3/4 are never used.
    {"display_6000x4000_fills_at_3_4_not_5_8", 6000, 4000, 4096, 4096, ScaleMode::DisplayTarget, {1, 1}},
    {"display_12000x9000_three_eighths", 12000, 9000, 4096, 4096, ScaleMode::DisplayTarget, {3, 8}},
    {"display_tall_limited_by_height", 3000, 12000, 4096, 1500, ScaleMode::DisplayTarget, {1, 8}},
    // No box on one side: whole in every mode.
    {"box0_fit", 12000, 9000, 0, 4096, ScaleMode::Fit, {1, 1}},
    {"box0_full", 12000, 9000, 4096, 0, ScaleMode::FullQuality, {1, 1}},
    {"box0_display", 12000, 9000, 0, 0, ScaleMode::DisplayTarget, {1, 1}},
};

class ScaleFactorTest : public ::testing::TestWithParam<FactorCase> {};

TEST_P(ScaleFactorTest, PicksTheFactor) {
  const FactorCase& c = GetParam();
  const Factor f = pellcore::jpegscale::SelectScaleFactor(c.srcW, c.srcH, c.maxW, c.maxH, c.mode);
  EXPECT_EQ(f.num, c.want.num);
  EXPECT_EQ(f.denom, c.want.denom);
}

INSTANTIATE_TEST_SUITE_P(Table, ScaleFactorTest, ::testing::ValuesIn(kFactorCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(JpegScale, ScaledSidesRoundUp) {
  EXPECT_EQ(pellcore::jpegscale::Scaled(12000, {1, 4}), 3000);
  EXPECT_EQ(pellcore::jpegscale::Scaled(8001, {1, 8}), 1001);
  EXPECT_EQ(pellcore::jpegscale::Scaled(1, {1, 8}), 1);
}

TEST(JpegScale, BudgetClampStepsDownToTheFirstFactorThatFits) {
  const uint64_t mib = 1024 * 1024;
  // 6000 x 4000 is 96,000,000 bytes; 7/8 is 73.5 MB; 3/4 is 54 MB.
  EXPECT_EQ(pellcore::jpegscale::ClampToBudget(6000, 4000, {1, 1}, 64 * mib), (Factor{3, 4}));
  EXPECT_EQ(pellcore::jpegscale::ClampToBudget(6000, 4000, {1, 1}, 96000000), (Factor{1, 1}));
  // Smaller than even the 1/8 picture: 1/8 all the same.
  EXPECT_EQ(pellcore::jpegscale::ClampToBudget(6000, 4000, {1, 1}, 1000), (Factor{1, 8}));
  // A factor already within the budget is kept.
  EXPECT_EQ(pellcore::jpegscale::ClampToBudget(6000, 4000, {1, 4}, 64 * mib), (Factor{1, 4}));
}

class JpegDecodeTest : public ::testing::Test {
 protected:
  std::vector<uint8_t> Jpeg(const std::string& args, const std::string& name = "a.jpg") {
    return dectest::MakeFile(dir_, "/usr/bin/convert " + args + " " + name, name);
  }
  testsupport::TempDir dir_;
};

TEST_F(JpegDecodeTest, RefusesNoData) {
  pellcore::JpegTurboDecoder dec;
  pellcore::ImageData out;
  dec.conversionMs = 5;
  EXPECT_FALSE(dec.DecodeMemory(nullptr, 10, 0, 0, ScaleMode::FullQuality, out, nullptr));
  EXPECT_EQ(dec.conversionMs, 0.0);
  const uint8_t one = 0xFF;
  EXPECT_FALSE(dec.DecodeMemory(&one, 0, 0, 0, ScaleMode::FullQuality, out, nullptr));
  EXPECT_FALSE(dec.DecodeMemory(&one, 1, 0, 0, ScaleMode::FullQuality, out, nullptr));
  EXPECT_FALSE(out.pixels);
}

TEST_F(JpegDecodeTest, DecodesOpaqueBgraAtTheChosenScale) {
  auto bytes = Jpeg("-size 800x600 gradient:'rgb(200,40,10)'-'rgb(10,40,200)' -quality 95");
  pellcore::JpegTurboDecoder dec;
  pellcore::ImageData out;
  ASSERT_TRUE(dec.DecodeMemory(bytes.data(), bytes.size(), 256, 256, ScaleMode::Thumbnail, out, nullptr));
  EXPECT_EQ(out.width, 400u);  // 1/2 covers 256 x 256; 3/8 (300 x 225) does not
  EXPECT_EQ(out.height, 300u);
  EXPECT_EQ(out.stride, 1600u);
  EXPECT_EQ(out.originalWidth, 800u);
  EXPECT_EQ(out.originalHeight, 600u);
  EXPECT_EQ(out.orientation, 1u);
  // The same library's half-scale decode with the fast transform, pixel for pixel.
  dectest::MustRunIn(dir_, "djpeg -dct fast -scale 1/2 -outfile half.ppm a.jpg");
  EXPECT_EQ(dectest::MaxDiffToReference(out, dectest::ReferenceRgba(dir_, "half.ppm")), 0);
  EXPECT_EQ(dectest::PixelAt(out, 10, 10).a, 255);
}

TEST_F(JpegDecodeTest, BudgetClampsAWholeDecode) {
  testsupport::ScopedEnv budget("PELLORA_IMAGE_BUDGET_MB", "64");
  dectest::MustRunIn(dir_, "vips black big.jpg[Q=50] 6000 4000");
  auto bytes = testsupport::ReadBytes(dir_ / "big.jpg");
  pellcore::JpegTurboDecoder dec;
  pellcore::ImageData out;
  ASSERT_TRUE(dec.DecodeMemory(bytes.data(), bytes.size(), 0, 0, ScaleMode::FullQuality, out, nullptr));
  EXPECT_EQ(out.width, 4500u);
  EXPECT_EQ(out.height, 3000u);
  EXPECT_LE(uint64_t(out.stride) * out.height, pellcore::ImageDecodeBudgetBytes());
}

struct StaleAfterBand {
  std::atomic<uint64_t>* generation;
  int bands = 0;
  int bumpAfter = 1;  // 0 = never
};

void OnBand(void* ctx, uint32_t) {
  auto* s = static_cast<StaleAfterBand*>(ctx);
  if (++s->bands == s->bumpAfter) s->generation->fetch_add(1);
}

TEST_F(JpegDecodeTest, TokenStopsWithinABand) {
  auto bytes = Jpeg("-size 64x1000 gradient:red-blue -quality 90");
  std::atomic<uint64_t> epoch{0}, generation{0};
  pellcore::CancelToken token{&epoch, 0, &generation, 0, nullptr};
  struct Case {
    int bumpAfter;
    bool ok;
    int bands;
  } cases[] = {{0, true, 8}, {1, false, 1}, {3, false, 3}};
  for (const Case& c : cases) {
    generation = 0;
    StaleAfterBand state{&generation, 0, c.bumpAfter};
    pellcore::SetJpegBandHookForTesting(OnBand, &state);
    pellcore::JpegTurboDecoder dec;
    pellcore::ImageData out;
    out.width = 7;
    EXPECT_EQ(dec.DecodeMemory(bytes.data(), bytes.size(), 0, 0, ScaleMode::FullQuality, out, &token), c.ok)
        << "bump after " << c.bumpAfter;
    EXPECT_EQ(state.bands, c.bands) << "bump after " << c.bumpAfter;
    if (!c.ok) {
      EXPECT_EQ(out.width, 7u);  // untouched
      EXPECT_FALSE(out.pixels);
    } else {
      EXPECT_EQ(out.height, 1000u);
    }
  }
  pellcore::SetJpegBandHookForTesting(nullptr, nullptr);
}

TEST_F(JpegDecodeTest, AlreadyStaleTokenDecodesNothing) {
  auto bytes = Jpeg("-size 64x64 xc:gray");
  std::atomic<uint64_t> epoch{0}, generation{1};
  pellcore::CancelToken token{&epoch, 0, &generation, 0, nullptr};
  pellcore::JpegTurboDecoder dec;
  pellcore::ImageData out;
  EXPECT_FALSE(dec.DecodeMemory(bytes.data(), bytes.size(), 0, 0, ScaleMode::FullQuality, out, &token));
  EXPECT_FALSE(out.pixels);
}

TEST_F(JpegDecodeTest, TruncatedStreamWithAWarningCountsAsDecoded) {
  auto bytes = Jpeg("-size 256x256 gradient:red-blue -quality 90");
  bytes.resize(bytes.size() * 2 / 3);
  // djpeg decodes the cut file with a warning (its exit status 2) to the oracle.
  testsupport::WriteBytes(dir_ / "cut.jpg", bytes);
  dectest::MustRunIn(dir_, "djpeg -dct fast -outfile cut.ppm cut.jpg; test -s cut.ppm");
  const auto reference = dectest::ReferenceRgba(dir_, "cut.ppm");
  std::atomic<uint64_t> epoch{0}, generation{0};
  pellcore::CancelToken token{&epoch, 0, &generation, 0, nullptr};
  const pellcore::CancelToken* tokens[] = {nullptr, &token};
  pellcore::ImageData outs[2];
  for (int i = 0; i < 2; ++i) {
    pellcore::JpegTurboDecoder dec;
    pellcore::ImageData& out = outs[i];
    EXPECT_TRUE(dec.DecodeMemory(bytes.data(), bytes.size(), 0, 0, ScaleMode::FullQuality, out, tokens[i]))
        << (tokens[i] ? "token path" : "one call");
    ASSERT_EQ(out.width, 256u);
    ASSERT_EQ(out.height, 256u);
    EXPECT_EQ(dectest::MaxDiffToReference(out, reference), 0) << (tokens[i] ? "token path" : "one call");
  }
  // Rows past the data are filled the same way on both paths, never left as heap contents.
  EXPECT_EQ(0, std::memcmp(outs[0].pixels.get(), outs[1].pixels.get(), 256 * 256 * 4));
}

// A progressive file of thousands of scans is read up to its 100th: every scan after that
// would only refine the picture again, at the cost of a whole pass over the coefficients.
TEST_F(JpegDecodeTest, ProgressiveScansStopAtTheLimit) {
  dectest::MustRunIn(dir_, "/usr/bin/convert -size 64x48 gradient:red-blue p.ppm && cjpeg -progressive p.ppm > p.jpg");
  auto real = testsupport::ReadBytes(dir_ / "p.jpg");
  // The last scan (its header and data up to EOI), sent again 700 times.
  size_t lastSos = 0;
  for (size_t i = 2; i + 1 < real.size(); ++i)
    if (real[i] == 0xFF && real[i + 1] == 0xDA) lastSos = i;
  ASSERT_GT(lastSos, 0u);
  ASSERT_EQ(real[real.size() - 2], 0xFF);
  const std::vector<uint8_t> scan(real.begin() + long(lastSos), real.end() - 2);
  std::vector<uint8_t> many(real.begin(), real.end() - 2);
  int scans = 0;
  for (size_t i = 2; i + 1 < many.size(); ++i) scans += many[i] == 0xFF && many[i + 1] == 0xDA;
  std::vector<size_t> starts;
  for (int k = 0; k < 700; ++k) {
    starts.push_back(many.size());
    many.insert(many.end(), scan.begin(), scan.end());
  }
  many.insert(many.end(), {0xFF, 0xD9});
  ASSERT_LT(scans, plat::formats::kJpegScanLimit);
  EXPECT_EQ(plat::formats::JpegBytesWithinScanLimit(many.data(), many.size()), starts[size_t(plat::formats::kJpegScanLimit - scans)]);
  EXPECT_EQ(plat::formats::JpegBytesWithinScanLimit(real.data(), real.size()), real.size());
  pellcore::JpegTurboDecoder dec;
  pellcore::ImageData out;
  ASSERT_TRUE(dec.DecodeMemory(many.data(), many.size(), 0, 0, ScaleMode::FullQuality, out, nullptr));
  EXPECT_EQ(out.width, 64u);
  pellcore::ImageData viaPlatform;
  EXPECT_TRUE(pellcore::WicDecoder().DecodeMemory(many.data(), many.size(), 0, 0, ScaleMode::FullQuality,
                                                  viaPlatform, nullptr));
}

TEST_F(JpegDecodeTest, BrokenHeaderFailsOnBothPaths) {
  auto bytes = Jpeg("-size 64x64 xc:gray");
  bytes.resize(20);
  std::atomic<uint64_t> epoch{0}, generation{0};
  pellcore::CancelToken token{&epoch, 0, &generation, 0, nullptr};
  const pellcore::CancelToken* tokens[] = {nullptr, &token};
  for (const pellcore::CancelToken* t : tokens) {
    pellcore::JpegTurboDecoder dec;
    pellcore::ImageData out;
    EXPECT_FALSE(dec.DecodeMemory(bytes.data(), bytes.size(), 0, 0, ScaleMode::FullQuality, out, t));
    EXPECT_FALSE(out.pixels);
  }
}

TEST_F(JpegDecodeTest, DecodeByPathReadsTheFile) {
  Jpeg("-size 32x16 xc:gray", "p.jpg");
  pellcore::JpegTurboDecoder dec;
  pellcore::ImageData out;
  EXPECT_TRUE(dec.Decode((dir_ / "p.jpg").wstring(), 0, 0, ScaleMode::FullQuality, out, nullptr));
  EXPECT_EQ(out.width, 32u);
  EXPECT_FALSE(dec.Decode((dir_ / "missing.jpg").wstring(), 0, 0, ScaleMode::FullQuality, out, nullptr));
}

// The memory figures cost a read of /proc/meminfo: a decode whose buffers stay under the least
// budget they can give never asks for them, one that might not fit still does.
TEST_F(JpegDecodeTest, MemoryFiguresAreAskedOnlyWhenAPictureMightNotFit) {
  testsupport::ScopedEnv noVariable("PELLORA_IMAGE_BUDGET_MB", std::nullopt);
  std::atomic<int> asked{0};
  plat::SetMemoryProbeForTest([&](uint64_t& bytes) {
    ++asked;
    bytes = 1ull << 30;  // a budget of 512 MiB
    return true;
  });
  auto small = Jpeg("-size 800x600 xc:'rgb(200,40,10)' -quality 95");
  for (ScaleMode mode : {ScaleMode::Thumbnail, ScaleMode::FullQuality}) {
    pellcore::JpegTurboDecoder dec;
    pellcore::ImageData out;
    EXPECT_TRUE(dec.DecodeMemory(small.data(), small.size(), 256, 256, mode, out, nullptr));
  }
  EXPECT_EQ(asked.load(), 0);
  // A progressive frame claiming 12000 x 12000 needs 864 MB of coefficients at any scale.
  auto big = Jpeg("-seed 1 -size 64x48 plasma: -interlace JPEG", "p.jpg");
  bool patched = false;
  for (size_t i = 2; i + 9 < big.size() && !patched; ++i)
    if (big[i] == 0xFF && big[i + 1] == 0xC2) {
      big[i + 5] = big[i + 7] = uint8_t(12000 >> 8);
      big[i + 6] = big[i + 8] = uint8_t(12000 & 0xFF);
      patched = true;
    }
  ASSERT_TRUE(patched);
  pellcore::JpegTurboDecoder dec;
  pellcore::ImageData out;
  EXPECT_FALSE(dec.DecodeMemory(big.data(), big.size(), 256, 256, ScaleMode::Thumbnail, out, nullptr));
  EXPECT_GE(asked.load(), 1);
  plat::SetMemoryProbeForTest(nullptr);
}

TEST_F(JpegDecodeTest, PixelsComeFromTheGivenAllocator) {
  static std::atomic<int> calls{0};
  auto bytes = Jpeg("-size 40x30 xc:gray");
  pellcore::JpegTurboDecoder dec;
  dec.allocatePixels = [](size_t n) {
    ++calls;
    EXPECT_EQ(n, size_t(40 * 30 * 4));
    return pellcore::AllocateSharedBytes(n);
  };
  pellcore::ImageData out;
  ASSERT_TRUE(dec.DecodeMemory(bytes.data(), bytes.size(), 0, 0, ScaleMode::FullQuality, out, nullptr));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(out.width, 40u);
}

// EXIF: orientation values and the IFD1 thumbnail written by exiftool.
class JpegExifTest : public JpegDecodeTest {};

TEST_F(JpegExifTest, Orientation) {
  struct Case {
    const char* value;
    uint32_t want;
  } cases[] = {{"6", 6}, {"8", 8}, {"1", 1}, {"0", 1}, {"9", 1}};
  for (const Case& c : cases) {
    Jpeg("-size 16x8 xc:gray", "o.jpg");
    dectest::MustRunIn(dir_, std::string("exiftool -q -overwrite_original -n -Orientation=") + c.value + " o.jpg");
    auto bytes = testsupport::ReadBytes(dir_ / "o.jpg");
    EXPECT_EQ(pellcore::ParseJpegExif(bytes.data(), bytes.size()).orientation, c.want) << c.value;
  }
}

TEST_F(JpegExifTest, ThumbnailPositionAndItsLimits) {
  Jpeg("-size 64x48 xc:red", "t.jpg");
  Jpeg("-size 640x480 xc:blue", "o.jpg");
  dectest::MustRunIn(dir_, "exiftool -q -overwrite_original -n -Orientation=3 '-ThumbnailImage<=t.jpg' o.jpg");
  auto bytes = testsupport::ReadBytes(dir_ / "o.jpg");
  const auto thumb = testsupport::ReadBytes(dir_ / "t.jpg");
  const auto s = pellcore::ParseJpegExif(bytes.data(), bytes.size());
  EXPECT_EQ(s.orientation, 3u);
  ASSERT_EQ(s.thumbnailLength, thumb.size());
  ASSERT_LE(s.thumbnailOffset + s.thumbnailLength, bytes.size());
  EXPECT_EQ(std::memcmp(bytes.data() + s.thumbnailOffset, thumb.data(), thumb.size()), 0);

  // Cut inside the thumbnail: no thumbnail, but the orientation stays.
  const auto cut = pellcore::ParseJpegExif(bytes.data(), size_t(s.thumbnailOffset + s.thumbnailLength / 2));
  EXPECT_EQ(cut.orientation, 3u);
  EXPECT_EQ(cut.thumbnailOffset, 0u);
  EXPECT_EQ(cut.thumbnailLength, 0u);

  // A thumbnail that does not start with SOI is not one.
  auto broken = bytes;
  broken[size_t(s.thumbnailOffset)] = 0;
  const auto bad = pellcore::ParseJpegExif(broken.data(), broken.size());
  EXPECT_EQ(bad.thumbnailLength, 0u);
  EXPECT_EQ(bad.orientation, 3u);

  // Every prefix of the file is read without stepping outside it: no prefix holds the whole
  // thumbnail, and the orientation, once its entry is in, stays.
  ASSERT_GT(s.thumbnailLength, 64u);
  uint32_t lastOrientation = 1;
  for (size_t n = 0; n < size_t(s.thumbnailOffset) + 64; n += 7) {
    const auto prefix = pellcore::ParseJpegExif(bytes.data(), n);
    EXPECT_EQ(prefix.thumbnailLength, 0u) << n;
    EXPECT_EQ(prefix.thumbnailOffset, 0u) << n;
    EXPECT_TRUE(prefix.orientation == 1 || prefix.orientation == 3) << n << ": " << prefix.orientation;
    EXPECT_GE(prefix.orientation, lastOrientation) << n;
    if (n >= size_t(s.thumbnailOffset)) { EXPECT_EQ(prefix.orientation, 3u) << n; }
    lastOrientation = prefix.orientation;
  }
}

TEST_F(JpegExifTest, NoExifGivesDefaults) {
  auto bytes = Jpeg("-size 16x8 xc:gray -strip");
  const auto s = pellcore::ParseJpegExif(bytes.data(), bytes.size());
  EXPECT_EQ(s.orientation, 1u);
  EXPECT_EQ(s.thumbnailLength, 0u);
  EXPECT_EQ(pellcore::ParseJpegExif(nullptr, 100).orientation, 1u);
}

// ICC chunks laid out by hand: which chunk sets make a profile.
std::vector<uint8_t> IccJpeg(const std::vector<std::pair<int, int>>& chunks, size_t dataBytes = 40) {
  std::vector<uint8_t> j = {0xFF, 0xD8};
  for (auto [seq, count] : chunks) {
    const size_t len = 16 + dataBytes;
    j.insert(j.end(), {0xFF, 0xE2, uint8_t(len >> 8), uint8_t(len)});
    const char id[] = "ICC_PROFILE";
    j.insert(j.end(), id, id + 12);  // with its NUL
    j.push_back(uint8_t(seq));
    j.push_back(uint8_t(count));
    for (size_t i = 0; i < dataBytes; ++i) j.push_back(uint8_t(seq * 16 + (i & 15)));
  }
  j.insert(j.end(), {0xFF, 0xD9});
  return j;
}

TEST(JpegIcc, ChunkSets) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> chunks;
    std::vector<int> want;  // sequence numbers of the chunks the profile is made of
  } cases[] = {
      {"all_three", {{1, 3}, {2, 3}, {3, 3}}, {1, 2, 3}},
      {"out_of_order", {{2, 3}, {3, 3}, {1, 3}}, {1, 2, 3}},
      {"one_missing", {{1, 3}, {3, 3}}, {}},
      {"repeated_keeps_first", {{1, 3}, {2, 3}, {2, 3}, {3, 3}}, {1, 2, 3}},
      {"single", {{1, 1}}, {1}},
      {"sequence_zero", {{0, 1}}, {}},
      {"sequence_above_count", {{1, 1}, {2, 1}}, {1}},
      {"count_zero", {{1, 0}}, {}},
      {"none", {}, {}},
  };
  for (const Case& c : cases) {
    auto jpeg = IccJpeg(c.chunks);
    if (c.name == std::string("repeated_keeps_first")) {
      // Make the repeat distinguishable: its data differs from the first copy.
      const size_t seg = 2 + 2 * 58;
      for (size_t i = 0; i < 40; ++i) jpeg[seg + 18 + i] = 0xEE;
    }
    std::vector<uint8_t> want;
    for (int seq : c.want)
      for (size_t i = 0; i < 40; ++i) want.push_back(uint8_t(seq * 16 + (i & 15)));
    EXPECT_EQ(pellcore::ExtractJpegIcc(jpeg.data(), jpeg.size()), want) << c.name;
  }
}

TEST(JpegIcc, SegmentRunningPastTheDataIsNotStored) {
  // The only chunk claims more bytes than the buffer holds.
  auto jpeg = IccJpeg({{1, 1}}, 200);
  jpeg.resize(2 + 4 + 16 + 60);
  std::vector<uint8_t> exact(jpeg);  // ASan sees a read past this copy
  EXPECT_TRUE(pellcore::ExtractJpegIcc(exact.data(), exact.size()).empty());
}

TEST(JpegIcc, ProfileEmbeddedByTheTool) {
  testsupport::TempDir dir;
  const std::vector<uint8_t> icc = testsupport::SrgbProfileBytes();
  testsupport::WriteBytes(dir / "p.icc", icc);
  // Small APP2 chunks are not a thing the tool writes; a profile this size fits one chunk.
  dectest::MustRunIn(dir, "/usr/bin/convert -size 64x64 xc:red -profile p.icc a.jpg");
  const auto jpeg = testsupport::ReadBytes(dir / "a.jpg");
  EXPECT_EQ(pellcore::ExtractJpegIcc(jpeg.data(), jpeg.size()), icc);
}

TEST_F(JpegDecodeTest, DimensionsFromTheFrameHeader) {
  auto baseline = Jpeg("-size 123x45 xc:gray", "b.jpg");
  auto progressive = Jpeg("-size 321x54 xc:gray -interlace JPEG", "p.jpg");
  ASSERT_EQ(progressive[0], 0xFF);
  uint32_t w = 0, h = 0;
  ASSERT_TRUE(pellcore::ReadJpegDimensions(baseline.data(), baseline.size(), w, h));
  EXPECT_EQ(w, 123u);
  EXPECT_EQ(h, 45u);
  ASSERT_TRUE(pellcore::ReadJpegDimensions(progressive.data(), progressive.size(), w, h));
  EXPECT_EQ(w, 321u);
  EXPECT_EQ(h, 54u);

  // Height 0 in the first frame header: written, and false.
  size_t sof = 2;
  while (sof + 4 < progressive.size() && progressive[sof + 1] != 0xC2) sof += 2 + (progressive[sof + 2] << 8 | progressive[sof + 3]);
  ASSERT_EQ(progressive[sof + 1], 0xC2);
  progressive[sof + 5] = 0;
  progressive[sof + 6] = 0;
  w = h = 99;
  EXPECT_FALSE(pellcore::ReadJpegDimensions(progressive.data(), progressive.size(), w, h));
  EXPECT_EQ(h, 0u);
  EXPECT_EQ(w, 321u);

  const uint8_t tiny[] = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11};
  EXPECT_FALSE(pellcore::ReadJpegDimensions(tiny, sizeof tiny, w, h));
  const uint8_t scanFirst[] = {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x08, 0, 0, 0, 0, 0, 0};
  EXPECT_FALSE(pellcore::ReadJpegDimensions(scanFirst, sizeof scanFirst, w, h));
}

}  // namespace
