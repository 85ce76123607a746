// The OpenEXR decoder through the format table's row (its module), over files written with
// the OpenEXR library and changed by its tools, pixels checked against the values written.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <OpenEXR/ImfRgbaFile.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "core/color/HdrSideChannel.h"
#include "core/color/HdrTransfer.h"
#include "tests/core/decoders/ModuleDecoderTest.h"

namespace {

using dectest::PixelAt;
using pellcore::ImageData;

// The offset table of a file of one chunk: the 8 bytes that point just past themselves; 0
// when there is none.
size_t OneChunkTable(const std::vector<uint8_t>& file) {
  for (size_t p = 8; p + 16 <= file.size(); ++p) {
    uint64_t v = 0;
    std::memcpy(&v, file.data() + p, 8);
    if (v == p + 8) return p;
  }
  return 0;
}

class ExrTest : public dectest::ModuleDecoderTest {
 protected:
  ExrTest() : ModuleDecoderTest("OpenEXR") {}
  // A w x h file of one pixel value, written by the OpenEXR library.
  std::vector<uint8_t> Write(const char* name, int w, int h, Imf::Rgba value,
                             Imf::Compression compression = Imf::ZIP_COMPRESSION) {
    const std::string path = (dir_.path() / name).string();
    std::vector<Imf::Rgba> px(size_t(w) * h, value);
    {
      Imf::RgbaOutputFile file(path.c_str(), w, h, Imf::WRITE_RGBA, 1, Imath::V2f(0, 0), 1, Imf::INCREASING_Y,
                               compression);
      file.setFrameBuffer(px.data(), 1, size_t(w));
      file.writePixels(h);
    }
    return testsupport::ReadBytes(path);
  }
};

TEST_F(ExrTest, HalfAlphaIsPremultipliedInSdrAndStoredInTheSideChannel) {
  const auto file = Write("half.exr", 4, 4, Imf::Rgba(0.5f, 0.5f, 0.5f, 0.5f));
  ImageData closed;
  ASSERT_TRUE(Decode(file, closed));
  EXPECT_EQ(closed.hdrSide, nullptr);
  uint8_t opaque[3];
  pellcore::hdr::TonemapSceneLinearToBgrRwtmo(0.5f, 0.5f, 0.5f, opaque);
  const auto p = PixelAt(closed, 1, 1);
  EXPECT_EQ(p.a, 128);
  EXPECT_NEAR(p.r, opaque[2] * 128 / 255, 1);
}

TEST_F(ExrTest, SideChannelKeepsStoredValues) {
  // Bright enough that the side channel is attached; alpha 0.5 is not applied twice.
  const auto file = Write("bright.exr", 2, 2, Imf::Rgba(3.0f, 0.25f, 0.0f, 0.5f));
  pellcore::hdr::SetGate(true, 8.0f);
  ImageData out;
  ASSERT_TRUE(Decode(file, out));
  ASSERT_NE(out.hdrSide, nullptr);
  const auto* side = reinterpret_cast<const uint16_t*>(out.hdrSide.get());
  const float* halves = pellcore::hdr::HalfToFloatTable();
  EXPECT_NEAR(halves[side[1]], 0.25f, 0.01f);
  EXPECT_NEAR(halves[side[3]], 0.5f, 0.01f);
}

TEST_F(ExrTest, NanAndNegativeAlphaAreZeroAndLargeAlphaOne) {
  struct Case {
    const char* name;
    float alpha;
    int expected;
  } cases[] = {{"nan", std::numeric_limits<float>::quiet_NaN(), 0}, {"negative", -0.5f, 0}, {"seven", 7.0f, 255}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = Write("alpha.exr", 2, 2, Imf::Rgba(1.0f, 1.0f, 1.0f, c.alpha));
    ImageData out;
    ASSERT_TRUE(Decode(file, out));
    EXPECT_EQ(PixelAt(out, 0, 0).a, c.expected);
  }
}

TEST_F(ExrTest, FileTinyexrRejectsFallsBackToFreeImageWithOneLogLine) {
  Write("plain.exr", 8, 8, Imf::Rgba(0.0f, 1.0f, 0.0f, 1.0f), Imf::NO_COMPRESSION);
  // B44 in tiles: tinyexr has no B44 decoder, OpenEXR (inside FreeImage) has.
  dectest::MustRunIn(dir_, "exrmaketiled -z b44 -t 4 4 plain.exr b44.exr");
  const auto file = testsupport::ReadBytes(dir_ / "b44.exr");
  const size_t before = Log().Find("exr tinyexr err").size();
  ImageData out;
  ASSERT_TRUE(Decode(file, out));
  EXPECT_EQ(Log().Find("exr tinyexr err").size(), before + 1);
  EXPECT_EQ(out.width, 8u);
  EXPECT_GT(PixelAt(out, 4, 4).g, 150);
  EXPECT_LT(PixelAt(out, 4, 4).r, 10);
}

TEST_F(ExrTest, ChromaticitiesAreNotApplied) {
  Write("plain.exr", 2, 2, Imf::Rgba(0.2f, 0.2f, 0.2f, 1.0f));
  dectest::MustRunIn(dir_, "exrstdattr -chromaticities 0.7 0.3 0.2 0.7 0.1 0.05 0.33 0.33 plain.exr tagged.exr");
  ImageData plain, tagged;
  ASSERT_TRUE(Decode(testsupport::ReadBytes(dir_ / "plain.exr"), plain));
  ASSERT_TRUE(Decode(testsupport::ReadBytes(dir_ / "tagged.exr"), tagged));
  EXPECT_EQ(PixelAt(plain, 0, 0).r, PixelAt(tagged, 0, 0).r);
}

TEST_F(ExrTest, HostileFilesAreRefused) {
  const auto file = Write("h.exr", 16, 16, Imf::Rgba(1.0f, 0.0f, 0.0f, 1.0f));
  std::vector<HostileCase> cases;
  // Cut inside the header (FreeImage's reader would not come back from those), inside the
  // offset table and inside the pixel data.
  for (size_t cut : {size_t(4), size_t(40), size_t(200), file.size() / 2, file.size() - 1})
    cases.push_back({"truncated", std::vector<uint8_t>(file.begin(), file.begin() + cut)});
  cases.push_back({"magic only", {0x76, 0x2F, 0x31, 0x01}});
  ExpectRefused(cases, true);
  dectest::StaleToken stale;
  ImageData out;
  EXPECT_FALSE(Decode(file, out, &stale.token));
}

// A file whose header and offsets hold but whose one chunk tinyexr cannot decode: tinyexr
// fails, FreeImage gets the file, and no plane tinyexr allocated for it is left behind.
TEST_F(ExrTest, UndecodableChunkLeavesNothingBehind) {
  const auto file = Write("one_chunk.exr", 16, 16, Imf::Rgba(1.0f, 0.5f, 0.0f, 1.0f));
  // One ZIP chunk of 16 lines.
  const size_t table = OneChunkTable(file);
  ASSERT_NE(table, 0u);
  const size_t chunk = table + 8;
  auto lineOutside = file;
  lineOutside[chunk + 2] = 0x10;  // line 1 << 20 of a 16-line picture
  auto dataGarbled = file;
  for (size_t i = chunk + 8; i < chunk + 8 + 6 && i < file.size(); ++i) dataGarbled[i] ^= 0xA5;
  for (const auto& bad : {lineOutside, dataGarbled}) {
    const size_t before = Log().Find("exr tinyexr err").size();
    ImageData out;
    (void)Decode(bad, out);
    EXPECT_EQ(Log().Find("exr tinyexr err").size(), before + 1);
  }
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

// tinyexr copies a PIZ chunk's bitmap range and reads its Huffman length before it checks
// them against the chunk (found by fuzzing: a range past the end of the file): such a chunk
// is refused before tinyexr, while PIZ files as the library writes them decode.
TEST_F(ExrTest, PizChunkHeaderMustLieInsideItsChunk) {
  const auto file = Write("piz.exr", 16, 16, Imf::Rgba(0.5f, 0.25f, 1.0f, 1.0f), Imf::PIZ_COMPRESSION);
  ImageData out;
  ASSERT_TRUE(Decode(file, out));
  EXPECT_EQ(out.width, 16u);
  const size_t table = OneChunkTable(file);
  ASSERT_NE(table, 0u);
  const size_t piz = table + 8 + 8;  // after the chunk's line and byte count
  auto bitmapPastEnd = file;
  bitmapPastEnd[piz] = 0, bitmapPastEnd[piz + 1] = 0, bitmapPastEnd[piz + 2] = 0xFF, bitmapPastEnd[piz + 3] = 0x1F;
  auto negativeLength = file;
  const uint32_t range = uint32_t(file[piz + 2] | file[piz + 3] << 8) - uint32_t(file[piz] | file[piz + 1] << 8) + 1;
  const size_t lengthAt = piz + 4 + (range <= 8192 ? range : 0);
  ASSERT_LT(lengthAt + 4, file.size());
  for (size_t i = 0; i < 4; ++i) negativeLength[lengthAt + i] = 0xFF;  // a negative length
  const auto found = testsupport::ReadBytes(testsupport::SourceDir() / "fuzz/corpus/exr/found_piz_bitmap_past_the_end");
  ASSERT_FALSE(found.empty());
  const std::vector<uint8_t>* const refused[] = {&bitmapPastEnd, &negativeLength, &found};
  for (const std::vector<uint8_t>* bad : refused) {
    ImageData none;
    EXPECT_FALSE(Decode(*bad, none));
  }
}

// FreeImage's OpenEXR reader reads channel lists and fixed-size values by their form, not by
// the size the attribute states, and then waits on the sizes it reads out of step: a file
// tinyexr refuses goes to FreeImage only when every value fills its stated size.
TEST_F(ExrTest, FallbackNeedsEveryValueToFillItsSize) {
  // Found by fuzzing: a channel list 8 bytes shorter than its size, no data window.
  const auto found =
      testsupport::ReadBytes(testsupport::SourceDir() / "fuzz/corpus/exr/found_chlist_shorter_than_its_size");
  ASSERT_FALSE(found.empty());
  ImageData out;
  EXPECT_FALSE(Decode(found, out));
  // The tiled B44 file FreeImage reads, with one byte more in its compression value.
  Write("plain.exr", 8, 8, Imf::Rgba(0.0f, 1.0f, 0.0f, 1.0f), Imf::NO_COMPRESSION);
  dectest::MustRunIn(dir_, "exrmaketiled -z b44 -t 4 4 plain.exr b44.exr");
  const auto b44 = testsupport::ReadBytes(dir_ / "b44.exr");
  ASSERT_TRUE(Decode(b44, out));
  const char kName[] = "compression\0compression\0";
  auto at = std::search(b44.begin(), b44.end(), kName, kName + sizeof kName - 1);
  ASSERT_NE(at, b44.end());
  const size_t sizeAt = size_t(at - b44.begin()) + sizeof kName - 1;
  auto longer = b44;
  longer[sizeAt] = 2;
  longer.insert(longer.begin() + ptrdiff_t(sizeAt + 5), 0);
  ImageData none;
  EXPECT_FALSE(Decode(longer, none));
  EXPECT_EQ(none.pixels, nullptr);
  // Found by fuzzing: a mangled compression name makes tinyexr refuse a 12 x 184,549,377 data
  // window, and OpenEXR inside FreeImage sized its line table from it (1.4 GB).
  const auto tall = testsupport::ReadBytes(testsupport::SourceDir() / "fuzz/corpus/exr/found_window_beyond_the_buffer_rule");
  ASSERT_FALSE(tall.empty());
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  EXPECT_FALSE(Decode(tall, none));
  getrusage(RUSAGE_SELF, &after);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 256 * 1024);  // KiB
}

// A tiled file for OpenEXR inside FreeImage is held to the budget at the full size of all its
// tiles, which OpenEXR decodes whole however little of them the picture covers (found by
// fuzzing: 15683 tiles of 4 x 65028 pixels over a picture 8 lines high, half a minute).
TEST_F(ExrTest, FallbackHoldsTiledFilesToTheirTiles) {
  testsupport::ScopedEnv budget("PELLORA_IMAGE_BUDGET_MB", "64");
  Write("plain.exr", 1024, 8, Imf::Rgba(0.0f, 1.0f, 0.0f, 1.0f), Imf::NO_COMPRESSION);
  // B44 in tiles: tinyexr has no B44 decoder, OpenEXR (inside FreeImage) has.
  dectest::MustRunIn(dir_, "exrmaketiled -z b44 -t 4 8 plain.exr fit.exr");
  dectest::MustRunIn(dir_, "exrmaketiled -z b44 -t 4 16384 plain.exr tall.exr");
  ImageData out;
  ASSERT_TRUE(Decode(testsupport::ReadBytes(dir_ / "fit.exr"), out));
  EXPECT_EQ(out.width, 1024u);
  ImageData none;
  EXPECT_FALSE(Decode(testsupport::ReadBytes(dir_ / "tall.exr"), none));  // 256 tiles of 4 x 16384
  const auto found =
      testsupport::ReadBytes(testsupport::SourceDir() / "fuzz/corpus/exr/found_tiles_far_taller_than_the_picture");
  ASSERT_FALSE(found.empty());
  EXPECT_FALSE(Decode(found, none));
}

// Tiled files of every level layout count all their chunks (each must lie inside the data)
// and decode through tinyexr; a tile whose coordinates lie outside the grid (found by fuzzing:
// tinyexr multiplied them by the tile side in int) is refused before tinyexr.
TEST_F(ExrTest, TilesOfEveryLevelLayoutAndTilesOutsideTheGrid) {
  Write("plain.exr", 37, 21, Imf::Rgba(0.25f, 0.5f, 1.0f, 1.0f), Imf::NO_COMPRESSION);
  for (const char* options : {"-t 16 16", "-m -t 16 16", "-m -u -t 8 8", "-r -t 16 8", "-r -u -t 4 4"}) {
    SCOPED_TRACE(options);
    dectest::MustRunIn(dir_, std::string("exrmaketiled ") + options + " plain.exr tiled.exr");
    const size_t before = Log().Find("exr tinyexr err").size();
    ImageData out;
    ASSERT_TRUE(Decode(testsupport::ReadBytes(dir_ / "tiled.exr"), out));
    EXPECT_EQ(Log().Find("exr tinyexr err").size(), before);
    EXPECT_EQ(out.width, 37u);
    EXPECT_EQ(out.height, 21u);
  }
  const auto outside = testsupport::ReadBytes(testsupport::SourceDir() / "fuzz/corpus/exr/found_tile_outside_its_grid");
  ASSERT_FALSE(outside.empty());
  ImageData none;
  EXPECT_FALSE(Decode(outside, none));
  // A tile description stated one byte short (found by fuzzing: tinyexr read its ninth byte
  // past the value) is refused by both readers.
  dectest::MustRunIn(dir_, "exrmaketiled -t 16 16 plain.exr tiled.exr");
  auto shorter = testsupport::ReadBytes(dir_ / "tiled.exr");
  const char kName[] = "tiles\0tiledesc\0";
  auto at = std::search(shorter.begin(), shorter.end(), kName, kName + sizeof kName - 1);
  ASSERT_NE(at, shorter.end());
  const size_t sizeAt = size_t(at - shorter.begin()) + sizeof kName - 1;
  ASSERT_EQ(shorter[sizeAt], 9);
  shorter[sizeAt] = 8;
  shorter.erase(shorter.begin() + ptrdiff_t(sizeAt + 4 + 8));
  EXPECT_FALSE(Decode(shorter, none));
  EXPECT_EQ(none.pixels, nullptr);
  // One tile of 65536 x 65536 over the 37 x 21 picture (found by fuzzing): tinyexr allocates
  // each tile whole, so tiles are held to the budget, not the picture.
  dectest::MustRunIn(dir_, "exrmaketiled -t 64 64 plain.exr one.exr");
  auto wide = testsupport::ReadBytes(dir_ / "one.exr");
  ASSERT_TRUE(Decode(wide, none));
  at = std::search(wide.begin(), wide.end(), kName, kName + sizeof kName - 1);
  ASSERT_NE(at, wide.end());
  const size_t tileAt = size_t(at - wide.begin()) + sizeof kName - 1 + 4;
  for (size_t i = 0; i < 8; ++i) wide[tileAt + i] = i % 4 == 2 ? 1 : 0;
  none = ImageData();
  EXPECT_FALSE(Decode(wide, none));
  EXPECT_EQ(none.pixels, nullptr);
}

}  // namespace
