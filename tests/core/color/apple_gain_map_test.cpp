// Apple gain maps: the MPF search of a JPEG's map, the headroom read from XMP or the maker
// note, and the side channel composed from the base and the map.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <vector>

#include "core/color/AppleGainMap.h"
#include "core/color/HdrSideChannel.h"
#include "core/decoders/AppleGainMapJpeg.h"
#include "core/decoders/JpegDecoder.h"
#include "tests/core/color/log_capture_testutil.h"
#include "tests/support/GainMapWriter.h"

namespace {

using gainmaptest::AppleMapXmp;
using gainmaptest::Bytes;
using gainmaptest::MpfLayout;

// Reads one channel of the side channel, which holds four half floats per pixel in rows packed
// without padding.
float Side(const pellcore::ImageData& image, uint32_t x, uint32_t y, int c) {
  const auto* p = reinterpret_cast<const uint16_t*>(image.hdrSide.get());
  return pellcore::hdr::HalfToFloatTable()[p[(size_t(y) * image.hdrSideWidth + x) * 4 + c]];
}

// BT.709 decoding and the sRGB curve, written out here rather than taken from the engine.
double Rec709Linear(double v) { return v < 0.081 ? v / 4.5 : std::pow((v + 0.099) / 1.099, 1 / 0.45); }
double SrgbLinear(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }

bool Find(const Bytes& b) { return pellcore::HasAppleGainMap(b.data(), b.size()); }

// Builds files from one base and one map that are encoded once and then only read. Map adds the
// headroom as XMP, File joins base and map behind an MPF index, and Shown decodes the ordinary
// picture that a side channel is later attached to.
class AppleJpeg : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    primary_ = new Bytes(gainmaptest::FlatJpeg(24, 8, 200, 200, 200));
    // Three 8-pixel blocks of map codes 0, 128 and 255.
    Bytes grey;
    // Each code fills a whole 8 x 8 JPEG block. A flat block has no detail to lose, so the codes
    // survive compression nearly unchanged.
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 24; ++x) grey.push_back(x < 8 ? 0 : x < 16 ? 128 : 255);
    map_ = new Bytes(gainmaptest::CjpegJpeg(24, 8, 1, grey));
  }
  static void TearDownTestSuite() {
    delete primary_;
    delete map_;
  }
  static Bytes Map(const std::string& headroom, bool element = false) {
    return gainmaptest::WithSegments(*map_, gainmaptest::XmpSegment(AppleMapXmp(headroom, element)));
  }
  static Bytes File(const MpfLayout& layout = {}, const std::string& headroom = "2.5") {
    return gainmaptest::JoinWithMpf(*primary_, {Map(headroom)}, layout);
  }
  // The decoder's result is not returned, so a test that depends on the picture checks Valid
  // itself.
  static pellcore::ImageData Shown(const Bytes& file) {
    pellcore::ImageData shown;
    pellcore::JpegTurboDecoder().DecodeMemory(file.data(), file.size(), 0, 0, pellcore::ScaleMode::FullQuality, shown,
                                              nullptr);
    return shown;
  }
  static Bytes* primary_;
  static Bytes* map_;
  colortest::LogCapture log_;
};
Bytes* AppleJpeg::primary_ = nullptr;
Bytes* AppleJpeg::map_ = nullptr;

TEST_F(AppleJpeg, MpfIndexLimits) {
  // The writer puts three entries of its own into the IFD, so 61 extra ones make 64, the largest
  // accepted, and 62 make 65. Images are accepted up to 32. When count and table disagree, the
  // count decides: one image with two table rows has no map.
  struct Case {
    const char* name;
    MpfLayout layout;
    bool found;
  } cases[] = {
      {"two images", {}, true},
      {"little-endian index", {.littleEndian = true}, true},
      {"33 images", {.imageCount = 33}, false},
      {"32 images", {.imageCount = 32}, true},
      {"one image", {.imageCount = 1, .entryTableImages = 2}, false},
      {"IFD of 64 entries", {.extraIfdEntries = 61}, true},
      {"IFD of 65 entries", {.extraIfdEntries = 62}, false},
      {"no image count", {.writeImageCount = false}, false},
      {"entry table shorter than the count", {.imageCount = 3, .entryTableImages = 2}, false},
      {"second image past the end", {.secondOffset = 0x7FFFFFF0}, false},
      {"second image pointing into the index", {.secondOffset = 8}, false},
      {"second image of size 0 runs to the end", {.secondSize = 0}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(Find(File(c.layout)), c.found) << c.name;
}

TEST_F(AppleJpeg, XmpHeadroomForms) {
  struct Case {
    std::string value;
    bool element;
    bool found;
  } cases[] = {{"", false, false},    {"0", false, false},    {"1000", false, false}, {"999.5", false, true},
               {"1.0", false, true},  {"2.5", false, true},   {"2.5", true, true},    {"-3", false, false}};
  // The search takes 1.0 and 999.5 but neither 0 nor 1000, and an empty or negative value is no
  // headroom. Finding a map at 1.0 does not mean it can be used, as the stricter reader below
  // shows.
  for (const Case& c : cases) EXPECT_EQ(Find(File({}, c.value)), c.found) << c.value << " element=" << c.element;

  for (bool element : {false, true}) {
    const std::string xmp = AppleMapXmp("2.5", element);
    float h = 0;
    ASSERT_TRUE(pellcore::AppleHeadroomFromXmp(reinterpret_cast<const uint8_t*>(xmp.data()), xmp.size(), h));
    EXPECT_FLOAT_EQ(h, 2.5f);
  }
  const std::string one = AppleMapXmp("1.0", false);
  float h = 0;
  EXPECT_FALSE(pellcore::AppleHeadroomFromXmp(reinterpret_cast<const uint8_t*>(one.data()), one.size(), h))
      << "a headroom of 1 is no headroom";
}

TEST_F(AppleJpeg, HeadroomOfOneIsFoundButNotComposed) {
  const Bytes file = File({}, "1.0");
  pellcore::ImageData shown = Shown(file);
  // With a headroom of 1 the gain is 1 + (1 - 1) * map, which is 1 everywhere, so the side channel
  // would only repeat the base.
  EXPECT_FALSE(pellcore::DecodeAppleGainMapLinear(file.data(), file.size(), shown, 8.0f, nullptr));
  EXPECT_FALSE(shown.hdrSide);
}

TEST_F(AppleJpeg, SideChannelMatchesTheFormulaAtThreeCodes) {
  const Bytes file = File();
  pellcore::ImageData shown = Shown(file);
  ASSERT_TRUE(shown.Valid());
  // Copies the full stride of every row, so the later comparison would also notice a write into
  // padding.
  const Bytes sdrBefore(shown.pixels.get(), shown.pixels.get() + size_t(shown.stride) * shown.height);
  ASSERT_TRUE(pellcore::DecodeAppleGainMapLinear(file.data(), file.size(), shown, 8.0f, nullptr));
  ASSERT_EQ(shown.hdrSideWidth, 24u);
  ASSERT_EQ(shown.hdrSideHeight, 8u);
  EXPECT_TRUE(Bytes(shown.pixels.get(), shown.pixels.get() + sdrBefore.size()) == sdrBefore);
  // Code 200 is about 0.578 in linear light. Map codes 0, 128 and 255 give gains of 1, about 1.39
  // and 2.5, so the expected values are about 0.578, 0.804 and 1.444.
  const double base = SrgbLinear(200 / 255.0);
  const int codes[3] = {0, 128, 255};
  for (int i = 0; i < 3; ++i) {
    const double want = base * (1 + (2.5 - 1) * Rec709Linear(codes[i] / 255.0));
    // Samples x = 4, 12 and 20, the middle of each block, away from the steps between codes. The
    // base is grey, so one channel is enough.
    EXPECT_NEAR(Side(shown, 4 + 8 * i, 4, 1), want, want * 0.02) << codes[i];
  }
  EXPECT_TRUE(log_.Has("apple-gainmap base 24x8 gain 24x8 Hc=2.500"));
}

TEST_F(AppleJpeg, HostileFilesLeaveTheSdrPicture) {
  const Bytes good = File();
  // Cut anywhere: never read past the end, and no map once the map itself is cut away.
  const size_t mapAt = good.size() - Map("2.5").size();
  // The map comes last in the file, so cuts up to 256 bytes into it are tried one by one and the
  // rest in steps of 97 to save time. Just past mapAt + 64 either answer is accepted; the call
  // only has to stay within n bytes.
  for (size_t n = 0; n < good.size(); n += (n < mapAt + 256 ? 1 : 97)) {
    const bool found = pellcore::HasAppleGainMap(good.data(), n);
    if (n < mapAt + 64) { EXPECT_FALSE(found) << n; }
  }
  // A map larger than its base is refused from the headers.
  const Bytes big = gainmaptest::WithSegments(gainmaptest::FlatJpeg(32, 16, 255, 255, 255),
                                              gainmaptest::XmpSegment(AppleMapXmp("2.5", false)));
  const Bytes larger = gainmaptest::JoinWithMpf(*primary_, {big});
  pellcore::ImageData shown = Shown(larger);
  // Kept to show that a refusal leaves the ordinary picture byte for byte as it was.
  const Bytes sdr(shown.pixels.get(), shown.pixels.get() + size_t(shown.stride) * shown.height);
  EXPECT_FALSE(pellcore::DecodeAppleGainMapLinear(larger.data(), larger.size(), shown, 8.0f, nullptr));
  EXPECT_FALSE(shown.hdrSide);
  EXPECT_TRUE(Bytes(shown.pixels.get(), shown.pixels.get() + sdr.size()) == sdr);
  EXPECT_TRUE(log_.Has("apple-gainmap skip gain 32x16 > base 24x8"));
  // A map whose bytes are not a JPEG past its SOI fails to decode and says so.
  Bytes broken = File();
  for (size_t i = broken.size() - 300; i < broken.size(); ++i) broken[i] = 0x55;
  // A fresh decode replaces the earlier picture, so the empty side channel below is the result of
  // this file alone.
  shown = Shown(broken);
  EXPECT_FALSE(pellcore::DecodeAppleGainMapLinear(broken.data(), broken.size(), shown, 8.0f, nullptr));
  EXPECT_FALSE(shown.hdrSide);
}

TEST_F(AppleJpeg, StaleTokenAttachesNothing) {
  const Bytes file = File();
  pellcore::ImageData shown = Shown(file);
  std::atomic<uint64_t> gen{1};
  pellcore::CancelToken stale;
  // Only the counter is attached, so the token keeps its default generation while the counter
  // reads 1. The same file composes without a token, which leaves the token as the reason for
  // refusal. The counter must outlive the token that points to it.
  stale.generationNow = &gen;
  EXPECT_FALSE(pellcore::DecodeAppleGainMapLinear(file.data(), file.size(), shown, 8.0f, &stale));
  EXPECT_FALSE(shown.hdrSide);
}

TEST(AppleMakerNote, HeadroomFormula) {
  // Here a is n33/d33 and b is n48/d48. They select one of four lines that give stops, which are
  // clamped to 0..4, and the headroom is 2 to that power. For a = 1 and b = 0.005 that is -0.35 +
  // 3 = 2.65 stops, a headroom of about 6.28. Types 5 and 10 are TIFF's unsigned and signed
  // rationals.
  struct Case {
    int32_t n33, d33, n48, d48;
    uint16_t type;
    double stops;  // < 0: no headroom
  } cases[] = {
      {1, 1, 5, 1000, 5, 2.65},          // a >= 1, b <= 0.01: -70 b + 3
      {1, 2, 1, 2, 5, 1.5505},           // a < 1, b > 0.01: -0.101 b + 1.601
      {1, 2, 5, 1000, 5, 1.7},           // a < 1, b <= 0.01: -20 b + 1.8
      {2, 1, 1, 2, 5, 2.1515},           // a >= 1, b > 0.01: -0.303 b + 2.303
      {-1, 1, -1, 1, 10, 4.0},           // signed values: 21.8 stops clamped to 4
      {1, 1, 8, 1, 5, -1},               // below 0 stops clamps to 0: headroom 1, refused
      {1, 0, 1, 2, 5, -1},               // zero denominator
      {1, 1, 1, 2, 3, -1},               // not a rational
  };
  for (const Case& c : cases) {
    const Bytes exif = gainmaptest::AppleMakerNoteExif(c.n33, c.d33, c.n48, c.d48, c.type);
    float h = 0;
    const bool ok = pellcore::AppleHeadroomFromExif(exif.data(), exif.size(), h);
    if (c.stops < 0) {
      EXPECT_FALSE(ok) << c.n33 << "/" << c.d33 << " " << c.n48 << "/" << c.d48;
      continue;
    }
    ASSERT_TRUE(ok) << c.stops;
    // The tolerance is one part in a thousand of the headroom, so it grows with the result, up to
    // 16 at 4 stops.
    EXPECT_NEAR(h, std::exp2(c.stops), 1e-3 * std::exp2(c.stops)) << c.stops;
  }
  Bytes notApple = gainmaptest::AppleMakerNoteExif(1, 1, 5, 1000);
  notApple[44] = 'X';  // the maker note's first byte
  float h = 0;
  EXPECT_FALSE(pellcore::AppleHeadroomFromExif(notApple.data(), notApple.size(), h));
  const Bytes good = gainmaptest::AppleMakerNoteExif(1, 1, 5, 1000);
  // Every shorter prefix is refused, even one that lacks only the last byte, so a value is never
  // taken from a cut block.
  for (size_t n = 0; n < good.size(); ++n) EXPECT_FALSE(pellcore::AppleHeadroomFromExif(good.data(), n, h)) << n;
}

TEST(AppleCompose, QuarterSizeMapIsStretchedWithCentresAligned) {
  const uint32_t bw = 8, bh = 8;
  std::vector<uint8_t> base(size_t(bw) * bh * 4, 255);
  // 2 x 2 map: columns of codes 0 and 255 (the first byte of each BGRA pixel counts).
  const uint8_t gain[16] = {0, 9, 9, 255, 255, 9, 9, 255, 0, 9, 9, 255, 255, 9, 9, 255};
  pellcore::ImageData image;
  ASSERT_TRUE(pellcore::ComposeAppleGainMapLinear(image, base.data(), bw, bh, bw * 4, gain, 2, 2, 8, nullptr, 0, 4.0f,
                                                  16.0f, "apple-gainmap", nullptr));
  // The base is white, 1.0 in linear light, so the side channel equals the gain itself.
  for (uint32_t x = 0; x < bw; ++x) {
    // Maps the centre of a base pixel to map coordinates and clamps at the edges. x = 0 gives
    // -0.375, clamped to 0 and gain 1; x = 3 gives 0.375 and gain 2.125; x = 7 gives 1.375,
    // clamped to 1 and gain 4.
    const double f = std::clamp(2.0 / 8 * (x + 0.5) - 0.5, 0.0, 1.0);
    const double want = 1 + (4.0 - 1) * f;  // codes 0 and 255 give gains 1 and the headroom
    // This also fixes the order of work: decode the codes, then blend. Blending codes first would
    // give about 1.46 at x = 3 instead of 2.125.
    EXPECT_NEAR(Side(image, x, 3, 0), want, want * 1e-3) << x;
  }
}

TEST(AppleCompose, RefusesWideBasesAndFlatHeadroom) {
  colortest::LogCapture log;
  std::vector<uint8_t> base(size_t(16385) * 4, 255);
  const uint8_t gain[4] = {255, 255, 255, 255};
  pellcore::ImageData image;
  // One pixel wider than 16,384. A single row keeps the buffer small while still breaking the
  // width limit.
  EXPECT_FALSE(pellcore::ComposeAppleGainMapLinear(image, base.data(), 16385, 1, 16385 * 4, gain, 1, 1, 4, nullptr, 0,
                                                   4.0f, 8.0f, "apple-gainmap", nullptr));
  EXPECT_TRUE(log.Has("apple-gainmap skip size 16385x1"));
  EXPECT_FALSE(pellcore::ComposeAppleGainMapLinear(image, base.data(), 4, 1, 16, gain, 1, 1, 4, nullptr, 0, 1.0f, 8.0f,
                                                   "apple-gainmap", nullptr));
  // Every ordering comparison with NaN is false, so a test for "at most 1" alone would let it
  // through. The headroom has to be proven greater than 1.
  EXPECT_FALSE(pellcore::ComposeAppleGainMapLinear(image, base.data(), 4, 1, 16, gain, 1, 1, 4, nullptr, 0, NAN, 8.0f,
                                                   "apple-gainmap", nullptr));
  // The three refusals share one image, so this covers them all: none may leave a partly built
  // side channel behind.
  EXPECT_FALSE(image.hdrSide);
}

}  // namespace
