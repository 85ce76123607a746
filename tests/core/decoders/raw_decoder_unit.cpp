// The camera RAW decoder over DNG files written with libtiff: which route answers, the grey
// placeholder, the preview fallback, the camera's rotation, and broken or absurd files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/loader/ImageLoader.h"
#include "core/loader/ImageFormats.h"
#include "core/PlatformUtil.h"
#include "core/SourceRead.h"
#include "core/decoders/modules/raw/LibRawDecoder.h"
#include "tests/core/decoders/DecoderTestUtil.h"
#include "tests/core/decoders/DngWriter.h"
#include "tests/support/PictureHeaderBytes.h"

namespace {

using Bytes = std::vector<uint8_t>;
using dngtest::DngSpec;
using pellcore::ScaleMode;

uint32_t Get32(const Bytes& d, size_t at) { uint32_t v; std::memcpy(&v, &d[at], 4); return v; }
uint16_t Get16(const Bytes& d, size_t at) { uint16_t v; std::memcpy(&v, &d[at], 2); return v; }

// Sets a LONG or SHORT tag of the sensor's SubIFD (libtiff writes little-endian here).
void PatchSensorTag(Bytes& d, uint16_t tag, uint32_t value) {
  auto find = [&](size_t ifd, uint16_t want) -> size_t {
    for (uint16_t i = 0, n = Get16(d, ifd); i < n; ++i)
      if (Get16(d, ifd + 2 + 12 * i) == want) return ifd + 2 + 12 * i;
    return 0;
  };
  const size_t sub = Get32(d, find(Get32(d, 4), 330) + 8);
  const size_t e = find(sub, tag);
  ASSERT_NE(e, 0u);
  if (Get16(d, e + 2) == 3) {
    const uint16_t v = uint16_t(value);
    std::memcpy(&d[e + 8], &v, 2);
  } else {
    std::memcpy(&d[e + 8], &value, 4);
  }
}

class RawDecoderTest : public ::testing::Test {
 protected:
  Bytes Make(const DngSpec& spec) {
    const auto path = dir_ / ("f" + std::to_string(n_++) + ".dng");
    Bytes b = dngtest::MakeDng(path, spec);
    EXPECT_FALSE(b.empty());
    return b;
  }
  // Sensor data that cannot be read: its strip lies past the end of the file.
  Bytes Unreadable(const DngSpec& spec) {
    Bytes b = Make(spec);
    PatchSensorTag(b, 273, uint32_t(b.size() - 1000));
    return b;
  }
  testsupport::TempDir dir_;
  int n_ = 0;
};

bool Warm(const dectest::Bgra& p) { return p.r > p.b + 20; }

TEST_F(RawDecoderTest, Routes) {
  struct Case {
    const char* name;
    Bytes file;
    uint32_t box;
    ScaleMode mode;
    uint32_t w, h;       // delivered size
    bool developed;      // the sensor's warm colours rather than the preview's cool ones
  };
  const Case cases[] = {
      // No box: the preview is never tried, full size.
      {"box 0", Make({}), 0, ScaleMode::FullQuality, 600, 400, true},
      // Twice 162 is short of 600 and 162 x 108 does not cover 4096: half-size development.
      {"small preview", Make({600, 400, 162, 108}), 4096, ScaleMode::FullQuality, 300, 300 * 400 / 600, true},
      {"half-size preview", Make({600, 400, 300, 200}), 4096, ScaleMode::FullQuality, 300, 200, false},
      {"preview covering the box", Make({600, 400, 162, 108}), 100, ScaleMode::Thumbnail, 162, 108, false},
      {"grey placeholder", Make({600, 400, 300, 200, true}), 256, ScaleMode::Thumbnail, 300, 200, true},
      {"unpack fails, small preview kept", Unreadable({600, 400, 162, 108}), 4096, ScaleMode::FullQuality, 162, 108,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pellcore::LibRawDecoder decoder;
    pellcore::ImageData out;
    ASSERT_TRUE(decoder.DecodeMemory(c.file.data(), c.file.size(), c.box, c.box, c.mode, out, nullptr));
    EXPECT_EQ(out.width, c.w);
    EXPECT_EQ(out.height, c.h);
    EXPECT_EQ(out.originalWidth, 600u);
    EXPECT_EQ(out.originalHeight, 400u);
    EXPECT_EQ(Warm(dectest::PixelAt(out, 2, out.height / 2)), c.developed);
  }
}

TEST_F(RawDecoderTest, GreyPlaceholderIsLoggedAndOnlyForColourCameras) {
  dectest::LogCapture log;
  const Bytes colour = Make({600, 400, 300, 200, true});
  const Bytes mono = Make({600, 400, 300, 200, true, 1, true});
  pellcore::LibRawDecoder decoder;
  pellcore::ImageData a, b;
  ASSERT_TRUE(decoder.DecodeMemory(colour.data(), colour.size(), 256, 256, ScaleMode::Thumbnail, a, nullptr));
  EXPECT_EQ(log.Find("raw-preview gray-demote 300x200 colors=3").size(), 1u);
  // A monochrome sensor's grey preview is its picture.
  ASSERT_TRUE(decoder.DecodeMemory(mono.data(), mono.size(), 256, 256, ScaleMode::Thumbnail, b, nullptr));
  EXPECT_EQ(dectest::PixelAt(b, 10, 10).r, dectest::PixelAt(b, 10, 10).b);
  EXPECT_EQ(log.Find("gray-demote").size(), 1u);

  pellcore::ImageData c;
  EXPECT_FALSE(pellcore::LibRawDecoder::LoadEmbeddedPreview(colour.data(), colour.size(), 256, 256, c, nullptr));
  EXPECT_FALSE(c.Valid());
  EXPECT_EQ(c.width, 0u);
  EXPECT_EQ(log.Find("raw-preview gray-demote (fast-stage) 300x200").size(), 1u);
}

// A portrait shot: the preview keeps its stored pixels with orientation 6 and the sensor's
// size; the development is upright, with the sides swapped.
TEST_F(RawDecoderTest, CameraRotation) {
  const Bytes file = Make({600, 400, 300, 200, false, 6});
  if (testsupport::HaveTool("raw-identify")) {
    testsupport::WriteBytes(dir_ / "turned.dng", file);
    const auto r = testsupport::Run("raw-identify -v " + testsupport::Quote((dir_ / "turned.dng").string()));
    EXPECT_NE(r.output.find("Thumb size:   300 x 200"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Image flip: 6"), std::string::npos) << r.output;
  }
  pellcore::LibRawDecoder decoder;
  pellcore::ImageData preview, full, fast;
  ASSERT_TRUE(decoder.DecodeMemory(file.data(), file.size(), 256, 256, ScaleMode::Thumbnail, preview, nullptr));
  EXPECT_EQ(preview.orientation, 6u);
  EXPECT_EQ(preview.width, 300u);
  EXPECT_EQ(preview.originalWidth, 600u);
  EXPECT_EQ(preview.originalHeight, 400u);
  ASSERT_TRUE(decoder.DecodeMemory(file.data(), file.size(), 0, 0, ScaleMode::FullQuality, full, nullptr));
  EXPECT_EQ(full.orientation, 1u);
  EXPECT_EQ(full.width, 400u);
  EXPECT_EQ(full.height, 600u);
  EXPECT_EQ(full.originalWidth, 400u);
  EXPECT_EQ(full.originalHeight, 600u);
  ASSERT_TRUE(pellcore::LibRawDecoder::LoadEmbeddedPreview(file.data(), file.size(), 0, 0, fast, nullptr));
  EXPECT_EQ(fast.orientation, 6u);
  EXPECT_EQ(fast.originalWidth, 600u);
}

TEST_F(RawDecoderTest, BrokenAndAbsurdFilesAreRefused) {
  const Bytes good = Make({});
  Bytes absurd = Make({600, 400, 162, 108});
  PatchSensorTag(absurd, 256, 60000);
  PatchSensorTag(absurd, 257, 60000);
  Bytes random(4096);
  for (size_t i = 0; i < random.size(); ++i) random[i] = uint8_t(i * 131 + 7);
  struct Case {
    const char* name;
    Bytes file;
    bool ok;  // a small preview may still answer
  };
  const Case cases[] = {
      {"header only", Bytes(good.begin(), good.begin() + 100), false},
      {"cut in half", Bytes(good.begin(), good.begin() + good.size() / 2), false},
      {"not a RAW", random, false},
      {"no preview, unreadable sensor", Unreadable({600, 400, 0, 0}), false},
      // 60000 x 60000 is refused before LibRaw allocates for it; the preview answers.
      {"absurd sensor size", absurd, true},
  };
  // LibRaw's reports of data it cannot read go to the diagnostic log, not standard error.
  ::testing::internal::CaptureStderr();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pellcore::LibRawDecoder decoder;
    pellcore::ImageData out;
    const bool ok = decoder.DecodeMemory(c.file.data(), c.file.size(), 4096, 4096, ScaleMode::FullQuality, out, nullptr);
    EXPECT_EQ(ok, c.ok);
    if (ok) { EXPECT_EQ(out.width, 162u); }
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(RawDecoderTest, StaleRequestGetsNoFallback) {
  std::atomic<uint64_t> generation{1};
  pellcore::CancelToken token;
  token.generationNow = &generation;
  const Bytes file = Unreadable({600, 400, 162, 108});
  pellcore::LibRawDecoder decoder;
  pellcore::ImageData out;
  EXPECT_FALSE(decoder.DecodeMemory(file.data(), file.size(), 4096, 4096, ScaleMode::FullQuality, out, &token));
}

void PutLe(Bytes& b, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
void PutBe(Bytes& b, uint32_t v, int n) {
  for (int i = n - 1; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
}

// A 32 x 32 CFA DNG whose one strip is a well-formed lossless JPEG (Compression 7) of only
// `rows` rows: LibRaw decodes those, stops at the frame's end and reports nothing, so the
// rest of its sensor buffer is never written.
Bytes ShortLosslessDng(uint32_t rows) {
  constexpr uint32_t kSide = 32;
  // SOF3 of one 16-bit component, a Huffman table whose one code (0) means difference 0, and
  // an SOS with predictor 1; the scan is all zero bits, one a pixel.
  Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xC3};
  PutBe(jpeg, 11, 2);
  jpeg.push_back(16);
  PutBe(jpeg, rows, 2);
  PutBe(jpeg, kSide, 2);
  jpeg.insert(jpeg.end(), {1, 1, 0x11, 0, 0xFF, 0xC4});
  PutBe(jpeg, 2 + 1 + 16 + 1, 2);
  jpeg.insert(jpeg.end(), {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xDA});
  PutBe(jpeg, 8, 2);
  jpeg.insert(jpeg.end(), {1, 1, 0x00, 1, 0, 0});
  jpeg.resize(jpeg.size() + kSide * rows / 8, 0);
  jpeg.insert(jpeg.end(), {0xFF, 0xD9});

  auto le = [](uint64_t v, int n) {
    Bytes b;
    PutLe(b, v, n);
    return b;
  };
  const Bytes model = {'M', 'o', 'd', 'e', 'l', 0};
  const std::vector<testsupport::TiffTag> tags = {
      {254, 4, 1, le(0, 4)},          {256, 4, 1, le(kSide, 4)},    {257, 4, 1, le(kSide, 4)},
      {258, 3, 1, le(16, 2)},         {259, 3, 1, le(7, 2)},        {262, 3, 1, le(32803, 2)},
      {271, 2, 6, {'C', 'a', 'n', 'o', 'n', 0}},                    {272, 2, 6, model},
      {273, 4, 1, {}},                {277, 3, 1, le(1, 2)},        {278, 4, 1, le(kSide, 4)},
      {279, 4, 1, le(jpeg.size(), 4)}, {33421, 3, 2, le(0x00020002, 4)}, {33422, 1, 4, {0, 1, 1, 2}},
      {50706, 1, 4, {1, 4, 0, 0}},    {50708, 2, 6, model}};
  return testsupport::LittleTiff(tags, jpeg);
}

constexpr const char* kShortFrameChild = "PELLORA_RAW_SHORT_FRAME_OUT";

// Run by UnwrittenSensorRowsAreClearedNotHeapContents in a child whose fresh heap memory
// holds a chosen byte: writes the developed picture (or "refused") to the named file.
TEST_F(RawDecoderTest, ShortFrameChild) {
  const char* out = std::getenv(kShortFrameChild);
  if (!out) GTEST_SKIP() << "run by UnwrittenSensorRowsAreClearedNotHeapContents";
  const Bytes file = ShortLosslessDng(4);
  pellcore::LibRawDecoder decoder;
  pellcore::ImageData image;
  if (!decoder.DecodeMemory(file.data(), file.size(), 0, 0, ScaleMode::FullQuality, image, nullptr)) {
    testsupport::WriteBytes(out, Bytes{'r', 'e', 'f', 'u', 's', 'e', 'd'});
    return;
  }
  Bytes pixels;
  for (uint32_t y = 0; y < image.height; ++y) {
    const uint8_t* row = image.pixels.get() + size_t(y) * image.stride;
    pixels.insert(pixels.end(), row, row + size_t(image.width) * 4);
  }
  testsupport::WriteBytes(out, pixels);
}

// The rows a short lossless-JPEG frame leaves unwritten are drawn as zeros: decoded where the
// heap's fresh memory holds 0x11 and where it holds 0xEE, the pictures are the same.
TEST_F(RawDecoderTest, UnwrittenSensorRowsAreClearedNotHeapContents) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "needs AddressSanitizer's fill of fresh heap memory";
#endif
  const char* asan = std::getenv("ASAN_OPTIONS");
  auto decodeWithFill = [&](int fill) {
    const auto out = dir_ / ("fill" + std::to_string(fill));
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "GTEST_", 6) != 0 && std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0) env.emplace_back(*e);
    env.push_back(std::string(kShortFrameChild) + "=" + out.string());
    env.push_back(std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : std::string()) +
                  "max_malloc_fill_size=1073741824:malloc_fill_byte=" + std::to_string(fill));
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=RawDecoderTest.ShortFrameChild";
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t pid = 0;
    int status = -1;
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0 || waitpid(pid, &status, 0) != pid)
      return std::string("spawn failed");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child status " + std::to_string(status);
    const Bytes b = testsupport::ReadBytes(out);
    return std::string(b.begin(), b.end());
  };
  const std::string low = decodeWithFill(0x11), high = decodeWithFill(0xEE);
  // The frame is not reported damaged: the picture is drawn, 32 x 32 BGRA.
  ASSERT_EQ(low.size(), 32u * 32 * 4) << low.substr(0, 40);
  size_t differing = 0;
  for (size_t i = 0; i < low.size() && i < high.size(); ++i) differing += low[i] != high[i];
  EXPECT_EQ(differing, 0u) << "bytes of the picture that follow the heap's contents";
  EXPECT_EQ(low.size(), high.size());
}

// A RAW file on disk whose preview serves the box is decoded from the file without reading it
// whole; every case delivers what the decode of the whole file in memory delivers.
TEST_F(RawDecoderTest, FileRoadMatchesWholeFileDecode) {
  const Bytes good = Make({600, 400, 300, 200});
  struct Case {
    const char* name;
    Bytes file;
    uint32_t box;
    ScaleMode mode;
    bool wholeRead;  // the preview would not be taken: the file is read whole
  };
  const Case cases[] = {
      {"half-size preview", good, 4096, ScaleMode::FullQuality, false},
      {"preview covering the box", Make({600, 400, 162, 108}), 100, ScaleMode::Thumbnail, false},
      {"turned preview in a display box", Make({600, 400, 300, 200, false, 6}), 150, ScaleMode::DisplayTarget,
       false},
      {"small preview, developed", Make({600, 400, 162, 108}), 4096, ScaleMode::FullQuality, true},
      {"grey placeholder, developed", Make({600, 400, 300, 200, true}), 256, ScaleMode::Thumbnail, true},
      {"unpack fails, small preview kept", Unreadable({600, 400, 162, 108}), 4096, ScaleMode::FullQuality, true},
      {"no preview", Make({600, 400, 0, 0}), 256, ScaleMode::Thumbnail, true},
      {"box 0", good, 0, ScaleMode::FullQuality, true},
      {"cut in half", Bytes(good.begin(), good.begin() + good.size() / 2), 256, ScaleMode::Thumbnail, true},
  };
  struct Reads {
    int pieces = 0;
  } reads;
  pellcore::SetReadPieceHookForTesting([](void* ctx, uint64_t) { ++static_cast<Reads*>(ctx)->pieces; }, &reads);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir_ / ("road" + std::to_string(n_++) + ".dng");
    testsupport::WriteBytes(path, c.file);
    pellcore::ImageData fromFile, fromMemory;
    pellcore::DecodeStats fileStats, memoryStats;
    reads.pieces = 0;
    const bool fileOk = pellcore::LoadImageFile(pellcore::PathToWide(path.string()), c.box, c.box, c.mode, fromFile,
                                                &fileStats, nullptr, -1, nullptr);
    EXPECT_EQ(reads.pieces > 0, c.wholeRead);
    const bool memoryOk = pellcore::LoadImageFromMemory(c.file.data(), c.file.size(), c.box, c.box, c.mode,
                                                        fromMemory, &memoryStats, nullptr, L"dng");
    ASSERT_EQ(fileOk, memoryOk);
    if (!memoryOk) continue;
    EXPECT_STREQ(fileStats.decoder, memoryStats.decoder);
    ASSERT_EQ(fromFile.width, fromMemory.width);
    ASSERT_EQ(fromFile.height, fromMemory.height);
    EXPECT_EQ(fromFile.originalWidth, fromMemory.originalWidth);
    EXPECT_EQ(fromFile.originalHeight, fromMemory.originalHeight);
    EXPECT_EQ(fromFile.orientation, fromMemory.orientation);
    for (uint32_t y = 0; y < fromFile.height; ++y)
      ASSERT_EQ(std::memcmp(fromFile.pixels.get() + size_t(y) * fromFile.stride,
                            fromMemory.pixels.get() + size_t(y) * fromMemory.stride, size_t(fromFile.width) * 4),
                0)
          << "row " << y;
  }
  pellcore::SetReadPieceHookForTesting(nullptr, nullptr);
}

// The file road over a descriptor: a file that shrank after its size was taken reads as its
// end and is refused; a bad descriptor is refused.
TEST_F(RawDecoderTest, FileRoadRefusesWhatItCannotRead) {
  const Bytes good = Make({600, 400, 300, 200});
  const auto path = dir_ / "shrinking.dng";
  testsupport::WriteBytes(path, good);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  pellcore::ImageData ok;
  EXPECT_TRUE(pellcore::LibRawDecoder::DecodeAcceptedPreviewFile(fd, good.size(), 256, 256, ScaleMode::Thumbnail,
                                                                 ok, nullptr));
  EXPECT_EQ(ok.width, 300u);
  ASSERT_EQ(truncate(path.c_str(), 100), 0);
  pellcore::ImageData shrunk;
  EXPECT_FALSE(pellcore::LibRawDecoder::DecodeAcceptedPreviewFile(fd, good.size(), 256, 256, ScaleMode::Thumbnail,
                                                                  shrunk, nullptr));
  EXPECT_FALSE(shrunk.Valid());
  close(fd);
  pellcore::ImageData none;
  EXPECT_FALSE(pellcore::LibRawDecoder::DecodeAcceptedPreviewFile(-1, good.size(), 256, 256, ScaleMode::Thumbnail,
                                                                  none, nullptr));
}

// Through pellcore-raw.so, as the loader reaches it.
TEST_F(RawDecoderTest, RosterAndLoaderOpenTheModule) {
  const Bytes file = Make({600, 400, 300, 200});
  pellcore::DecoderSlot slot;
  pellcore::IDecoder* d = pellcore::BuildDecoder("camera RAW", slot);
  ASSERT_NE(d, nullptr);
  pellcore::ImageData a, b, c;
  ASSERT_TRUE(d->DecodeMemory(file.data(), file.size(), 0, 0, ScaleMode::FullQuality, a, nullptr));
  EXPECT_EQ(a.width, 600u);
  ASSERT_TRUE(pellcore::LoadRawPreviewFromMemory(file.data(), file.size(), 256, 256, b, nullptr));
  EXPECT_EQ(b.width, 300u);
  ASSERT_TRUE(pellcore::LoadImageFromMemory(file.data(), file.size(), 128, 128, ScaleMode::Thumbnail, c, nullptr,
                                            nullptr, L"dng"));
  EXPECT_GT(c.width, 0u);
}

// The grey test samples every step-th pixel in raster order; with an odd width the samples
// change column parity from row to row, and the row padding is never read.
TEST(RawGreyPreview, SamplesInRasterOrderWithinTheRows) {
  struct Case {
    const char* name;
    uint32_t width, height;
    bool colourOnOdd;  // colour on odd raster indices (else on even ones), grey elsewhere
    bool grey;
  };
  const Case cases[] = {
      {"one step, colour everywhere sampled", 301, 200, true, false},
      // 513 x 256 pixels: a step of 2 samples the even indices only.
      {"step 2, colour between the samples", 513, 256, true, true},
      {"step 2, colour on the samples", 513, 256, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pellcore::ImageData image;
    image.width = c.width;
    image.height = c.height;
    image.stride = c.width * 4 + 12;  // padding holds colour a wrong row step would read
    image.pixels = pellcore::AllocateSharedBytes(size_t(image.stride) * c.height);
    ASSERT_TRUE(image.pixels);
    for (uint32_t y = 0; y < c.height; ++y) {
      uint8_t* row = image.pixels.get() + size_t(y) * image.stride;
      for (uint32_t x = 0; x < image.stride / 4; ++x) {
        const uint64_t i = uint64_t(y) * c.width + x;
        const bool colour = x >= c.width || (i % 2 == 1) == c.colourOnOdd;
        const uint8_t px[4] = {uint8_t(colour ? 200 : 90), 90, uint8_t(colour ? 10 : 90), 255};
        std::memcpy(row + size_t(x) * 4, px, 4);
      }
    }
    EXPECT_EQ(pellcore::raw::IsGreyPreview(image), c.grey);
  }
}

}  // namespace
