// Size probes a host asks for before anything is decoded, and the routines behind them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/browse/ThumbDiskCache.h"
#include "core/browse/ThumbWorkerPool.h"
#include "core/engine/DecodeSteps.h"
#include "tests/core/engine/host_testutil.h"

namespace {

using namespace enginetest;
using testsupport::Quote;

std::wstring W(const std::filesystem::path& p) { return pellcore::PathToWide(p.string()); }

// Writes the low bytes of v first and drops the rest. A negative side cast to uint32_t keeps its
// bit pattern, so -50 in four bytes comes out as CE FF FF FF.
void Le(std::vector<uint8_t>& b, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// A BMP file header and info header of the given size, without pixels.
std::vector<uint8_t> BmpHead(uint32_t headerSize, int32_t w, int32_t h) {
  std::vector<uint8_t> b = {'B', 'M'};
  Le(b, 14 + headerSize, 4);
  Le(b, 0, 4);
  Le(b, 14 + headerSize, 4);
  Le(b, headerSize, 4);
  // The 12-byte header stores its sides in 16 bits, while the longer headers use 32.
  if (headerSize == 12) {
    Le(b, uint32_t(w), 2);
    Le(b, uint32_t(h), 2);
    Le(b, 1, 2);
    Le(b, 24, 2);
  } else {
    Le(b, uint32_t(w), 4);
    Le(b, uint32_t(h), 4);
    Le(b, 1, 2);
    Le(b, 24, 2);
    // The fields written so far take 30 bytes. A 40-byte header is therefore padded with 24 zero
    // bytes to 54, and a 16-byte one is already complete.
    b.resize(14 + headerSize, 0);
  }
  return b;
}

// The recorded source size, 1200 x 800, matches neither the thumbnail's own 48 x 32 nor the 30 x
// 20 file it is stored for, so a reported size shows where it came from.
pellcore::ImageData MakeThumb() {
  pellcore::ImageData t;
  t.width = 48;
  t.height = 32;
  t.stride = 48 * 4;
  t.pixels = pellcore::AllocateSharedBytes(48 * 32 * 4);
  std::fill_n(t.pixels.get(), 48 * 32 * 4, uint8_t(255));
  t.originalWidth = 1200;
  t.originalHeight = 800;
  return t;
}

// Members are destroyed in reverse order: host goes first and shuts its engine and list down while
// both folders still exist.
class FileDimsTest : public ::testing::Test {
 protected:
  void StartOn(const std::string& first) { host.StartOn(dir / first); }
  int IndexOf(const std::string& name) { return host.IndexOf(dir / name); }
  testsupport::TempDir dir;
  testsupport::TempDir cache;
  TestHost host;
};

// The cache variable points at an empty folder, so no stored thumbnail can answer in place of the
// headers.
TEST_F(FileDimsTest, HeadersAnswerUprightSizes) {
  testsupport::ScopedEnv env("XDG_CACHE_HOME", cache.path().string());
  MakeImage(dir.path(), "a.png", 30, 20);
  MakeImage(dir.path(), "b.jpg", 40, 30);
  // Orientation 6 asks for a quarter turn, so the stored 40 x 30 has to be reported as 30 x 40.
  // The # makes exiftool take the 6 as a raw number.
  ASSERT_EQ(testsupport::Run("exiftool -q -overwrite_original -Orientation#=6 " + Quote((dir / "b.jpg").string()))
                .exitCode,
            0);
  MakeImage(dir.path(), "c.gif", 17, 9);
  // A negative BMP height marks rows stored top down; the probe must report 50.
  testsupport::WriteBytes(dir / "d.bmp", BmpHead(40, 100, -50));
  testsupport::WriteBytes(dir / "e.bmp", BmpHead(12, 33, 44));
  // INT32_MIN has no positive counterpart in 32 bits, so this height cannot be turned into a size
  // and the probe must refuse it.
  testsupport::WriteBytes(dir / "f.bmp", BmpHead(40, 10, INT32_MIN));
  testsupport::WriteBytes(dir / "g.bmp", BmpHead(16, 10, 10));
  // Cut inside the height field: the sides it would give are not in the file.
  const std::vector<uint8_t> whole = BmpHead(40, 100, 50);
  // The height sits at offsets 22 to 25, so 24 bytes keep two of its four and 25 keep three. The
  // bytes that remain (32 00 00) would still read as 50, which is why the length has to be
  // checked.
  testsupport::WriteBytes(dir / "h.bmp", std::vector<uint8_t>(whole.begin(), whole.begin() + 24));
  testsupport::WriteBytes(dir / "i.bmp", std::vector<uint8_t>(whole.begin(), whole.begin() + 25));
  StartOn("a.png");
  struct Case {
    const char* name;
    bool ok;
    uint32_t w, h;
  } cases[] = {
      {"a.png", true, 30, 20}, {"b.jpg", true, 30, 40}, {"c.gif", true, 17, 9}, {"d.bmp", true, 100, 50},
      {"e.bmp", true, 33, 44}, {"f.bmp", false, 0, 0},  {"g.bmp", false, 0, 0},  {"h.bmp", false, 0, 0},
      {"i.bmp", false, 0, 0},
  };
  for (const Case& c : cases) {
    const int idx = IndexOf(c.name);
    ASSERT_GE(idx, 0) << c.name;
    // Starting from 7 proves that a failed probe writes zeros and does not just leave the
    // arguments alone.
    uint32_t w = 7, h = 7;
    EXPECT_EQ(host.engine.PeekFileDims(idx, w, h), c.ok) << c.name;
    EXPECT_EQ(w, c.w) << c.name;
    EXPECT_EQ(h, c.h) << c.name;
  }
  uint32_t w = 0, h = 0;
  EXPECT_FALSE(host.engine.PeekFileDims(-1, w, h));
  EXPECT_FALSE(host.engine.PeekFileDims(1000, w, h));
}

TEST_F(FileDimsTest, FailedProbeIsNotRepeatedAndNotedSizesWin) {
  testsupport::ScopedEnv env("XDG_CACHE_HOME", cache.path().string());
  testsupport::WriteText(dir / "a.png", "not a picture at all, just some text");
  MakeImage(dir.path(), "b.png", 30, 20);
  StartOn("a.png");
  uint32_t w = 0, h = 0;
  ASSERT_FALSE(host.engine.PeekFileDims(IndexOf("a.png"), w, h));
  // The file is now a valid PNG under the same path, so a second probe of the disk would succeed.
  // The false below shows that the first failure was remembered.
  MakeImage(dir.path(), "a.png", 30, 20);
  EXPECT_FALSE(host.engine.PeekFileDims(IndexOf("a.png"), w, h));
  // A decoded image's source size replaces the probe's, upright.
  pellcore::ImageData img = FakeImage(64 * 48 * 4, 64);
  // The file itself is 30 x 20. With orientation 6 the noted 600 x 400 must come back as 400 x
  // 600, which cannot have come from the header.
  img.originalWidth = 600;
  img.originalHeight = 400;
  img.orientation = 6;
  host.engine.NoteFileDims(IndexOf("b.png"), img);
  ASSERT_TRUE(host.engine.PeekFileDims(IndexOf("b.png"), w, h));
  EXPECT_EQ(w, 400u);
  EXPECT_EQ(h, 600u);
}

// Re-run as a child, so that each step is a process that never made or read a thumbnail.
TEST_F(FileDimsTest, ChildProbe) {
  const char* folder = std::getenv("DIMS_PROBE_FOLDER");
  if (!folder) GTEST_SKIP() << "runs only as a child";
  const std::wstring first = pellcore::PathToWide(std::string(folder) + "/a.png");
  // The storing step returns before the engine starts; the reading step is a separate run without
  // this variable.
  if (std::getenv("DIMS_PROBE_PUT")) {
    pellcore::thumbdisk::Initialize();
    std::printf("[put=%d]\n", pellcore::thumbdisk::Put(pellcore::ThumbWorkerPool::MakeCellKey(first), MakeThumb()));
    return;
  }
  host.list.SetAnchor(first, pellcore::Recurse::Off);
  Enumerate(host.list);
  host.engine.Start(&host.list);
  uint32_t w = 0, h = 0;
  // Index 0 is a.png because the parent puts no other image in the folder.
  const bool ok = host.engine.PeekFileDims(0, w, h);
  std::printf("[dims=%d %ux%u]\n", ok, w, h);
}

// Runs this test binary twice, once to store the thumbnail and once to probe, with the cache
// folder and image folder passed through the environment. The bracketed lines the child prints are
// the only result read back.
TEST_F(FileDimsTest, FreshProcessReadsTheDiskThumbnailSize) {
  MakeImage(dir.path(), "a.png", 30, 20);
  const std::string child = "env XDG_CACHE_HOME=" + Quote(cache.path().string()) +
                            " DIMS_PROBE_FOLDER=" + Quote(dir.path().string()) + " ";
  const std::string self = Quote(std::filesystem::read_symlink("/proc/self/exe").string()) +
                           " --gtest_filter=FileDimsTest.ChildProbe 2>&1";
  const auto put = testsupport::Run(child + "DIMS_PROBE_PUT=1 " + self);
  // Checked first, since without a stored thumbnail the second run would fail for an unrelated
  // reason.
  ASSERT_NE(put.output.find("[put=1]"), std::string::npos) << put.output;
  // The header alone would say 30 x 20; the cache remembers the source the thumbnail came from.
  const auto peek = testsupport::Run(child + self);
  EXPECT_NE(peek.output.find("[dims=1 1200x800]"), std::string::npos) << peek.output;
}

TEST(DecodeSteps, BoxFilterHalfAveragesBlocks) {
  pellcore::ImageData one = FakeImage(4, 1);
  one.pixels = pellcore::AllocateSharedBytes(4);
  one.width = one.height = 1;
  one.stride = 4;
  one.pixels.get()[0] = 200;
  // Halving a side of 1 would give 0, so a single pixel has to come through unchanged.
  pellcore::BoxFilterHalf(one);
  EXPECT_EQ(one.width, 1u);
  EXPECT_EQ(one.height, 1u);
  EXPECT_EQ(one.pixels.get()[0], 200);

  pellcore::ImageData img;
  img.width = 701;
  img.height = 3;
  // Rows are 2812 bytes apart but hold 2804 bytes of pixels. A filter that stepped by width * 4
  // would read row 1 from the wrong place.
  img.stride = 701 * 4 + 8;  // padded rows
  img.originalWidth = 7010;
  img.pixels = pellcore::AllocateSharedBytes(size_t(img.stride) * 3);
  // Only the first channel is filled. Column 698 of row 0 holds 698 % 256 = 186, and row 1 is 10
  // higher.
  for (uint32_t y = 0; y < 3; ++y)
    for (uint32_t x = 0; x < 701; ++x) img.pixels.get()[y * img.stride + x * 4] = uint8_t((x + 10 * y) % 256);
  // Odd sides round down: 701 x 3 becomes 350 x 1, dropping the last column and row. The last
  // block sums to 766, and 766 / 4 is cut to 191, not rounded to 192.
  pellcore::BoxFilterHalf(img);
  EXPECT_EQ(img.width, 350u);
  EXPECT_EQ(img.height, 1u);
  EXPECT_EQ(img.stride, 350u * 4);
  EXPECT_EQ(img.originalWidth, 7010u);
  // Columns 698, 699 of rows 0 and 1: (186 + 187 + 196 + 197) / 4.
  EXPECT_EQ(img.pixels.get()[349 * 4], (186 + 187 + 196 + 197) >> 2);
}

TEST(DecodeSteps, PngDimensionsNeedAWholeHeader) {
  testsupport::TempDir dir;
  MakeImage(dir.path(), "a.png", 30, 20);
  std::vector<uint8_t> png;
  ASSERT_TRUE(pellcore::ReadFileHead(W(dir / "a.png"), pellcore::kFileHeadBytes, png));
  uint32_t w = 0, h = 0;
  EXPECT_TRUE(pellcore::ReadPngDimensions(png.data(), png.size(), w, h));
  EXPECT_EQ(w, 30u);
  // A PNG signature takes 8 bytes and the IHDR chunk 25, so 32 is one byte short.
  EXPECT_FALSE(pellcore::ReadPngDimensions(png.data(), 32, w, h));
  EXPECT_FALSE(pellcore::ReadPngDimensions(nullptr, 100, w, h));
  // Bytes 12 to 15 spell IHDR; changing the second letter leaves the sides intact but the chunk
  // type wrong.
  png[13] = 'X';
  EXPECT_FALSE(pellcore::ReadPngDimensions(png.data(), png.size(), w, h));
  EXPECT_FALSE(pellcore::ReadFileHead(W(dir / "missing.png"), pellcore::kFileHeadBytes, png));
}

}  // namespace
