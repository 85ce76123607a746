// Broken and hostile inputs fail cleanly: no crash, no hang, no buffer beyond the limits.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <functional>

#include "tests/platform/imageio/ImageioTestUtil.h"

using namespace imageiotest;

namespace {

using Bytes = std::vector<uint8_t>;

void PutLe16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}

// A grey 8-bit PNG of w x h whose rows are all zero.
Bytes GreyPng(uint32_t w, uint32_t h, uint32_t rowsStored) {
  Bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes ihdr;
  testsupport::AppendBe32(ihdr, w);
  testsupport::AppendBe32(ihdr, h);
  ihdr.insert(ihdr.end(), {8, 0, 0, 0, 0});
  testsupport::AppendPngChunk(b, "IHDR", ihdr);
  Bytes raw(size_t(w + 1) * rowsStored, 0);
  uLongf n = compressBound(uLong(raw.size()));
  Bytes z(n);
  compress(z.data(), &n, raw.data(), uLong(raw.size()));
  z.resize(n);
  testsupport::AppendPngChunk(b, "IDAT", z);
  testsupport::AppendPngChunk(b, "IEND", {});
  return b;
}

// A GIF whose logical screen and only frame are w x h, with LZW data of garbage.
Bytes GarbageGif(uint16_t w, uint16_t h, bool interlaced = false) {
  Bytes b = {'G', 'I', 'F', '8', '9', 'a'};
  PutLe16(b, w);
  PutLe16(b, h);
  b.insert(b.end(), {0x80, 0, 0});  // two-colour global table
  b.insert(b.end(), {0, 0, 0, 255, 255, 255});
  b.push_back(0x2C);
  PutLe16(b, 0);
  PutLe16(b, 0);
  PutLe16(b, w);
  PutLe16(b, h);
  b.push_back(interlaced ? 0x40 : 0);
  b.push_back(2);  // LZW minimum code size
  for (int block = 0; block < 4; ++block) {
    b.push_back(255);
    for (int i = 0; i < 255; ++i) b.push_back(uint8_t(0xF7 ^ (i * 37 + block)));
  }
  b.push_back(0);
  b.push_back(0x3B);
  return b;
}

void PutLe32(Bytes& b, uint32_t v) {
  PutLe16(b, uint16_t(v));
  PutLe16(b, uint16_t(v >> 16));
}

// A 16 x 16 GIF whose second frame lies right of the screen and is to be restored to the
// previous canvas when it goes: there is nothing to save or to put back.
Bytes GifRestoringAFrameOffScreen() {
  Bytes b = {'G', 'I', 'F', '8', '9', 'a', 16, 0, 16, 0, 0x80, 0, 0, 0, 0, 0, 255, 255, 255};
  auto frame = [&](uint16_t x, uint8_t disposal) {
    b.insert(b.end(), {0x21, 0xF9, 4, uint8_t(disposal << 2), 0, 0, 0, 0});
    b.push_back(0x2C);
    PutLe16(b, x);
    PutLe16(b, 0);
    PutLe16(b, 8);
    PutLe16(b, 8);
    // 64 pixels of colour 0 in 3-bit codes: a clear code before every pair keeps the width.
    std::vector<int> codes;
    for (int i = 0; i < 32; ++i) codes.insert(codes.end(), {4, 0, 0});
    codes.push_back(5);
    Bytes lzw;
    uint32_t acc = 0;
    int bits = 0;
    for (int c : codes) {
      acc |= uint32_t(c) << bits;
      bits += 3;
      for (; bits >= 8; bits -= 8, acc >>= 8) lzw.push_back(uint8_t(acc));
    }
    if (bits) lzw.push_back(uint8_t(acc));
    b.push_back(0);  // no local colour table
    b.push_back(2);  // LZW minimum code size
    b.push_back(uint8_t(lzw.size()));
    b.insert(b.end(), lzw.begin(), lzw.end());
    b.push_back(0);
  };
  frame(0, 1);
  frame(32, 3);
  frame(4, 1);
  b.push_back(0x3B);
  return b;
}

// A grey 8-bit uncompressed TIFF, directory first, one strip; `keep` cuts the file.
Bytes GreyTiff(uint32_t w, uint32_t h, size_t keep = SIZE_MAX) {
  Bytes b = {'I', 'I', 42, 0};
  PutLe32(b, 8);
  const uint16_t entries = 8;
  PutLe16(b, entries);
  const uint32_t dataAt = 8 + 2 + entries * 12 + 4;
  auto entry = [&](uint16_t tag, uint16_t type, uint32_t value) {
    PutLe16(b, tag);
    PutLe16(b, type);
    PutLe32(b, 1);
    PutLe32(b, value);
  };
  entry(256, 4, w);            // width
  entry(257, 4, h);            // height
  entry(258, 3, 8);            // bits per sample
  entry(259, 3, 1);            // no compression
  entry(262, 3, 1);            // black is zero
  entry(273, 4, dataAt);       // strip offset
  entry(278, 4, h);            // rows per strip
  entry(279, 4, w * h);        // strip bytes
  PutLe32(b, 0);
  b.resize(b.size() + size_t(w) * h, 0x80);
  if (keep < b.size()) b.resize(keep);
  return b;
}

// A 24-bit BMP of w x h.
Bytes Bmp24(uint32_t w, uint32_t h) {
  const uint32_t row = (w * 3 + 3) & ~3u;
  Bytes b = {'B', 'M'};
  PutLe32(b, 54 + row * h);
  PutLe32(b, 0);
  PutLe32(b, 54);
  PutLe32(b, 40);
  PutLe32(b, w);
  PutLe32(b, h);
  PutLe16(b, 1);
  PutLe16(b, 24);
  for (int i = 0; i < 6; ++i) PutLe32(b, 0);
  b.resize(b.size() + size_t(row) * h, 0x40);
  return b;
}

Bytes FromTool(const std::string& convertArgs, const std::string& name, size_t keep = SIZE_MAX) {
  testsupport::TempDir dir;
  auto p = Convert(dir, convertArgs, name);
  Bytes b = testsupport::ReadBytes(p);
  if (keep < b.size()) b.resize(keep);
  return b;
}

// An icon from the tool whose second bitmap claims 1056 bits per pixel (FreeImage would
// copy rows of that width into a bitmap of the real one).
Bytes IconWithBadBitCount() {
  Bytes b = FromTool("-seed 1 -size 32x32 plasma: -define icon:auto-resize=32,16", "i.ico");
  const size_t entry = 6 + 16;
  const uint32_t off = uint32_t(b[entry + 12]) | uint32_t(b[entry + 13]) << 8 | uint32_t(b[entry + 14]) << 16 |
                       uint32_t(b[entry + 15]) << 24;
  b[off + 14] = 0x20;
  b[off + 15] = 0x04;
  return b;
}

// An icon whose only entry starts like a PNG ("\x89PNG") but lacks the rest of the
// signature: FreeImage reads it as a bitmap header, here one claiming 16 x 2^29 pixels.
Bytes IconWithPngPrefixOnABitmap() {
  Bytes b = {0, 0, 1, 0, 1, 0, 16, 16, 0, 0, 1, 0, 32, 0};
  const uint32_t entryBytes = 40 + 16 * 16 * 4;
  PutLe32(b, entryBytes);
  PutLe32(b, 22);
  b.insert(b.end(), {0x89, 'P', 'N', 'G'});  // read as the header size
  PutLe32(b, 16);                            // width
  PutLe32(b, 0x20000001);                    // height of colour bitmap and mask
  PutLe16(b, 0);                             // planes
  PutLe16(b, 32);                            // bits per pixel
  PutLe32(b, 0x24000000);
  PutLe32(b, 0x00040000);
  b.resize(22 + entryBytes, 0x5A);
  return b;
}

// A JPEG from the tool led by a stuffed zero (FF 00), junk to libjpeg, whose next two bytes
// read as a length would land inside the APP1 segment after it, on the frame and scan
// markers of an 8 x 5 picture there (found by fuzzing: a walk that took FF 00 for a marker
// reported that picture while libjpeg decoded the frame after the segment).
Bytes JpegWithStuffedZeroBeforeASegment() {
  const Bytes tool = FromTool("-seed 1 -size 64x64 plasma: -quality 90", "t.jpg");
  Bytes b = {0xFF, 0xD8, 0xFF, 0x00, 0x01, 0x00};
  Bytes payload(300, 0);
  const Bytes inner = {0xFF, 0xC0, 0, 17, 8, 0, 5, 0, 8, 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1, 0xFF, 0xDA};
  std::copy(inner.begin(), inner.end(), payload.begin() + (2 + 2 + 0x100) - (b.size() + 4));
  b.insert(b.end(), {0xFF, 0xE1, uint8_t((payload.size() + 2) >> 8), uint8_t(payload.size() + 2)});
  b.insert(b.end(), payload.begin(), payload.end());
  b.insert(b.end(), tool.begin() + 2, tool.end());
  return b;
}

struct HostileCase {
  const char* name;
  std::function<Bytes()> make;
  const char* type;   // expected type ("" = not recognised)
  int64_t width;      // reported width, -1 = no properties
  bool imageDecodes;  // a full image may come out (a partial one is fine)
  bool thumbnailMay = imageDecodes;  // a thumbnail may come out
};

const HostileCase kCases[] = {
    {"one_byte", [] { return Bytes{0xFF}; }, "", -1, false},
    {"jpeg_signature_only", [] { return Bytes{0xFF, 0xD8, 0xFF}; }, "", -1, false},
    {"png_signature_only", [] { return Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}; }, "", -1, false},
    {"gif_huge_screen_garbage_lzw", [] { return GarbageGif(65535, 65535); }, plat::kTypeGIF, 65535, false},
    {"gif_garbage_lzw", [] { return GarbageGif(64, 64); }, plat::kTypeGIF, 64, true},
    {"png_65537_wide", [] { return GreyPng(65537, 1, 1); }, plat::kTypePNG, 65537, false},
    {"png_rows_missing", [] { return GreyPng(300, 300, 10); }, plat::kTypePNG, 300, true},
    {"png_header_claims_20000_square", [] { return GreyPng(20000, 20000, 1); }, plat::kTypePNG, 20000, false, true},
    {"tiff_65537_wide", [] { return GreyTiff(65537, 1); }, plat::kTypeTIFF, 65537, false},
    {"bmp_65537_wide", [] { return Bmp24(65537, 1); }, plat::kTypeBMP, 65537, false},
    {"tiff_truncated_strip", [] { return GreyTiff(64, 64, 64 * 32); }, plat::kTypeTIFF, 64, true},
    {"tiff_truncated_directory", [] { return GreyTiff(64, 64, 40); }, "", -1, false},
    {"tiff_tool_truncated_directory_lost", [] { return FromTool("-seed 1 -size 64x64 plasma: -compress LZW", "t.tif", 2000); }, "", -1, false},
    {"tiff_tool_truncated_header", [] { return FromTool("-size 64x64 xc:red", "t.tif", 10); }, "", -1, false},
    {"jpeg_truncated", [] { return FromTool("-seed 1 -size 64x64 plasma: -quality 90", "t.jpg", 1500); }, plat::kTypeJPEG, 64, true},
    {"png_truncated", [] { return FromTool("-seed 1 -size 64x64 plasma:", "t.png", 3000); }, plat::kTypePNG, 64, true},
    {"gif_truncated", [] { return FromTool("-seed 1 -size 64x64 plasma:", "t.gif", 1500); }, plat::kTypeGIF, 64, true},
    {"jpeg_stuffed_zero_before_a_segment", JpegWithStuffedZeroBeforeASegment, plat::kTypeJPEG, 64, true},
    {"ico_bitmap_bit_count_1056", IconWithBadBitCount, plat::kTypeICO, 32, false},
    {"ico_png_prefix_on_a_bitmap_header", IconWithPngPrefixOnABitmap, plat::kTypeICO, 16, false},
    {"ico_entry_outside_file", [] {
       Bytes b = {0, 0, 1, 0, 1, 0, 16, 16, 0, 0, 1, 0, 32, 0};
       testsupport::AppendBe32(b, 0x00010000);  // size, byte order irrelevant: beyond the file either way
       testsupport::AppendBe32(b, 0x00100000);
       return b;
     }, "", -1, false},
};

class Hostile : public ::testing::TestWithParam<HostileCase> {};

TEST_P(Hostile, FailsCleanly) {
  const HostileCase& c = GetParam();
  testsupport::ScopedEnv budget("PELLORA_IMAGE_BUDGET_MB", "64");
  const Bytes bytes = c.make();
  ASSERT_FALSE(bytes.empty());
  auto src = OpenBytes(bytes);
  ASSERT_TRUE(src);  // a source over any bytes; it may hold nothing
  EXPECT_EQ(src->Type(), c.type);
  auto props = src->CopyPropertiesAtIndex(0);
  if (c.width < 0) {
    EXPECT_EQ(src->Count(), 0u);
    EXPECT_FALSE(props);
  } else {
    ASSERT_TRUE(props);
    EXPECT_EQ(props->pixelWidth.value_or(0), c.width);
  }
  auto img = src->CreateImageAtIndex(0);
  if (!c.imageDecodes) { EXPECT_FALSE(img); }
  plat::ThumbnailOptions o;
  o.createFromImageAlways = true;
  o.maxPixelSize = 256;
  auto t = src->CreateThumbnailAtIndex(0, o);
  if (!c.thumbnailMay) { EXPECT_FALSE(t); }
  if (t) {
    EXPECT_LE(t->width(), 256u);
    EXPECT_LE(t->height(), 256u);
  }
  EXPECT_FALSE(src->CreateImageAtIndex(1));
}

INSTANTIATE_TEST_SUITE_P(Inputs, Hostile, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Peak resident growth (MiB) of a child that decodes the bytes as image and thumbnail.
long PeakGrowthMiB(const Bytes& bytes) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    if (auto src = OpenBytes(bytes)) {
      (void)src->CreateImageAtIndex(0);
      plat::ThumbnailOptions o;
      o.createFromImageAlways = true;
      o.maxPixelSize = 64;
      (void)src->CreateThumbnailAtIndex(0, o);
    }
    getrusage(RUSAGE_SELF, &after);
    const long growth = (after.ru_maxrss - before.ru_maxrss) / 1024;
    (void)!write(fds[1], &growth, sizeof growth);
    _exit(0);
  }
  close(fds[1]);
  long growth = -1;
  if (read(fds[0], &growth, sizeof growth) != sizeof growth) growth = -1;
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return growth;
}

// Frames and entries whose buffers break the budget are refused before anything of their
// size is allocated: an interlaced frame's index plane, an icon bitmap FreeImage would make.
TEST(HostileTest, OverBudgetPlanesAreRefusedBeforeTheyAreAllocated) {
  testsupport::ScopedEnv budget("PELLORA_IMAGE_BUDGET_MB", "64");
  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {{"gif_interlaced_65535x8000", GarbageGif(65535, 8000, true)},
               {"ico_png_prefix_on_a_bitmap_header", IconWithPngPrefixOnABitmap()}};
  for (const auto& c : cases) {
    const long growth = PeakGrowthMiB(c.bytes);
    EXPECT_GE(growth, 0) << c.name;
    EXPECT_LT(growth, 48) << c.name;
  }
}

// Every frame composites, the one that lies off the screen and asks to be undone included.
TEST(HostileTest, FrameOffScreenRestoringThePreviousCanvas) {
  auto src = OpenBytes(GifRestoringAFrameOffScreen());
  ASSERT_TRUE(src);
  ASSERT_EQ(src->Count(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    auto img = src->CreateImageAtIndex(i);
    ASSERT_TRUE(img) << i;
    EXPECT_EQ(img->width(), 16u) << i;
  }
}

TEST(HostileTest, EmptyInputsGiveNoSource) {
  const uint8_t one = 0;
  EXPECT_FALSE(plat::ImageSource::CreateWithData(&one, 0));
  EXPECT_FALSE(plat::ImageSource::CreateWithData(nullptr, 10));
  testsupport::TempDir dir;
  testsupport::WriteBytes(dir / "empty.png", Bytes{});
  EXPECT_FALSE(plat::ImageSource::CreateWithPath((dir / "empty.png").string()));
  EXPECT_FALSE(plat::ImageSource::CreateWithPath((dir / "missing.png").string()));
  EXPECT_FALSE(plat::ImageSource::CreateWithPath(dir.path().string()));
}

// A FIFO named like a picture is refused at once instead of waiting for a writer.
TEST(HostileTest, FifoGivesNoSourceWithoutWaiting) {
  testsupport::TempDir dir;
  const auto fifo = dir / "pipe.png";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(plat::ImageSource::CreateWithPath(fifo.string()));
}

}  // namespace
