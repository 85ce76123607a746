// The HEIF module's decoder, reached through the roster as the loader reaches it.
#include <gtest/gtest.h>

#include "core/color/ColorManagement.h"
#include "core/color/HdrDefer.h"
#include "core/color/HdrSideChannel.h"
#include "tests/core/decoders/HeifBoxes.h"
#include "tests/core/decoders/ModuleDecoderTest.h"
#include "tests/support/GainMapWriter.h"
#include "tests/support/IccProfiles.h"
#include "tests/support/TestSupport.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

using pellcore::ImageData;
using pellcore::ScaleMode;
namespace hdr = pellcore::hdr;

class HeifDecodeTest : public dectest::ModuleDecoderTest {
 protected:
  HeifDecodeTest() : ModuleDecoderTest("HEIF") {}
  // A PQ HEIC of a 16-bit gradient: heif-enc writes no colour description, so it is added.
  std::vector<uint8_t> PqHeic(uint16_t transfer = 16) {
    const auto plain = dectest::MakeFile(dir_, GridCommand("-size 64x48 gradient:white-blue -depth 16", 2, 2, "-b 10"),
                                         "t.heic");
    return dectest::AddHeifNclx(plain, 9, transfer, 9, true);
  }
  // heif-enc writes a grid only from tiles: the picture cut into cols x rows files, encoded
  // into t.heic.
  static std::string GridCommand(const std::string& picture, int cols, int rows, const std::string& options) {
    return "/usr/bin/convert " + picture + " in.png && /usr/bin/convert in.png -crop " + std::to_string(cols) + "x" +
           std::to_string(rows) + "@ +repage +adjoin tile-%d.png && i=0 && for y in $(seq 1 " + std::to_string(rows) +
           "); do for x in $(seq 1 " + std::to_string(cols) + "); do mv tile-$i.png grid-0$y-0$x.png; i=$((i+1)); "
           "done; done && heif-enc " + options + " -T grid-01-01.png -o t.heic >/dev/null";
  }
};

// Each against heif-convert's decode of the same file; libheif decodes both, so only
// rounding may differ: within 1 for opaque pictures, within 2 where libyuv premultiplies.
TEST_F(HeifDecodeTest, PixelsMatchAnIndependentDecode) {
  struct Case {
    const char* name;
    const char* picture;
    const char* options;
    bool alpha;
  } cases[] = {
      {"opaque", "-size 96x64 gradient:red-blue -depth 8", "-q 90", false},
      {"lossless", "-size 33x17 -seed 7 plasma:fractal -depth 8", "-L -p chroma=444 --matrix_coefficients=0", false},
      {"alpha image", "-size 64x40 gradient:red-blue -alpha set -channel A -fx i/w +channel -depth 8", "-q 90", true},
      {"premultiplied alpha", "-size 64x40 gradient:red-blue -alpha set -channel A -fx j/h +channel -depth 8",
       "-q 90 --premultiplied-alpha", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = dectest::MakeFile(dir_,
                                        std::string("/usr/bin/convert ") + c.picture + " in.png && heif-enc " +
                                            c.options + " in.png -o t.heic >/dev/null && heif-convert t.heic ref.png >/dev/null",
                                        "t.heic");
    const auto ref = dectest::ReferenceRgba(dir_, "ref.png");
    ImageData out;
    ASSERT_TRUE(Decode(file, out));
    EXPECT_EQ(out.stride, out.width * 4);
    EXPECT_EQ(out.originalWidth, out.width);
    EXPECT_EQ(out.orientation, 1u);
    EXPECT_FALSE(out.animated);
    EXPECT_LE(dectest::MaxDiffToReference(out, ref), c.alpha ? 2 : 1);
    EXPECT_EQ(dectest::PixelAt(out, 0, 0).a == 255, !c.alpha);
  }
}

// The primary image is decoded whole whatever the box, also when the file carries a small
// thumbnail image of its own.
TEST_F(HeifDecodeTest, BoxNeverPicksTheEmbeddedThumbnail) {
  const auto file = dectest::MakeFile(
      dir_,
      "/usr/bin/convert -size 300x200 gradient:red-blue -depth 8 in.png && heif-enc -t 32 in.png -o t.heic >/dev/null",
      "t.heic");
  for (uint32_t box : {0u, 16u, 32u, 256u}) {
    ImageData out;
    ASSERT_TRUE(Decode(file, out, nullptr, box));
    EXPECT_EQ(out.width, 300u) << box;
    EXPECT_EQ(out.height, 200u) << box;
  }
}

TEST_F(HeifDecodeTest, PqWithTheGateOffIsToneMappedWithoutSideChannel) {
  const auto pq = PqHeic();
  ImageData out;
  ASSERT_TRUE(Decode(pq, out));
  EXPECT_EQ(out.hdrSide, nullptr);
  EXPECT_EQ(out.width, 64u);
  // Tone mapping worked out by hand on a lossless grey of code 512 of 1023: PQ gives 92.70 nits,
  // 0.4566 of SDR white (203 nits); the curve halves it to 0.2283, sRGB-encoded 131.37 of 255,
  // which the dither rounds to 131 or 132 (the 8-bit road would give 128).
  const auto grey = dectest::MakeFile(dir_,
                                      "/usr/bin/convert -size 16x16 xc:'rgb(50%,50%,50%)' -depth 16 grey.png && "
                                      "heif-enc -L -b 10 -p chroma=444 --matrix_coefficients=0 grey.png -o grey.heic"
                                      " >/dev/null",
                                      "grey.heic");
  ImageData flat;
  ASSERT_TRUE(Decode(dectest::AddHeifNclx(grey, 9, 16, 0, true), flat));
  for (uint32_t y = 0; y < 16; ++y)
    for (uint32_t x = 0; x < 16; ++x) {
      const auto p = dectest::PixelAt(flat, x, y);
      EXPECT_TRUE(p.r >= 131 && p.r <= 132 && p.g == p.r && p.b == p.r)
          << x << "," << y << ": " << p.r << " " << p.g << " " << p.b;
    }
  EXPECT_TRUE(Log().Find("heif-cicp").empty());
}

TEST_F(HeifDecodeTest, PqAndHlgWithTheGateOnGetASideChannelAtOnce) {
  hdr::SetGate(true, 4.0f);
  for (uint16_t tf : {uint16_t(16), uint16_t(18)}) {
    ImageData out;
    ASSERT_TRUE(Decode(PqHeic(tf), out)) << tf;
    EXPECT_NE(out.hdrSide, nullptr) << tf;
    EXPECT_EQ(out.hdrSideWidth, 64u);
  }
  EXPECT_FALSE(Log().Find("heif-cicp 64x48 bpp=10 tf=16 prim=9 ok=1").empty());
}

// The deferred step holds the 16-bit image itself: it runs after the decoder, its slot and
// the file's bytes are gone.
TEST_F(HeifDecodeTest, DeferredSideChannelOutlivesTheDecode) { ExpectDeferredSideChannel(PqHeic(), "heif-cicp"); }

// Past 16384 pixels a side the 16-bit road gives way to the 8-bit one.
TEST_F(HeifDecodeTest, WidePqFallsBackToTheEightBitRoad) {
  const auto wide = dectest::AddHeifNclx(
      dectest::MakeFile(dir_,
                        "/usr/bin/convert -size 10000x48 gradient:white-blue -depth 16 grid-01-01.png && "
                        "/usr/bin/convert -size 10000x48 gradient:blue-white -depth 16 grid-01-02.png && "
                        "heif-enc -b 10 -T grid-01-01.png -o t.heic >/dev/null",
                        "t.heic"),
      9, 16, 9, true);
  ImageData out;
  ASSERT_TRUE(Decode(wide, out));
  EXPECT_EQ(out.width, 20000u);
  EXPECT_EQ(out.height, 48u);
  EXPECT_EQ(Log().Find("heif tf=16 고정밀 경로 폴백 — 8bit SDR").size(), 1u);
}

// Without any colour description the picture is taken as sRGB: on a wide-gamut display it
// is converted exactly as a file that says sRGB.
TEST_F(HeifDecodeTest, NoColourProfileIsConvertedAsSrgb) {
  const auto icc = testsupport::WideGamutProfileBytes();
  testsupport::WriteBytes(dir_ / "wide.icc", icc);
  const auto bare = dectest::MakeFile(
      dir_, "/usr/bin/convert -size 64x48 gradient:red-lime in.png && heif-enc -q 90 in.png -o t.heic >/dev/null",
      "t.heic");
  ImageData raw;
  ASSERT_TRUE(Decode(bare, raw));
  pellcore::SetColorManagementEnabled(true);
  ASSERT_TRUE(pellcore::SetMonitorProfile((dir_ / "wide.icc").wstring().c_str()));
  ImageData bareOut, srgbOut;
  ASSERT_TRUE(Decode(bare, bareOut));
  ASSERT_TRUE(Decode(dectest::AddHeifNclx(bare, 1, 13, 2, true), srgbOut));
  EXPECT_NE(dectest::PixelAt(bareOut, 0, 0).r, dectest::PixelAt(raw, 0, 0).r);
  for (uint32_t x = 0; x < 64; x += 7) {
    EXPECT_EQ(dectest::PixelAt(bareOut, x, 10).r, dectest::PixelAt(srgbOut, x, 10).r) << x;
    EXPECT_EQ(dectest::PixelAt(bareOut, x, 10).g, dectest::PixelAt(srgbOut, x, 10).g) << x;
  }
}

// A profile is used up to 16 MiB; a larger one is passed over as if there were none.
TEST_F(HeifDecodeTest, ProfileAbove16MiBIsIgnored) {
  const auto bare = dectest::MakeFile(
      dir_, "/usr/bin/convert -size 64x48 gradient:red-lime in.png && heif-enc -q 90 in.png -o t.heic >/dev/null",
      "t.heic");
  auto wide = testsupport::WideGamutProfileBytes();
  pellcore::SetColorManagementEnabled(true);
  ImageData none, small, huge;
  ASSERT_TRUE(Decode(bare, none));
  ASSERT_TRUE(Decode(dectest::AddHeifIcc(bare, wide), small));
  wide.resize(16u * 1024 * 1024 + 1, 0);
  ASSERT_TRUE(Decode(dectest::AddHeifIcc(bare, wide), huge));
  EXPECT_NE(dectest::PixelAt(small, 0, 24).r, dectest::PixelAt(none, 0, 24).r);
  for (uint32_t x = 0; x < 64; x += 9) {
    EXPECT_EQ(dectest::PixelAt(huge, x, 24).r, dectest::PixelAt(none, x, 24).r) << x;
    EXPECT_EQ(dectest::PixelAt(huge, x, 24).g, dectest::PixelAt(none, x, 24).g) << x;
  }
}

TEST_F(HeifDecodeTest, HostileFilesAreRefusedBeforeDecoding) {
  const auto good = dectest::MakeFile(dir_, GridCommand("-size 32x32 xc:red -depth 8", 2, 2, ""), "t.heic");
  ExpectRefused({
                    {"empty", {}},
                    {"header only", std::vector<uint8_t>(good.begin(), good.begin() + 40)},
                    {"truncated in the picture data", std::vector<uint8_t>(good.begin(), good.end() - 20)},
                    {"65536 x 65536 claimed", dectest::SetHeifGridSize(good, 65536, 65536)},
                    {"2^29 + 1 pixels claimed", dectest::SetHeifGridSize(good, 65536, 8193)},
                    // The grid's own output size against a 32 x 32 size property: libheif
                    // would make and fill a canvas of that size.
                    {"grid of 4200 x 4200 behind a 32 x 32 size", dectest::SetHeifGridSize(good, 4200, 4200, false)},
                    // A long side lets libheif's side limit through a square canvas.
                    {"grid of 20000 x 20000 behind a 20000 x 48 size",
                     dectest::SetHeifGridSize(dectest::SetHeifGridSize(good, 20000, 48), 20000, 20000, false)},
                    // Both sides below the long side's limit, the canvas far beyond the size.
                    {"grid of 14441 x 27759 behind a 24 x 27920 size",
                     dectest::SetHeifGridSize(dectest::SetHeifGridSize(good, 24, 27920), 14441, 27759, false)},
                    // Found by fuzzing: libheif reads a grid descriptor at the end of the idat
                    // box on into the next box, which gives a 14441 x 27759 canvas.
                    {"grid descriptor read past its box",
                     testsupport::ReadBytes(testsupport::SourceDir() /
                                            "fuzz/corpus/heif/found_grid_descriptor_read_past_its_box")},
                    // Found by fuzzing: libheif keeps the last meta box, here a second file's
                    // with that grid, behind a good first one.
                    {"grid in a second meta box",
                     testsupport::ReadBytes(testsupport::SourceDir() /
                                            "fuzz/corpus/heif/found_grid_in_a_second_meta_box")},
                    {"good file, then one with a grid of 14441 x 27759 behind a 24 x 27920 size",
                     [&] {
                       auto both = good;
                       const auto bad =
                           dectest::SetHeifGridSize(dectest::SetHeifGridSize(good, 24, 27920), 14441, 27759, false);
                       both.insert(both.end(), bad.begin(), bad.end());
                       return both;
                     }()},
                    // libheif aborts on an identity image of an item it holds no picture for.
                    {"identity of an item that is no picture",
                     dectest::SetHeifItemType(dectest::SetHeifItemType(good, "grid", "iden"), "hvc1", "hvc2")},
                    {"grid of an item that is no picture", dectest::SetHeifItemType(good, "hvc1", "hvc2")},
                },
                true);
}

// A real file followed by a copy of itself (two meta boxes, the second kept by libheif)
// passes the canvas check and decodes as the file alone.
TEST_F(HeifDecodeTest, AFileFollowedByACopyOfItselfDecodes) {
  const auto good = dectest::MakeFile(
      dir_, "/usr/bin/convert -size 40x24 gradient:red-blue in.png && heif-enc in.png -o t.heic >/dev/null", "t.heic");
  auto twice = good;
  twice.insert(twice.end(), good.begin(), good.end());
  ImageData alone, both;
  ASSERT_TRUE(Decode(good, alone));
  ASSERT_TRUE(Decode(twice, both));
  ASSERT_EQ(both.width, 40u);
  ASSERT_EQ(both.height, 24u);
  EXPECT_EQ(std::memcmp(alone.pixels.get(), both.pixels.get(), size_t(alone.stride) * alone.height), 0);
}

// The picture size in each layout heif-enc writes is read from the tile's parameter sets:
// a tile whose size property is smaller than its coded blocks is refused before decoding.
TEST_F(HeifDecodeTest, TileCodedBeyondItsSizeIsRefused) {
  struct Case {
    const char* name;
    const char* options;
  } cases[] = {
      {"4:2:0", "-q 80"},
      {"4:2:2", "-q 80 -p chroma=422"},
      {"4:4:4 lossless", "-L -p chroma=444 --matrix_coefficients=0"},
      {"10 bits", "-b 10 -q 80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = dectest::MakeFile(dir_,
                                        std::string("/usr/bin/convert -size 200x130 gradient:red-blue in.png && "
                                                    "heif-enc ") +
                                            c.options + " in.png -o t.heic >/dev/null",
                                        "t.heic");
    ImageData out;
    ASSERT_TRUE(Decode(file, out));
    EXPECT_EQ(out.width, 200u);
    // The tile is coded in whole blocks past 200 x 130; a size of 128 x 128 leaves it past that.
    EXPECT_FALSE(Decode(dectest::SetHeifTileSize(file, 128, 128), out));
    EXPECT_TRUE(Decode(dectest::SetHeifTileSize(file, 193, 129), out));
  }
}

// An Apple HEIC: heif-enc's thumbnail made the auxiliary gain map (an "auxl" reference and
// the Apple "auxC" type written here), the headroom carried over from the JPEG's XMP or its
// maker note. The map is the flat grey picture's thumbnail: its code is the picture's grey.
TEST_F(HeifDecodeTest, AppleAuxiliaryGainMapGivesASideChannel) {
  const auto flat = gainmaptest::FlatJpeg(64, 32, 240, 240, 240);
  const std::string xmp = gainmaptest::AppleMapXmp("2.5", false);
  const auto exif = gainmaptest::AppleMakerNoteExif(1, 1, 5, 1000);  // 2.65 stops
  struct Case {
    const char* name;
    std::vector<uint8_t> jpeg;
    const char* logged;
    double headroom;
  } cases[] = {
      {"xmp", gainmaptest::WithSegments(flat, gainmaptest::XmpSegment(xmp)), "apple-heic src=xmp Hc=2.500 ok=1", 2.5},
      {"maker note",
       gainmaptest::WithSegments(flat, gainmaptest::Segment(0xE1, std::string("Exif\0\0", 6) +
                                                                     std::string(exif.begin(), exif.end()))),
       "apple-heic src=maker Hc=6.27", std::exp2(2.65)},
  };
  hdr::SetGate(true, 16.0f);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::WriteBytes(dir_ / "in.jpg", c.jpeg);
    const auto made = dectest::MakeFile(
        dir_, "heif-enc -L -p chroma=444 --matrix_coefficients=0 -t 16 in.jpg -o t.heic >/dev/null", "t.heic");
    const auto file = dectest::MakeThumbnailAuxiliary(made, "urn:com:apple:photo:2020:aux:hdrgainmap");
    ImageData out;
    ASSERT_TRUE(Decode(file, out, nullptr, 0));
    ASSERT_NE(out.hdrSide, nullptr);
    ASSERT_EQ(out.hdrSideWidth, 64u);
    EXPECT_FALSE(Log().Find(c.logged).empty()) << testing::PrintToString(Log().Find("apple-heic"));
    const auto px = dectest::PixelAt(out, 20, 10);
    auto srgb = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    const double code = px.b / 255.0;
    const double rec709 = code < 0.081 ? code / 4.5 : std::pow((code + 0.099) / 1.099, 1 / 0.45);
    const double want = srgb(px.r / 255.0) * (1 + (c.headroom - 1) * rec709);
    const auto* side = reinterpret_cast<const uint16_t*>(out.hdrSide.get());
    const float got = hdr::HalfToFloatTable()[side[(10 * 64 + 20) * 4 + 0]];
    EXPECT_NEAR(got, want, want * 0.02);
  }
  hdr::SetGate(false, 1.0f);
  ImageData off;
  ASSERT_TRUE(Decode(dectest::MakeThumbnailAuxiliary(testsupport::ReadBytes(dir_ / "t.heic"),
                                                    "urn:com:apple:photo:2020:aux:hdrgainmap"),
                     off, nullptr, 0));
  EXPECT_EQ(off.hdrSide, nullptr) << "the gate off gives no side channel";
}

TEST_F(HeifDecodeTest, StaleTokenStopsTheDecode) {
  dectest::StaleToken stale;
  for (const auto& file : {PqHeic(), dectest::AddHeifNclx(PqHeic(), 1, 13, 6, true)}) {
    ImageData out;
    EXPECT_FALSE(Decode(file, out, &stale.token));
  }
}

}  // namespace

// Layouts heif-enc 1.19 writes beside the single 8-bit item: a grid of tiles, 10-bit samples
// (heif-convert writes those as 16-bit PNG, so rounding to 8 bits may differ by 2), both.
TEST_F(HeifDecodeTest, GridsAndTenBitFilesMatchHeifConvert) {
  struct Case {
    const char* name;
    std::string command;
    int within;
  } cases[] = {
      {"grid", GridCommand("-size 256x192 -seed 3 plasma:fractal -depth 8", 2, 2, "-q 90"), 1},
      {"10 bits", "/usr/bin/convert -size 96x64 gradient:red-blue -depth 16 in.png && heif-enc -q 90 in.png -o t.heic "
                  ">/dev/null", 2},
      {"10-bit grid", GridCommand("-size 256x192 gradient:lime-blue -depth 16", 2, 2, "-q 90"), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = dectest::MakeFile(dir_, c.command + " && heif-convert t.heic ref.png >/dev/null", "t.heic");
    ImageData out;
    ASSERT_TRUE(Decode(file, out));
    EXPECT_LE(dectest::MaxDiffToReference(out, dectest::ReferenceRgba(dir_, "ref.png")), c.within);
  }
}

// Tiles under 64 pixels a side, which libheif 1.19 pastes in a varying order when its threads
// decode them (heif-convert's own output then differs from run to run at the tile edges):
// each decode gives the same pixels, close to those written.
TEST_F(HeifDecodeTest, SmallTilesDecodeTheSameEveryTime) {
  const auto file =
      dectest::MakeFile(dir_, GridCommand("-size 128x96 -seed 3 plasma:fractal -depth 8", 2, 2, "-q 95"), "t.heic");
  const auto written = dectest::ReferenceRgba(dir_, "in.png");
  ImageData first;
  ASSERT_TRUE(Decode(file, first));
  EXPECT_LE(dectest::MaxDiffToReference(first, written), 40);
  for (int run = 0; run < 8; ++run) {
    ImageData out;
    ASSERT_TRUE(Decode(file, out));
    ASSERT_EQ(out.width, first.width);
    EXPECT_EQ(std::memcmp(out.pixels.get(), first.pixels.get(), size_t(out.stride) * out.height), 0) << run;
  }
}

namespace {

// The first HEIF decode of a fresh process, run as a child of this binary with a second
// thread reading the environment throughout: libheif's plug-in folder is not switched off
// under it (glibc's setenv and unsetenv rewrite what getenv walks, and the reader crashed).
constexpr const char* kFirstDecodeChild = "PELLORA_HEIF_FIRST_DECODE";

TEST_F(HeifDecodeTest, FirstDecodeChild) {
  if (!std::getenv(kFirstDecodeChild)) GTEST_SKIP() << "run by FirstDecodeLeavesOtherThreadsTheirEnvironment";
  const auto file = dectest::MakeFile(
      dir_, "/usr/bin/convert -size 64x48 gradient:red-blue -depth 8 in.png && heif-enc in.png -o t.heic >/dev/null",
      "t.heic");
  std::atomic<bool> done{false}, seen{false};
  std::thread reader([&] {
    while (!done.load())
      if (std::getenv("LIBHEIF_PLUGIN_PATH")) seen = true;
  });
  char** const before = environ;
  std::vector<std::string> entries;
  for (char** e = environ; *e; ++e) entries.emplace_back(*e);
  ImageData out;
  const bool decoded = Decode(file, out);
  done = true;
  reader.join();
  EXPECT_TRUE(decoded);
  EXPECT_FALSE(seen.load());
  EXPECT_EQ(environ, before);
  std::vector<std::string> after;
  for (char** e = environ; *e; ++e) after.emplace_back(*e);
  EXPECT_EQ(after, entries);
}

TEST(HeifFirstDecodeTest, FirstDecodeLeavesOtherThreadsTheirEnvironment) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "LIBHEIF_PLUGIN_PATH=", 20) != 0 && std::strncmp(*e, "GTEST_", 6) != 0) env.emplace_back(*e);
  env.push_back(std::string(kFirstDecodeChild) + "=1");
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=HeifDecodeTest.FirstDecodeChild";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
