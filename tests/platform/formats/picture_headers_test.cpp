// The header readers for the formats behind decoder modules, on files the formats' own tools
// write (the sides must be what the tool was given) and on every cut of those files.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "platform/formats/PictureHeaders.h"
#include "tests/support/PictureHeaderBytes.h"
#include "tests/support/TestSupport.h"

namespace {

namespace pf = plat::formats;
using Bytes = std::vector<uint8_t>;

// Sides (and components where the reader gives them) of data, or false.
struct Read {
  uint64_t width = 0, height = 0;
  uint32_t channels = 0, bits = 0;
};
using Reader = std::function<bool(const Bytes&, Read&)>;

Reader Claim(bool (*fn)(const uint8_t*, size_t, pf::PictureClaim&)) {
  return [fn](const Bytes& b, Read& r) {
    pf::PictureClaim c;
    if (!fn(b.data(), b.size(), c)) return false;
    r = {c.width, c.height, c.channels, c.bitsPerSample};
    return true;
  };
}
bool Iso(const Bytes& b, Read& r) {
  pf::IsoBmffPrimary p;
  if (!pf::ReadIsoBmffPrimary(b.data(), b.size(), p)) return false;
  r = {p.width, p.height, 0, 0};
  return true;
}
bool Jxl(const Bytes& b, Read& r) {
  r = {};
  return pf::ReadJxlSize(b.data(), b.size(), r.width, r.height);
}
bool J2k(const Bytes& b, Read& r) {
  pf::J2kClaim c;
  if (!pf::ReadJ2kClaim(b.data(), b.size(), c)) return false;
  r = {uint64_t(c.x1 - c.x0), uint64_t(c.y1 - c.y0), c.components, c.levels};
  return true;
}
bool Bpg(const Bytes& b, Read& r) {
  pf::BpgClaim c;
  if (!pf::ReadBpgClaim(b.data(), b.size(), c)) return false;
  r = {c.width, c.height, c.grey ? 1u : 3u, c.bitDepth};
  return true;
}

struct ToolCase {
  const char* name;
  std::string command;  // writes `file` in the folder
  const char* file;
  Reader read;
  Read want;  // channels and bits 0: not checked
};

void PrintTo(const ToolCase& c, std::ostream* os) { *os << c.name; }

std::string Samples() { return testsupport::Quote((testsupport::SourceDir() / "samples").string()); }

std::vector<ToolCase> ToolCases() {
  const std::string grad = "/usr/bin/convert -size %s gradient:red-blue ";
  const auto make = [&](const char* size) {
    std::string s = grad;
    s.replace(s.find("%s"), 2, size);
    return s;
  };
  return {
      {"heif", make("64x48") + "a.png && heif-enc a.png -o a.heic >/dev/null", "a.heic", Iso, {64, 48}},
      // heif-enc pads sides its coder cannot take and crops them back with a clean aperture.
      {"heif_grid_odd_sides", make("71x53") + "a.png && heif-enc a.png -o a.heic >/dev/null", "a.heic", Iso, {71, 53}},
      {"avif_odd_sides", make("71x53") + "a.png && avifenc -s 10 a.png a.avif >/dev/null", "a.avif", Iso, {71, 53}},
      // Sides that take the size header's every form: multiples of 8 with a ratio, a ratio
      // alone, each selector width, and a container.
      {"jxl_div8_ratio", make("64x48") + "a.png && cjxl a.png a.jxl >/dev/null 2>&1", "a.jxl", Jxl, {64, 48}},
      {"jxl_square", make("300x300") + "a.png && cjxl a.png a.jxl >/dev/null 2>&1", "a.jxl", Jxl, {300, 300}},
      {"jxl_wide", make("1920x1080") + "a.png && cjxl a.png a.jxl >/dev/null 2>&1", "a.jxl", Jxl, {1920, 1080}},
      {"jxl_free_sides", make("1001x7") + "a.png && cjxl a.png a.jxl >/dev/null 2>&1", "a.jxl", Jxl, {1001, 7}},
      {"jxl_tall", make("3x9000") + "a.png && cjxl a.png a.jxl >/dev/null 2>&1", "a.jxl", Jxl, {3, 9000}},
      {"jxl_container", make("70x20") + "a.png && cjxl --container=1 a.png a.jxl >/dev/null 2>&1", "a.jxl", Jxl,
       {70, 20}},
      {"j2k_codestream", make("90x60") + "a.png && opj_compress -i a.png -o a.j2k -n 4 >/dev/null", "a.j2k", J2k,
       {90, 60, 3, 3}},
      {"jp2", make("90x60") + "a.png && opj_compress -i a.png -o a.jp2 -n 2 >/dev/null", "a.jp2", J2k, {90, 60, 3, 1}},
      {"bpg", "cp " + testsupport::Quote((testsupport::SourceDir() / "fuzz/corpus/bpg").string()) + "/yuv420.bpg a.bpg",
       "a.bpg", Bpg, {64, 64, 3, 8}},
      {"exr", "cp " + Samples() + "/studio.exr a.exr", "a.exr", Claim(pf::ReadExrClaim), {48, 32, 4, 32}},
      {"psd", make("40x30") + "-depth 8 a.psd", "a.psd", Claim(pf::ReadPsdClaim), {40, 30, 3, 8}},
      {"qoi", "cp " + Samples() + "/sprite.qoi a.qoi", "a.qoi", Claim(pf::ReadQoiClaim), {48, 32, 4, 8}},
      {"ppm_16bit", make("33x21") + "-depth 16 a.ppm", "a.ppm", Claim(pf::ReadPnmClaim), {33, 21, 3, 16}},
      {"pgm_comment", make("33x21") + "-colorspace gray -depth 8 -set comment hello a.pgm", "a.pgm",
       Claim(pf::ReadPnmClaim), {33, 21, 1, 8}},
      {"pbm", make("33x21") + "-monochrome a.pbm", "a.pbm", Claim(pf::ReadPnmClaim), {33, 21, 1, 1}},
      {"pcx", make("37x19") + "a.pcx", "a.pcx", Claim(pf::ReadPcxClaim), {37, 19, 3, 8}},
      {"tga", make("37x19") + "a.tga", "a.tga", Claim(pf::ReadTgaClaim), {37, 19, 1, 24}},
      {"radiance", make("37x19") + "a.hdr", "a.hdr", Claim(pf::ReadRadianceClaim), {37, 19, 3, 32}},
      {"dds", make("37x19") + "-define dds:compression=none a.dds", "a.dds", Claim(pf::ReadDdsClaim), {37, 19, 4, 8}},
      {"dds_dxt5", make("64x32") + "-define dds:compression=dxt5 a.dds", "a.dds", Claim(pf::ReadDdsClaim), {64, 32}},
  };
}

class ToolFileTest : public ::testing::TestWithParam<ToolCase> {};

TEST_P(ToolFileTest, SidesAreWhatTheToolWasGiven) {
  const ToolCase& c = GetParam();
  testsupport::TempDir dir;
  const auto r = testsupport::Run("cd " + testsupport::Quote(dir.path().string()) + " && " + c.command);
  ASSERT_EQ(r.exitCode, 0) << r.output;
  const Bytes bytes = testsupport::ReadBytes(dir.path() / c.file);
  Read got;
  ASSERT_TRUE(c.read(bytes, got));
  if (c.want.width != 0) {
    EXPECT_EQ(got.width, c.want.width);
    EXPECT_EQ(got.height, c.want.height);
  } else {
    EXPECT_GT(got.width, 0u);
    EXPECT_GT(got.height, 0u);
  }
  if (c.want.channels != 0) { EXPECT_EQ(got.channels, c.want.channels); }
  if (c.want.bits != 0) { EXPECT_EQ(got.bits, c.want.bits); }
  // A cut file never claims more than the whole one (ASan checks that no cut is over-read).
  for (size_t n = 0; n < std::min<size_t>(bytes.size(), 2048); ++n) {
    const Bytes cut(bytes.begin(), bytes.begin() + ptrdiff_t(n));
    Read part;
    if (c.read(cut, part)) {
      EXPECT_LE(part.width, got.width) << "cut at " << n;
      EXPECT_LE(part.height, got.height) << "cut at " << n;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Tools, ToolFileTest, ::testing::ValuesIn(ToolCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// What the container says about the primary item beyond its sides.
TEST(IsoBmffPrimaryTest, CleanApertureAndSequenceAreReported) {
  struct Case {
    bool clap, sequence;
  };
  for (const Case c : {Case{false, false}, Case{true, false}, Case{false, true}}) {
    const Bytes b = testsupport::IsoBmffStill("heic", 16384, 12000, c.clap, c.sequence);
    pf::IsoBmffPrimary p;
    ASSERT_TRUE(pf::ReadIsoBmffPrimary(b.data(), b.size(), p));
    // The clean aperture written here is the top-left half on each side.
    EXPECT_EQ(p.width, c.clap ? 8192u : 16384u);
    EXPECT_EQ(p.height, c.clap ? 6000u : 12000u);
    EXPECT_EQ(p.cropped, c.clap);
    EXPECT_EQ(p.sequence, c.sequence);
  }
}

// Headers whose fields are out of their format's range are no claim at all.
TEST(PictureHeadersTest, MalformedFieldsAreNoClaim) {
  pf::PictureClaim c;
  const auto refused = [&c](const Bytes& b, bool (*fn)(const uint8_t*, size_t, pf::PictureClaim&)) {
    return !fn(b.data(), b.size(), c);
  };
  EXPECT_TRUE(refused(testsupport::PnmHeader("P6\n12 34\n70000\n"), pf::ReadPnmClaim));  // maxval over 16 bits
  EXPECT_TRUE(refused(testsupport::PnmHeader("P6\n1234567890123 4\n255\n"), pf::ReadPnmClaim));
  EXPECT_TRUE(refused(testsupport::QoiHeader(10, 10, 5), pf::ReadQoiClaim));
  const Bytes qoi = testsupport::QoiHeader(10, 10, 4);
  EXPECT_TRUE(refused(Bytes(qoi.begin(), qoi.begin() + 13), pf::ReadQoiClaim));  // no colour space
  EXPECT_TRUE(refused(Bytes(qoi.begin(), qoi.begin() + 12), pf::ReadQoiClaim));  // nor channels
  const std::string oneAxis = "#?RADIANCE\n\n-Y 10\n";
  EXPECT_TRUE(refused(Bytes(oneAxis.begin(), oneAxis.end()), pf::ReadRadianceClaim));
  Bytes pcx = testsupport::PcxHeader(10, 10, 8, 1);
  pcx[8] = 0;  // xmax before xmin
  pcx[9] = 0;
  pcx[4] = 5;
  EXPECT_TRUE(refused(pcx, pf::ReadPcxClaim));
  Bytes exr = testsupport::ExrHeader(10, 10, 3);
  exr[5] = 0x10;  // several parts
  EXPECT_TRUE(refused(exr, pf::ReadExrClaim));
  EXPECT_FALSE(refused(testsupport::ExrHeader(10, 10, 3), pf::ReadExrClaim));
  EXPECT_EQ(c.channels, 3u);
  Bytes bpg = testsupport::BpgHeader(10, 10);
  bpg[6] = 0x80;  // a leading zero group
  pf::BpgClaim b;
  EXPECT_FALSE(pf::ReadBpgClaim(bpg.data(), bpg.size(), b));
}

// A COC for component 0 overrides the default decomposition levels.
TEST(J2kClaimTest, ComponentZeroLevelsComeFromItsCoc) {
  Bytes b = testsupport::J2kHeader(4000, 3000, 3, 5);
  const size_t sot = 2 + 2 + 38 + 9 + 14;  // SOC, SIZ with its length, COD
  ASSERT_EQ(b[sot], 0xFF);
  ASSERT_EQ(b[sot + 1], 0x90);
  b.insert(b.begin() + ptrdiff_t(sot), {0xFF, 0x53, 0, 9, 0, 0, 2, 4, 4, 0, 0});
  pf::J2kClaim c;
  ASSERT_TRUE(pf::ReadJ2kClaim(b.data(), b.size(), c));
  EXPECT_EQ(c.levels, 2u);
  EXPECT_EQ(c.x1, 4000u);
  EXPECT_EQ(c.components, 3u);
}

}  // namespace
