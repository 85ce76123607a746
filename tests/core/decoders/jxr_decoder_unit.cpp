// The JPEG XR decoder over files written by JxrEncApp (and layouts changed from them), its
// reduced-resolution plan and its header checks; linked from the module's source.
#include <gtest/gtest.h>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/color/HdrSideChannel.h"
#include "core/decoders/modules/jxr/JxrDecoder.h"
#include "platform/formats/Signatures.h"
#include "platform/modules/HelperProcess.h"
#include "platform/modules/Modules.h"
#include "tests/core/decoders/DecoderTestUtil.h"

namespace {

namespace jxr = pellcore::macjxr;
using dectest::PixelAt;
using pellcore::ImageData;
using pellcore::ScaleMode;

class JxrTest : public ::testing::Test {
 protected:
  void TearDown() override { pellcore::hdr::SetGate(false, 1.0f); }
  // Runs make (which writes source), then JxrEncApp over source.
  std::vector<uint8_t> Encode(const std::string& make, const char* source, const std::string& options,
                              const char* name) {
    return dectest::MakeFile(
        dir_, make + " && JxrEncApp -i " + source + " -o " + name + " " + options + " >/dev/null", name);
  }
  bool Decode(const std::vector<uint8_t>& f, ImageData& out, uint32_t box = 0, ScaleMode mode = ScaleMode::FullQuality,
              const pellcore::CancelToken* token = nullptr) {
    return jxr::DecodeJxr(f.data(), f.size(), box, box, mode, out, token);
  }
  testsupport::TempDir dir_;
};

TEST(JxrSignature, VersionByteMustBeZeroOrOne) {
  const uint8_t one[8] = {'I', 'I', 0xBC, 0x01, 8, 0, 0, 0};
  const uint8_t two[8] = {'I', 'I', 0xBC, 0x02, 8, 0, 0, 0};
  EXPECT_TRUE(plat::formats::sig::IsJpegXr(one, 8));
  EXPECT_FALSE(plat::formats::sig::IsJpegXr(two, 8));
  EXPECT_FALSE(plat::formats::sig::IsJpegXr(one, 7));
}

TEST(JxrPlan, ShiftFromTheBoxAndTheBudget) {
  struct Case {
    const char* name;
    uint32_t w, h, box;
    uint64_t budget;
    bool hdr;
    uint32_t shift, targetW, targetH, decodedW, decodedH;
  };
  const Case cases[] = {
      {"20000 x 15000 into 1000", 20000, 15000, 1000, 0, false, 4, 1000, 750, 1250, 938},
      {"4000 x 3000 into 2100", 4000, 3000, 2100, 0, false, 0, 2100, 1575, 4000, 3000},
      {"no box", 640, 480, 0, 0, false, 0, 640, 480, 640, 480},
      {"HDR at full size", 20000, 15000, 1000, 0, true, 0, 1000, 750, 20000, 15000},
      // 64 MiB: the target shrinks to fit, then the first shift that still covers it.
      {"budget", 8192, 8192, 0, 64ull << 20, false, 1, 4096, 4096, 4096, 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = jxr::PlanJxrDecode(c.w, c.h, 24, c.box, c.box, c.budget, c.hdr);
    EXPECT_EQ(p.shift, c.shift);
    EXPECT_EQ(p.targetW, c.targetW);
    EXPECT_EQ(p.targetH, c.targetH);
    EXPECT_EQ(p.decodedW, c.decodedW);
    EXPECT_EQ(p.decodedH, c.decodedH);
  }
}

TEST(JxrOrientation, ContainerValuesToExif) {
  const uint32_t expected[] = {1, 4, 2, 3, 6, 7, 5, 8, 1, 1};
  for (uint32_t v = 0; v < 10; ++v) EXPECT_EQ(jxr::JxrOrientationToExif(true, v), expected[v]) << v;
  EXPECT_EQ(jxr::JxrOrientationToExif(false, 4), 1u);
}

TEST(JxrTiles, BoundariesAndSliceCounts) {
  std::vector<uint32_t> xs(4096, 0), ys(4096, 0);
  xs[1] = 2, xs[2] = 4;
  EXPECT_TRUE(jxr::TileTableLooksSane(2, xs.data(), 0, ys.data(), 128, 64));
  xs[2] = 1;  // decreasing
  EXPECT_FALSE(jxr::TileTableLooksSane(2, xs.data(), 0, ys.data(), 128, 64));
  xs[2] = 17;  // past the macroblock columns ((128 + 141) / 16 = 16)
  EXPECT_FALSE(jxr::TileTableLooksSane(2, xs.data(), 0, ys.data(), 128, 64));
  std::vector<uint32_t> many(4097, 0);
  for (uint32_t i = 0; i < many.size(); ++i) many[i] = i;
  EXPECT_TRUE(jxr::TileTableLooksSane(4095, many.data(), 0, ys.data(), 65536, 64));
  EXPECT_FALSE(jxr::TileTableLooksSane(4096, many.data(), 0, ys.data(), 65536, 64));  // 4,097 slices
}

// One coded bit per macroblock is the least a plane carries, so 8 macroblocks a byte.
TEST(JxrMacroblocks, PlaneNeedsABitPerMacroblock) {
  struct Case {
    const char* name;
    uint64_t w, h, bytes;
    bool fits;
  };
  const Case cases[] = {
      {"one macroblock in a byte", 16, 16, 1, true},
      {"eight macroblocks in a byte", 128, 16, 1, true},
      {"a ninth, started by one column", 129, 16, 1, false},
      {"no data", 1, 1, 0, false},
      {"largest picture at one bit each", 65536, 65536, 2097152, true},
      {"a byte short of it", 65536, 65536, 2097151, false},
      {"the fuzzed 309-byte file's plane", 63714, 65296, 175, false},
      {"bytes too many to count in bits", 16, 16, UINT64_MAX, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(jxr::PlaneFitsData(c.w, c.h, c.bytes), c.fits);
  }
  EXPECT_EQ(jxr::Macroblocks(129, 17), 18u);
}

TEST_F(JxrTest, BgrPictureScaledIntoTheBox) {
  const auto file = Encode("convert -size 2000x1500 gradient:red-blue BMP3:big.bmp", "big.bmp", "-c 0 -q 0.9", "big.jxr");
  ImageData out;
  ASSERT_TRUE(Decode(file, out, 256, ScaleMode::Thumbnail));
  EXPECT_EQ(out.width, 256u);
  EXPECT_EQ(out.height, 192u);
  EXPECT_EQ(out.originalWidth, 2000u);
  EXPECT_EQ(out.orientation, 1u);
  EXPECT_GT(PixelAt(out, 128, 2).r, 200);
  EXPECT_GT(PixelAt(out, 128, 189).b, 200);
  ImageData whole;
  ASSERT_TRUE(Decode(file, whole));
  EXPECT_EQ(whole.width, 2000u);
}

TEST_F(JxrTest, StraightAlphaIsPremultipliedAndPremultipliedKept) {
  auto file = Encode("convert -size 16x16 xc:'rgba(200,100,50,0.5)' -depth 8 -define tiff:alpha=unassociated a.tif",
                     "a.tif", "-c 22 -a 2", "bgra.jxr");
  ImageData out;
  ASSERT_TRUE(Decode(file, out));
  auto p = PixelAt(out, 3, 3);
  EXPECT_EQ(p.a, 128);
  EXPECT_NEAR(p.r, 100, 2);
  EXPECT_NEAR(p.b, 25, 2);
  // The same bytes named 32bppPBGRA in the container: the colours are taken as premultiplied.
  static const uint8_t kBgra[] = {0x24, 0xC3, 0xDD, 0x6F, 0x03, 0x4E, 0xFE, 0x4B,
                                  0xB1, 0x85, 0x3D, 0x77, 0x76, 0x8D, 0xC9, 0x0F};
  auto at = std::search(file.begin(), file.end(), std::begin(kBgra), std::end(kBgra));
  ASSERT_NE(at, file.end()) << "no 32bppBGRA GUID in the container";
  at[15] = 0x10;
  ImageData kept;
  ASSERT_TRUE(Decode(file, kept));
  p = PixelAt(kept, 3, 3);
  EXPECT_EQ(p.a, 128);
  EXPECT_NEAR(p.r, 200, 2);
}

TEST_F(JxrTest, HdrSideChannelInFullQualityOnly) {
  // RGBE pixels at 4 times SDR white (ImageMagick's quantum clamps at 1).
  std::string head = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 16 +X 16\n";
  std::vector<uint8_t> hdrFile(head.begin(), head.end());
  for (int i = 0; i < 256; ++i) hdrFile.insert(hdrFile.end(), {128, 128, 128, 131});
  testsupport::WriteBytes(dir_ / "bright.hdr", hdrFile);
  const auto file = Encode("true", "bright.hdr", "-c 16", "rgbe.jxr");
  ImageData closed;
  ASSERT_TRUE(Decode(file, closed));
  EXPECT_EQ(closed.hdrSide, nullptr);
  pellcore::hdr::SetGate(true, 8.0f);
  ImageData full;
  ASSERT_TRUE(Decode(file, full, 0, ScaleMode::FullQuality));
  EXPECT_NE(full.hdrSide, nullptr);
  ImageData thumb;
  ASSERT_TRUE(Decode(file, thumb, 0, ScaleMode::Thumbnail));
  EXPECT_EQ(thumb.hdrSide, nullptr);
  EXPECT_EQ(PixelAt(thumb, 0, 0).a, 255);
}

TEST_F(JxrTest, FloatAlphaPictureDecodes) {
  // ImageMagick answers 1 for a tag its libtiff does not know, after writing the file.
  const auto file = Encode("(convert -size 8x8 xc:'rgba(255,128,0,0.5)' -depth 32 -define quantum:format=floating-point "
                           "-define tiff:alpha=unassociated -compress none f.tif 2>/dev/null || test -s f.tif)",
                           "f.tif", "-c 28", "float.jxr");
  ImageData out;
  ASSERT_TRUE(Decode(file, out, 0, ScaleMode::Thumbnail));
  EXPECT_EQ(PixelAt(out, 1, 1).a, 128);
}

// The container's entry for tag (IFD at the offset in bytes 4-7, 12-byte entries).
size_t IfdEntry(const std::vector<uint8_t>& f, uint16_t tag) {
  const uint32_t ifd = uint32_t(f[4] | f[5] << 8 | f[6] << 16 | f[7] << 24);
  const uint16_t n = uint16_t(f[ifd] | f[ifd + 1] << 8);
  for (uint16_t i = 0; i < n; ++i) {
    const size_t e = ifd + 2 + size_t(i) * 12;
    if (uint16_t(f[e] | f[e + 1] << 8) == tag) return e;
  }
  return 0;
}

TEST_F(JxrTest, HostileFilesAreRefused) {
  const auto file = Encode("convert -size 32x32 xc:'rgba(10,20,30,0.5)' -depth 8 -define tiff:alpha=unassociated h.tif",
                           "h.tif", "-c 22 -a 2", "h.jxr");
  for (size_t cut : {size_t(8), size_t(40), file.size() / 2, file.size() - 1}) {
    SCOPED_TRACE(cut);
    std::vector<uint8_t> part(file.begin(), file.begin() + cut);
    ImageData out;
    EXPECT_FALSE(Decode(part, out));
    EXPECT_EQ(out.pixels, nullptr);
  }
  // The alpha plane's offset (tag 0xBCC2) beyond the data.
  auto moved = file;
  const size_t e = IfdEntry(moved, 0xBCC2);
  ASSERT_NE(e, 0u);
  const uint32_t past = uint32_t(moved.size() + 100);
  std::memcpy(&moved[e + 8], &past, 4);
  ImageData out;
  EXPECT_FALSE(Decode(moved, out));
  // An orientation jxrlib's table does not have (it would assert), a directory past the end.
  auto turned = file;
  const size_t o = IfdEntry(turned, 0xBCC0);  // the image offset entry's place, retagged
  ASSERT_NE(o, 0u);
  turned[o] = 0x02, turned[o + 1] = 0xBC, turned[o + 8] = 9;
  EXPECT_FALSE(jxr::ContainerLooksSane(turned.data(), turned.size()));
  EXPECT_FALSE(Decode(turned, out));
  auto lost = file;
  lost[4] = 0xF0, lost[5] = 0xFF;
  EXPECT_FALSE(jxr::ContainerLooksSane(lost.data(), lost.size()));
  EXPECT_TRUE(jxr::ContainerLooksSane(file.data(), file.size()));
  dectest::StaleToken stale;
  EXPECT_FALSE(Decode(file, out, 0, ScaleMode::FullQuality, &stale.token));
}

// Descriptive metadata jxrlib's container reader asserts on (aborting the process) unless it
// has the form the format gives it: each row retags the file's width-resolution entry.
TEST_F(JxrTest, DescriptiveMetadataOfAnotherFormIsRefusedBeforeJxrlib) {
  const auto file = Encode("convert -size 16x16 xc:teal -depth 8 m.tif", "m.tif", "", "m.jxr");
  struct Case {
    const char* name;
    uint16_t tag, type;
    uint32_t count;
    std::vector<uint8_t> value;  // placed in the entry, or after the file when longer than 4 bytes
    bool sane;
  };
  const Case cases[] = {
      {"model text", 0x0110, 2, 6, {'c', 'a', 'm', 'e', 'r', 0}, true},
      {"short model text", 0x0110, 2, 2, {'x', 0}, true},
      {"model text without its NUL", 0x0110, 2, 5, {'c', 'a', 'm', 'e', 'r'}, false},
      {"empty model text", 0x0110, 2, 0, {}, false},
      {"model as a LONG", 0x0110, 4, 1, {1, 0, 0, 0}, false},
      {"model of no TIFF type", 0x0110, 48128, 1, {8, 0, 0, 0}, false},
      {"copyright text past the end", 0x8298, 2, 64, {}, false},
      {"page number", 0x0129, 3, 2, {1, 0, 2, 0}, true},
      {"page number of one SHORT", 0x0129, 3, 1, {1, 0}, false},
      {"rating", 0x4746, 3, 1, {3, 0}, true},
      {"rating as a BYTE", 0x4749, 1, 1, {3}, false},
      {"caption", 0x9C9B, 1, 6, {'h', 0, 'i', 0, 0, 0}, true},
      {"caption without its NUL unit", 0x9C9B, 7, 4, {'h', 0, 'i', 0}, false},
      {"caption of odd length", 0x9C9B, 1, 5, {'h', 0, 'i', 0, 0}, false},
      {"unknown tag of any type", 0x1234, 99, 7, {}, true},
  };
  const size_t e = IfdEntry(file, 0xBC82);
  ASSERT_NE(e, 0u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = file;
    std::memcpy(&f[e], &c.tag, 2);
    std::memcpy(&f[e + 2], &c.type, 2);
    std::memcpy(&f[e + 4], &c.count, 4);
    uint32_t value = 0;
    if (c.value.size() <= 4 && c.count <= 4) {
      if (!c.value.empty()) std::memcpy(&value, c.value.data(), c.value.size());
    } else {
      value = uint32_t(f.size() + (c.value.empty() ? 100 : 0));
      f.insert(f.end(), c.value.begin(), c.value.end());
    }
    std::memcpy(&f[e + 8], &value, 4);
    EXPECT_EQ(jxr::ContainerLooksSane(f.data(), f.size()), c.sane);
    ImageData out;
    EXPECT_EQ(Decode(f, out), c.sane);
  }
}

// A codestream that passes every header check but makes jxrlib's entropy decoder fault (found
// by fuzzing): the copy runs in the helper process, so only the decode fails.
TEST_F(JxrTest, EntropyDataThatFaultsJxrlibFailsOnlyTheDecode) {
  const auto bad = testsupport::ReadBytes(testsupport::SourceDir() / "fuzz/corpus/jxr/found_significant_run_fault");
  ASSERT_TRUE(jxr::ContainerLooksSane(bad.data(), bad.size()));
  dectest::LogCapture log;
  ImageData out;
  EXPECT_FALSE(Decode(bad, out));
  EXPECT_EQ(out.pixels, nullptr);
  // The log says how the helper ended (a signal, or the sanitizer's report and its exit).
  EXPECT_EQ(log.Find("copy helper stopped: ").size(), 1u);
  const auto good = testsupport::ReadBytes(testsupport::SourceDir() / "samples/dusk.jxr");
  EXPECT_TRUE(Decode(good, out));
}

// Headers that claim a picture far larger than the file (found by fuzzing): jxrlib would
// decode the missing macroblocks for half a minute; they are refused before the helper runs.
TEST_F(JxrTest, PictureBeyondItsDataIsRefusedBeforeTheCopy) {
  dectest::LogCapture log;
  for (const char* name : {"found_picture_beyond_its_data_a", "found_picture_beyond_its_data_b"}) {
    SCOPED_TRACE(name);
    const auto bad = testsupport::ReadBytes(testsupport::SourceDir() / "fuzz/corpus/jxr" / name);
    ASSERT_TRUE(jxr::ContainerLooksSane(bad.data(), bad.size()));
    const size_t before = log.Find("more macroblocks than the data holds").size();
    ImageData out;
    EXPECT_FALSE(Decode(bad, out, 64));
    EXPECT_EQ(out.pixels, nullptr);
    EXPECT_EQ(log.Find("more macroblocks than the data holds").size(), before + 1);
  }
  EXPECT_TRUE(log.Find("copy fail").empty());
}

// The last line, for what passes every check and still keeps jxrlib busy: the helper's CPU
// time is limited, and reaching the limit is logged and fails the decode. The fuzzed header
// over zeros enough to hold its macroblocks, under a limit of one second.
TEST_F(JxrTest, CopyHelperStopsAtItsCpuLimit) {
  auto file = testsupport::ReadBytes(testsupport::SourceDir() / "fuzz/corpus/jxr/found_picture_beyond_its_data_a");
  ASSERT_FALSE(file.empty());
  file.resize(file.size() + jxr::Macroblocks(63714, 65296) / 8 + 1, 0);
  dectest::LogCapture log;
  jxr::SetCopyCpuSecondsForTest(1);
  ImageData out;
  const bool ok = Decode(file, out, 64);
  jxr::SetCopyCpuSecondsForTest(0);
  EXPECT_FALSE(ok);
  EXPECT_EQ(log.Find("copy helper stopped: CPU limit 1 s").size(), 1u);
  EXPECT_TRUE(log.Find("more macroblocks than the data holds").empty());
}

// The decoder's log lines so far, for a failure message.
std::string JxrLines(const dectest::LogCapture& log) {
  std::string text;
  for (const auto& line : log.Find("[jxr]")) text += "\n  " + line;
  return text;
}

// What JxrEncApp writes still decodes, down to the files of fewest bits per macroblock: a
// flat picture of DC coefficients only codes one bit a macroblock in each plane.
TEST_F(JxrTest, EncoderFilesOfEveryKindFitTheirData) {
  struct Case {
    const char* name;
    std::string make;
    const char* source;
    const char* options;
    uint32_t w, h;
    bool belowTwoBitsPerMacroblock;  // of the whole file: the least the format allows
  };
  const std::string flatGray = "convert -size 2048x2048 xc:gray50 -depth 8 -type grayscale g.tif";
  const std::string flatAlpha =
      "convert -size 1024x1024 xc:'rgba(10,20,30,0.5)' -depth 8 -define tiff:alpha=unassociated a.tif";
  const std::string photo = "convert -seed 1 -size 400x300 plasma:fractal -depth 8 p.tif";
  const Case cases[] = {
      {"flat gray, DC only", flatGray, "g.tif", "-c 2 -q 255 -s 3 -d 0", 2048, 2048, true},
      {"flat colour 4:2:0, DC only, spatial order", "convert -size 2048x2048 xc:teal -depth 8 c.tif", "c.tif",
       "-c 9 -q 255 -s 3 -d 1 -f", 2048, 2048, false},
      {"flat planar alpha, DC only", flatAlpha, "a.tif", "-c 22 -a 2 -q 255 -Q 255 -s 3", 1024, 1024, false},
      {"flat interleaved alpha, DC only", flatAlpha, "a.tif", "-c 22 -a 3 -q 255 -s 3", 1024, 1024, false},
      {"lossy photo in 4 x 3 tiles", photo, "p.tif", "-c 9 -q 0.3 -U 4 3", 400, 300, false},
      {"photo 4:2:2, two-level overlap, spatial", photo, "p.tif", "-c 9 -q 0.6 -d 2 -l 2 -f", 400, 300, false},
      {"lossless photo, planar alpha", photo + " && convert p.tif -alpha set -channel A -evaluate set 40% +channel "
       "-define tiff:alpha=unassociated pa.tif", "pa.tif", "-c 22 -a 2", 400, 300, false},
  };
  // A refusal shows the decoder's log, with its reason and the helper's end: a rare one needs it.
  dectest::LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = Encode(c.make, c.source, c.options, "e.jxr");
    ASSERT_FALSE(file.empty());
    if (c.belowTwoBitsPerMacroblock) { EXPECT_LT(file.size() * 8, 2 * jxr::Macroblocks(c.w, c.h)); }
    for (uint32_t box : {0u, 64u}) {
      ImageData out;
      ASSERT_TRUE(Decode(file, out, box)) << box << JxrLines(log);
      EXPECT_EQ(out.originalWidth, c.w);
      EXPECT_EQ(out.originalHeight, c.h);
    }
  }
}

// The helper runs as this user on our behalf: like a module, it must be a file no one else
// could have changed, and without it nothing is decoded.
TEST_F(JxrTest, CopyHelperMustBeATrustedFile) {
  const auto good = testsupport::ReadBytes(testsupport::SourceDir() / "samples/dusk.jxr");
  dectest::ExpectHelperMustBeATrustedFile("pellcore-jxr-copy",
                                          {
                                              {"intact", 0755, true, nullptr},
                                              {"group-writable", 0775, false, "not used: writable by group or others"},
                                              {"missing", 0, false, "not used: No such file or directory"},
                                          },
                                          [&] {
                                            ImageData out;
                                            return Decode(good, out);
                                          });
}

// The copy helper runs jxrlib on hostile files, so what it leaves is read as untrusted: a
// helper that shrinks the rows file fails the decode instead of faulting this process.
TEST_F(JxrTest, CopyHelperCannotShrinkTheRowsFile) {
  const auto good = testsupport::ReadBytes(testsupport::SourceDir() / "samples/dusk.jxr");
  const auto built = testsupport::BinaryDir() / "lib" / "pellora";
  testsupport::TempDir folder;
  const auto helper = folder.path() / "pellcore-jxr-copy";
  std::ofstream(helper) << "#!/bin/sh\n: > /proc/$$/fd/4\nexit 0\n";
  std::filesystem::permissions(helper, std::filesystem::perms(0755));
  plat::SetModuleFolderForTest(folder.path().string());
  EXPECT_EXIT(
      {
        ImageData out;
        _exit(Decode(good, out) ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
  plat::SetModuleFolderForTest(built.string());
}

// From here on every change this process or a child makes to its own resource limits is
// refused (EPERM), as the kernel refuses one that would raise a hard limit lowered meanwhile;
// reading them and setting another process's stay allowed.
bool RefuseOwnLimitChanges() {
  constexpr uint32_t kDeny = SECCOMP_RET_ERRNO | EPERM;
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_setrlimit, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, kDeny),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_prlimit64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      // prlimit64(pid, resource, new, old): pid 0 is the caller; a new limit is a change.
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 2),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2]) + 4),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, kDeny),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog fprog = {static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &fprog) == 0;
}

// The launcher sets the helper's limits while the helper starts, so a helper that set one of
// its own then could have the hard limit lowered between its read and its write and be
// refused: the sanitizer runtime of the test builds does so for the core limit, and the copy
// failed now and then under load. Refused every time here, the copy must still be made.
TEST_F(JxrTest, CopyHelperNeverSetsItsOwnLimits) {
  const auto good = testsupport::ReadBytes(testsupport::SourceDir() / "samples/dusk.jxr");
  EXPECT_EXIT(
      {
        if (!RefuseOwnLimitChanges()) _exit(2);
        dectest::LogCapture log;
        ImageData out;
        const bool ok = Decode(good, out, 64);
        for (const auto& line : log.Find("[jxr]")) std::fprintf(stderr, "%s\n", line.c_str());
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace

// The launcher sets the copy helper's limits after it has started, then writes its request:
// a helper that waits for the request never runs jxrlib unbounded. Held at that point for a
// while, the helper must still be waiting, not already done with the copy.
char g_heldHelperState = 0;
void HoldTheStartedHelper(int pid, const char*) {
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t close = line.rfind(')');
  g_heldHelperState = close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '?';
}

TEST_F(JxrTest, CopyHelperWaitsForItsRequestBeforeDecoding) {
  const auto good = testsupport::ReadBytes(testsupport::SourceDir() / "samples/dusk.jxr");
  plat::SetHelperStartHookForTest(&HoldTheStartedHelper);
  ImageData out;
  const bool decoded = Decode(good, out);
  plat::SetHelperStartHookForTest(nullptr);
  EXPECT_TRUE(decoded);
  EXPECT_NE(g_heldHelperState, 'Z') << "the copy ran before its limits were in force";
  EXPECT_NE(g_heldHelperState, '?');
}
