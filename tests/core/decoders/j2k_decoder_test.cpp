// The JPEG 2000 module's decoder, reached through the roster as the loader reaches it, over
// files opj_compress writes for each case.
#include <gtest/gtest.h>

#include "tests/core/decoders/ModuleDecoderTest.h"

namespace {

using pellcore::ImageData;

class J2kDecodeTest : public dectest::ModuleDecoderTest {
 protected:
  J2kDecodeTest() : ModuleDecoderTest("JPEG 2000") {}
  // opj_compress of an ImageMagick picture written as `input`.
  std::vector<uint8_t> Make(const std::string& picture, const std::string& input, const std::string& options,
                            const std::string& output = "t.j2k") {
    return dectest::MakeFile(dir_,
                             "/usr/bin/convert " + picture + " " + input + " && opj_compress -i " + input + " -o " +
                                 output + " " + options + " >/dev/null 2>&1",
                             output);
  }
  std::vector<uint8_t> Reference(const std::string& file, const std::string& options) {
    dectest::MustRunIn(dir_, "opj_decompress -i " + file + " -o ref.png " + options + " >/dev/null 2>&1");
    return dectest::ReferenceRgba(dir_, "ref.png");
  }
};

TEST_F(J2kDecodeTest, PixelsMatchOpjDecompress) {
  struct Case {
    const char* name;
    const char* picture;
    const char* input;
    const char* options;
    const char* output;
  } cases[] = {
      {"JP2 file", "-size 96x64 gradient:red-blue", "in.ppm", "", "t.jp2"},
      {"bare codestream", "-size 96x64 gradient:red-blue", "in.ppm", "", "t.j2k"},
      {"larger than the stream buffer", "-size 320x240 -seed 4 plasma:fractal -depth 8", "in.ppm", "", "t.jp2"},
      {"tiles and lossy", "-size 70x45 -seed 3 plasma:fractal", "in.ppm", "-t 32,16 -n 3 -r 20", "t.j2k"},
      {"grey with alpha", "-size 40x30 gradient:white-black -alpha set -channel A -fx i/w +channel -depth 8",
       "in.png", "-n 4", "t.jp2"},
      {"RGBA", "-size 40x30 gradient:red-blue -alpha set -channel A -fx j/h +channel -depth 8", "in.png", "-n 4",
       "t.jp2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = Make(c.picture, c.input, c.options, c.output);
    ImageData out;
    ASSERT_TRUE(Decode(file, out, nullptr, 0));
    EXPECT_EQ(out.stride, out.width * 4);
    EXPECT_EQ(out.originalWidth, out.width);
    EXPECT_EQ(out.orientation, 1u);
    EXPECT_FALSE(out.animated);
    // Within 1: rounding of the premultiplication.
    EXPECT_LE(dectest::MaxDiffToReference(out, Reference(c.output, "")), 1);
  }
}

TEST_F(J2kDecodeTest, GreyAlphaIsPremultiplied) {
  const auto file = Make("-size 40x30 xc:white -alpha set -channel A -evaluate set 50% +channel -depth 8", "in.png",
                         "-n 4", "t.jp2");
  ImageData out;
  ASSERT_TRUE(Decode(file, out, nullptr, 0));
  const auto p = dectest::PixelAt(out, 10, 10);
  EXPECT_NEAR(p.a, 128, 1);
  EXPECT_NEAR(p.r, 128, 1);
  EXPECT_EQ(p.r, p.g);
  EXPECT_EQ(p.g, p.b);
}

// 16-bit samples show their top 8 bits; 1-bit samples are shifted up by 7.
TEST_F(J2kDecodeTest, PrecisionIsBroughtToEightBits) {
  // 0x1234 everywhere: the top byte 0x12.
  dectest::MustRunIn(dir_, "printf '\\022\\064%.0s' $(seq 64) > g16.raw && "
                           "opj_compress -i g16.raw -o g16.j2k -F 8,8,1,16,u -n 2 >/dev/null 2>&1");
  const auto g16 = dectest::MakeFile(dir_, "true", "g16.j2k");
  ImageData out;
  ASSERT_TRUE(Decode(g16, out, nullptr, 0));
  EXPECT_EQ(dectest::PixelAt(out, 3, 3).r, 0x12);
  EXPECT_EQ(dectest::PixelAt(out, 3, 3).a, 255);
  // Rows of 1, 0, 1, ... (one byte per sample in the raw input).
  dectest::MustRunIn(dir_, "for i in $(seq 32); do printf '\\001\\000'; done > b1.raw && "
                           "opj_compress -i b1.raw -o b1.j2k -F 8,8,1,1,u -n 2 >/dev/null 2>&1");
  const auto b1 = dectest::MakeFile(dir_, "true", "b1.j2k");
  ASSERT_TRUE(Decode(b1, out, nullptr, 0));
  EXPECT_EQ(dectest::PixelAt(out, 0, 0).g, 128);
  EXPECT_EQ(dectest::PixelAt(out, 1, 0).g, 0);
}

TEST_F(J2kDecodeTest, SubsampledChromaIsRefused) {
  dectest::MustRunIn(dir_, "head -c 384 /dev/zero > yuv.raw && "
                           "opj_compress -i yuv.raw -o yuv.j2k -F 16,16,3,8,u@1x1:2x2:2x2 -n 2 >/dev/null 2>&1");
  const auto file = dectest::MakeFile(dir_, "true", "yuv.j2k");
  ImageData out;
  EXPECT_FALSE(Decode(file, out, nullptr, 0));
  EXPECT_EQ(out.pixels, nullptr);
}

// A small box decodes the lowest resolution level that still covers it.
TEST_F(J2kDecodeTest, SmallBoxDecodesAReducedResolution) {
  const auto file = Make("-size 512x384 -seed 5 plasma:fractal -depth 8", "in.ppm", "-n 6", "t.jp2");
  struct Case {
    uint32_t box;
    int reduce;
  } cases[] = {{64, 3}, {100, 2}, {256, 1}, {512, 0}, {0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.box);
    ImageData out;
    ASSERT_TRUE(Decode(file, out, nullptr, c.box));
    EXPECT_EQ(out.width, 512u >> c.reduce);
    EXPECT_EQ(out.height, 384u >> c.reduce);
    EXPECT_EQ(out.originalWidth, 512u);
    EXPECT_EQ(out.originalHeight, 384u);
    EXPECT_EQ(dectest::MaxDiffToReference(out, Reference("t.jp2", "-r " + std::to_string(c.reduce))), 0);
  }
  // A full-quality request keeps the whole picture.
  pellcore::DecoderSlot slot;
  pellcore::IDecoder* d = pellcore::BuildDecoder("JPEG 2000", slot);
  ASSERT_NE(d, nullptr);
  ImageData full;
  ASSERT_TRUE(d->DecodeMemory(file.data(), file.size(), 64, 64, pellcore::ScaleMode::FullQuality, full, nullptr));
  EXPECT_EQ(full.width, 512u);
}

// A small box reads only the packets of the levels it keeps where they come first; every
// layout gives the pixels of `opj_decompress -r` over the whole file.
TEST_F(J2kDecodeTest, ReducedLevelsMatchOpjDecompressInEveryLayout) {
  const char* layouts[] = {"", "-p RLCP -r 40,20,10", "-p RPCL", "-SOP -p RLCP -r 30,10", "-SOP -EPH", "-b 8,8", "-M 58",
                           "-TP R", "-c [64,64],[128,128]", "-t 64,64", "-r 40,20,10", "-p PCRL", "-M 5"};
  struct Box {
    uint32_t box;
    int reduce;
  } boxes[] = {{32, 2}, {100, 1}};
  for (const char* layout : layouts) {
    SCOPED_TRACE(layout);
    const auto file = Make("-size 200x150 -seed 6 plasma:fractal -depth 8", "in.ppm", std::string("-n 5 ") + layout,
                           "t.jp2");
    for (const auto& b : boxes) {
      SCOPED_TRACE(b.box);
      ImageData out;
      ASSERT_TRUE(Decode(file, out, nullptr, b.box));
      EXPECT_EQ(out.width, (200u + (1u << b.reduce) - 1) >> b.reduce);
      EXPECT_EQ(dectest::MaxDiffToReference(out, Reference("t.jp2", "-r " + std::to_string(b.reduce))), 0);
    }
    // Cut before its end, the file is refused as before, even where the kept levels are whole.
    ImageData cut;
    EXPECT_FALSE(Decode(std::vector<uint8_t>(file.begin(), file.end() - 10), cut, nullptr, 32));
  }
}

// SIZ fields: Xsiz at 8, Ysiz at 12, XTsiz at 24, YTsiz at 28 of a bare codestream.
std::vector<uint8_t> WithSiz(std::vector<uint8_t> code, uint32_t w, uint32_t h, uint32_t tw, uint32_t th) {
  const auto put = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) code[at + i] = uint8_t(v >> (24 - 8 * i));
  };
  put(8, w);
  put(12, h);
  put(24, tw);
  put(28, th);
  return code;
}

TEST_F(J2kDecodeTest, HostileCodestreamsAreRefused) {
  const auto code = Make("-size 64x64 -seed 1 plasma:fractal", "in.ppm", "", "t.j2k");
  const auto jp2 = Make("-size 64x64 -seed 1 plasma:fractal", "in.ppm", "", "t.jp2");
  ASSERT_GT(code.size(), 200u);
  ExpectRefused({
                    {"empty", {}},
                    {"markers only", {0xFF, 0x4F, 0xFF, 0x51}},
                    {"cut in the main header", std::vector<uint8_t>(code.begin(), code.begin() + 40)},
                    {"cut in the tile", std::vector<uint8_t>(code.begin(), code.begin() + code.size() / 2)},
                    {"JP2 cut in its boxes", std::vector<uint8_t>(jp2.begin(), jp2.begin() + 60)},
                    {"tile grid of 65535 x 65535", WithSiz(code, 65535, 65535, 1, 1)},
                    {"2^31 pixels claimed", WithSiz(code, 65536, 32768, 65536, 32768)},
                },
                true);
  EXPECT_FALSE(Log().Find("j2k error").empty());
  // At full size the claims are refused from the header, before OpenJPEG decodes anything.
  for (const auto& bytes : {WithSiz(code, 65536, 32768, 65536, 32768), WithSiz(code, 65537, 64, 65537, 64)}) {
    const size_t before = Log().Find("j2k refused").size();
    ImageData out;
    EXPECT_FALSE(Decode(bytes, out, nullptr, 0));
    EXPECT_EQ(Log().Find("j2k refused").size(), before + 1);
  }
}

// A codestream goes to the codestream reader alone: no JP2 attempt logs its box errors.
TEST_F(J2kDecodeTest, BareCodestreamIsDecodedOnce) {
  const auto code = Make("-size 64x64 -seed 1 plasma:fractal", "in.ppm", "", "t.j2k");
  const size_t before = Log().Find("j2k error").size();
  ImageData out;
  EXPECT_FALSE(Decode(std::vector<uint8_t>(code.begin(), code.begin() + 40), out));
  const auto lines = Log().Find("j2k error");
  ASSERT_GT(lines.size(), before);
  for (size_t i = before; i < lines.size(); ++i) EXPECT_EQ(lines[i].find("box"), std::string::npos) << lines[i];
}

TEST_F(J2kDecodeTest, StaleTokenStopsTheDecode) {
  const auto file = Make("-size 64x64 -seed 1 plasma:fractal", "in.ppm", "", "t.jp2");
  dectest::StaleToken stale;
  ImageData out;
  EXPECT_FALSE(Decode(file, out, &stale.token));
  EXPECT_EQ(out.pixels, nullptr);
}

}  // namespace
