// ISO 21496-1 gain maps stored as a "tmap" item (HEIF, and AVIF read through libheif), and
// libheif 1.19's security limits on hostile item boxes. Files are built around pictures
// heif-enc coded; references come from libheif's own decode of the same pictures.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "core/color/HdrSideChannel.h"
#include "core/color/HdrTransfer.h"
#include "core/loader/ImageLoader.h"
#include "core/decoders/PlatformHdr.h"
#include "tests/core/decoders/HeifWriter.h"
#include "tests/core/decoders/ModuleDecoderTest.h"
#include "tests/support/GainMapWriter.h"
#include "tests/support/TestSupport.h"

namespace {

using dectest::HeifBytes;
using pellcore::ImageData;
namespace hdr = pellcore::hdr;

float Side(const ImageData& image, uint32_t x, uint32_t y, int c) {
  const auto* p = reinterpret_cast<const uint16_t*>(image.hdrSide.get());
  return hdr::HalfToFloatTable()[p[(size_t(y) * image.hdrSideWidth + x) * 4 + c]];
}

// The tmap item's data: a version byte, then the ISO block of an SDR base whose map's
// largest code means the headroom (log2 gain from 0 to log2 headroom).
HeifBytes TmapMetadata(double headroom) {
  gainmaptest::IsoBlock k;
  k.baseHeadroomN = 0;
  k.altHeadroomN = uint32_t(std::lround(std::log2(headroom) * 1000));
  k.altHeadroomD = 1000;
  k.channel[0].minN = 0;
  k.channel[0].maxN = int32_t(k.altHeadroomN);
  k.channel[0].maxD = 1000;
  HeifBytes data = {0};
  const auto block = gainmaptest::IsoMetadata(k);
  data.insert(data.end(), block.begin(), block.end());
  return data;
}

class HeifTmapTest : public dectest::ModuleDecoderTest {
 protected:
  HeifTmapTest() : ModuleDecoderTest("HEIF") {}
  void SetUp() override {
    ModuleDecoderTest::SetUp();
    hdr::SetGate(true, 16.0f);
  }
  void TearDown() override {
    hdr::SetGate(false, 1.0f);
    ModuleDecoderTest::TearDown();
  }
  // Lossless pictures, so the base and the map arrive as written: a colour gradient base and
  // a map whose code grows along both axes (each turn and mirror moves it).
  dectest::HeifPicture Coded(const std::string& picture, const std::string& name, const char* options = "") {
    return dectest::ReadHeifPicture(dectest::MakeFile(
        dir_,
        "/usr/bin/convert " + picture + " -depth 8 " + name + ".png && heif-enc -L -p chroma=444 "
            "--matrix_coefficients=0 " + options + " " + name + ".png -o " + name + ".heic >/dev/null",
        name + ".heic"));
  }
  dectest::HeifPicture Base(const char* options = "") {
    return Coded("-size 128x64 gradient:red-blue -colorspace sRGB", "base", options);
  }
  dectest::HeifPicture Gain(const char* options = "") {
    return Coded("-size 128x64 xc: -fx \"(i+2*j)/(w+2*h)\" -colorspace Gray -type TrueColor", "gain", options);
  }
  // libheif's upright decode of a picture given the same transformations: the reference.
  std::vector<uint8_t> Upright(const dectest::HeifPicture& p, const std::vector<HeifBytes>& transforms) {
    dectest::HeifLayout l;
    l.brand = p.type == "av01" ? "avif" : "heic";
    dectest::HeifItem item{p.type, p.coded, false, false, {p.config, p.ispe}};
    for (const auto& t : transforms) item.properties.push_back(t);
    l.items.push_back(item);
    testsupport::WriteBytes(dir_ / "upright.heif", dectest::WriteHeif(l));
    dectest::MustRunIn(dir_, "heif-convert upright.heif upright.png >/dev/null");
    return dectest::ReferenceRgba(dir_, "upright.png");
  }
};

// Each transformation list as the primary and the tmap item carry it, at headroom 1 (the map
// changes nothing: no side channel), 2 and 4; the side channel is the linear base times
// headroom^(code / 255), the map turned with the picture, once.
TEST_F(HeifTmapTest, GainMapIsAppliedUprightAtEachHeadroom) {
  const auto base = Base(), gain = Gain();
  struct Case {
    const char* name;
    std::vector<HeifBytes> transforms;
  } cases[] = {
      {"none", {}},
      {"quarter turn", {dectest::IrotBox(1)}},
      {"three quarter turns", {dectest::IrotBox(3)}},
      {"mirror axis 0", {dectest::ImirBox(0)}},
      {"turn then mirror axis 1", {dectest::IrotBox(1), dectest::ImirBox(1)}},
      {"mirror axis 0 then turn", {dectest::ImirBox(0), dectest::IrotBox(1)}},
      {"mirror axis 1 then turn", {dectest::ImirBox(1), dectest::IrotBox(1)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto code = Upright(gain, c.transforms);
    for (double headroom : {1.0, 2.0, 4.0}) {
      SCOPED_TRACE(headroom);
      const auto file = dectest::WriteTmapFile(base, &gain, TmapMetadata(headroom), c.transforms, "heic");
      ImageData shown;
      ASSERT_TRUE(Decode(file, shown));
      const bool turned = c.transforms.size() && (c.name[0] != 'm' || c.transforms.size() > 1);
      ASSERT_EQ(shown.width, turned ? 64u : 128u);
      const bool attached = pellcore::DecodeGainMapContainerLinear(file.data(), file.size(), shown, 16.0f, nullptr);
      if (headroom == 1.0) {
        EXPECT_FALSE(attached);
        EXPECT_EQ(shown.hdrSide, nullptr);
        continue;
      }
      ASSERT_TRUE(attached);
      ASSERT_EQ(shown.hdrSideWidth, shown.width);
      ASSERT_EQ(shown.hdrSideHeight, shown.height);
      double worst = 0;
      for (uint32_t y = 0; y < shown.height; ++y)
        for (uint32_t x = 0; x < shown.width; ++x) {
          const auto px = dectest::PixelAt(shown, x, y);
          const double g = std::pow(headroom, code[(size_t(y) * shown.width + x) * 4] / 255.0);
          const int bytes[3] = {px.r, px.g, px.b};
          for (int ch = 0; ch < 3; ++ch) {
            const double want = hdr::SrgbToLinear(bytes[ch] / 255.0f) * g;
            worst = std::max(worst, std::abs(Side(shown, x, y, ch) - want) / std::max(want, 0.05));
          }
        }
      EXPECT_LT(worst, 0.01);
    }
  }
  for (const char* o : {"o=1 ", "o=8 ", "o=6 ", "o=4 ", "o=7 ", "o=5 "})
    EXPECT_FALSE(Log().Find(std::string("imageio-heif-gainmap tmap ") + o).empty()) << o;
}

// The loader's HEIF road reads the tmap after the decode, only with the HDR gate open.
TEST_F(HeifTmapTest, TheLoaderAddsTheSideChannel) {
  const auto base = Base(), gain = Gain();
  const auto file = dectest::WriteTmapFile(base, &gain, TmapMetadata(4), {dectest::IrotBox(1)}, "heic");
  ImageData on, off;
  ASSERT_TRUE(pellcore::LoadImageFromMemory(file.data(), file.size(), 0, 0, pellcore::ScaleMode::FullQuality, on, nullptr,
                                            nullptr, L"heic"));
  EXPECT_NE(on.hdrSide, nullptr);
  EXPECT_EQ(on.hdrSideWidth, 64u);
  hdr::SetGate(false, 1.0f);
  ASSERT_TRUE(pellcore::LoadImageFromMemory(file.data(), file.size(), 0, 0, pellcore::ScaleMode::FullQuality, off, nullptr,
                                            nullptr, L"heic"));
  EXPECT_EQ(off.hdrSide, nullptr);
  EXPECT_EQ(off.width, 64u);
}

// A tmap that cannot be used leaves the picture as decoded, without side channel, and says why.
TEST_F(HeifTmapTest, BrokenTmapGivesThePlainBase) {
  const auto base = Base(), gain = Gain();
  const auto good = TmapMetadata(4);
  struct Case {
    const char* name;
    HeifBytes file;
    const char* logged;
  } cases[] = {
      {"metadata cut short",
       dectest::WriteTmapFile(base, &gain, HeifBytes(good.begin(), good.begin() + 40), {}, "heic"),
       "tmap 메타데이터 무효 (40 bytes)"},
      {"metadata of another version", [&] {
         auto v = good;
         v[0] = 1;
         return dectest::WriteTmapFile(base, &gain, v, {}, "heic");
       }(), "tmap 메타데이터 무효"},
      {"no gain image", dectest::WriteTmapFile(base, nullptr, good, {}, "heic"), "tmap 게인 이미지 없음"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImageData shown, plain;
    ASSERT_TRUE(Decode(c.file, shown));
    ASSERT_TRUE(Decode(dectest::MakeFile(dir_, "true", "base.heic"), plain));
    EXPECT_FALSE(pellcore::DecodeGainMapContainerLinear(c.file.data(), c.file.size(), shown, 16.0f, nullptr));
    EXPECT_EQ(shown.hdrSide, nullptr);
    ASSERT_EQ(shown.width, plain.width);
    EXPECT_EQ(std::memcmp(shown.pixels.get(), plain.pixels.get(), size_t(shown.stride) * shown.height), 0);
    EXPECT_FALSE(Log().Find(c.logged).empty());
  }
}

}  // namespace

namespace {

// Peak resident kilobytes of a child process that decodes file, less that of one that
// decodes nothing: what the decode itself made resident.
long DecodePeakKb(dectest::ModuleDecoderTest& test, const std::function<bool()>& decode) {
  auto peak = [](bool run, const std::function<bool()>& f) {
    const pid_t pid = fork();
    if (pid == 0) _exit(run && f() ? 1 : 0);
    int status = 0;
    rusage ru{};
    if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status)) return std::pair<long, int>(-1, -1);
    return std::pair<long, int>(ru.ru_maxrss, WEXITSTATUS(status));
  };
  (void)test;
  const auto idle = peak(false, decode), busy = peak(true, decode);
  if (idle.first < 0 || busy.first < 0) return -1;
  if (busy.second != 0) return -2;  // the decode succeeded
  return busy.first - idle.first;
}

class HeifLimitsTest : public dectest::ModuleDecoderTest {
 protected:
  HeifLimitsTest() : ModuleDecoderTest("HEIF") {}
};

// Boxes that claim far more than they hold are refused by our own box checks or libheif's
// security limits before anything of their claimed size is allocated.
TEST_F(HeifLimitsTest, HostileCountsAreRefusedBeforeAllocating) {
  const auto tile = dectest::ReadHeifPicture(dectest::MakeFile(
      dir_, "/usr/bin/convert -size 256x256 gradient:red-blue -depth 8 in.png && heif-enc in.png -o t.heic >/dev/null",
      "t.heic"));
  auto single = [&] {
    dectest::HeifLayout l;
    l.items.push_back({tile.type, tile.coded, false, false, {tile.config, tile.ispe}});
    return l;
  };
  ImageData warm;
  ASSERT_TRUE(Decode(dectest::WriteHeif(single()), warm));  // the module mapped before the children

  dectest::HeifLayout grid;
  grid.items.push_back({"grid", dectest::GridDescriptor(256, 256, 65536, 65536), true, false,
                        {dectest::IspeBox(65536, 65536)}});
  grid.items.push_back({tile.type, tile.coded, false, true, {tile.config, tile.ispe}});
  grid.dimg.push_back({1, 2});
  dectest::HeifLayout ipma = single();
  ipma.extraAssociations = 9999;
  dectest::HeifLayout items = single();
  items.claimedItemCount = 0x80000000u;
  struct Case {
    const char* name;
    HeifBytes file;
  } cases[] = {
      {"grid of 256 x 256 tiles claiming 65536 x 65536", dectest::WriteHeif(grid)},
      {"ipma of 10,000 entries", dectest::WriteHeif(ipma)},
      {"item count of 2^31", dectest::WriteHeif(items)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const long kb = DecodePeakKb(*this, [&] {
      ImageData out;
      return Decode(c.file, out);
    });
    ASSERT_NE(kb, -1);
    RecordProperty(c.name, int(kb));
    EXPECT_NE(kb, -2) << "decoded";
    EXPECT_LT(kb, 4 * 1024);
    ImageData out;
    EXPECT_FALSE(Decode(c.file, out));
    EXPECT_FALSE(out.Valid());
  }
}

}  // namespace

namespace {

class AvifTmapTest : public dectest::ModuleDecoderTest {
 protected:
  AvifTmapTest() : ModuleDecoderTest("AVIF") {}
  void TearDown() override {
    hdr::SetGate(false, 1.0f);
    ModuleDecoderTest::TearDown();
  }
  dectest::HeifPicture Coded(const std::string& picture, const std::string& name) {
    return dectest::ReadHeifPicture(dectest::MakeFile(
        dir_,
        "/usr/bin/convert " + picture + " -depth 8 " + name + ".png && heif-enc -A -L -p chroma=444 "
            "--matrix_coefficients=0 " + name + ".png -o " + name + ".avif >/dev/null",
        name + ".avif"));
  }
};

// The AVIF decoder (libavif) makes the base; the tmap item and its gain image come through
// libheif. The base is not turned (its rotation is the picture's orientation), nor the map.
TEST_F(AvifTmapTest, GainMapIsAppliedToTheBaseAsStored) {
  const auto base = Coded("-size 64x32 gradient:red-blue -colorspace sRGB", "base");
  const auto gain = Coded("-size 64x32 xc: -fx \"(i+2*j)/(w+2*h)\" -colorspace Gray -type TrueColor", "gain");
  const auto code = dectest::ReferenceRgba(dir_, "gain.png");
  for (bool turned : {false, true}) {
    SCOPED_TRACE(turned);
    const auto file = dectest::WriteTmapFile(base, &gain, TmapMetadata(4),
                                             turned ? std::vector<HeifBytes>{dectest::IrotBox(1)}
                                                    : std::vector<HeifBytes>{},
                                             "avif");
    ImageData off, on;
    ASSERT_TRUE(Decode(file, off));
    EXPECT_EQ(off.hdrSide, nullptr);  // the gate is closed: no gain map read
    hdr::SetGate(true, 16.0f);
    ASSERT_TRUE(Decode(file, on));
    hdr::SetGate(false, 1.0f);
    ASSERT_EQ(on.width, 64u);
    EXPECT_EQ(on.orientation, turned ? 8u : 1u);
    ASSERT_NE(on.hdrSide, nullptr);
    ASSERT_EQ(on.hdrSideWidth, 64u);
    double worst = 0;
    for (uint32_t y = 0; y < on.height; ++y)
      for (uint32_t x = 0; x < on.width; ++x) {
        const auto px = dectest::PixelAt(on, x, y);
        const double g = std::pow(4.0, code[(size_t(y) * on.width + x) * 4] / 255.0);
        const int bytes[3] = {px.r, px.g, px.b};
        for (int ch = 0; ch < 3; ++ch) {
          const double want = hdr::SrgbToLinear(bytes[ch] / 255.0f) * g;
          worst = std::max(worst, std::abs(Side(on, x, y, ch) - want) / std::max(want, 0.05));
        }
      }
    EXPECT_LT(worst, 0.02);
  }
}

// Without a usable tmap the AVIF decodes as before, without side channel.
TEST_F(AvifTmapTest, BrokenTmapGivesThePlainBase) {
  const auto base = Coded("-size 64x32 gradient:red-blue -colorspace sRGB", "base");
  const auto good = TmapMetadata(4);
  hdr::SetGate(true, 16.0f);
  ImageData out;
  ASSERT_TRUE(Decode(dectest::WriteTmapFile(base, nullptr, good, {}, "avif"), out));
  EXPECT_EQ(out.hdrSide, nullptr);
  EXPECT_FALSE(Log().Find("avif-gainmap tmap 게인 이미지 없음").empty());
}

}  // namespace

namespace {

// A PQ AVIF whose tmap points from its HDR base towards SDR: the SDR picture is rendered
// through the map (log2 gain 0 where the map is black, -1 where it is white) instead of tone
// mapped, with the HDR gate closed too.
TEST_F(AvifTmapTest, PqBaseIsRenderedThroughItsMap) {
  const auto base = dectest::ReadHeifPicture(dectest::MakeFile(
      dir_,
      "/usr/bin/convert -size 64x32 xc:gray50 -depth 16 pq.png && heif-enc -A -b 10 -q 95 --colour_primaries 1 "
      "--transfer_characteristic 16 --matrix_coefficients 1 pq.png -o pq.avif >/dev/null",
      "pq.avif"));
  const auto gain = Coded("-size 32x32 xc:black -size 32x32 xc:white +append", "gain");
  gainmaptest::IsoBlock k;
  k.baseHeadroomN = 2;
  k.altHeadroomN = 0;
  k.channel[0].minN = 0;
  k.channel[0].maxN = 1;
  HeifBytes metadata = {0};
  const auto block = gainmaptest::IsoMetadata(k);
  metadata.insert(metadata.end(), block.begin(), block.end());
  dectest::HeifLayout alone;
  alone.brand = "avif";
  alone.items.push_back({base.type, base.coded, false, false, {base.config, base.ispe}});
  for (const auto& o : base.others) alone.items[0].properties.push_back(o);

  ImageData mapped, toneMapped;
  ASSERT_TRUE(Decode(dectest::WriteTmapFile(base, &gain, metadata, {}, "avif"), mapped));
  ASSERT_TRUE(Decode(dectest::WriteHeif(alone), toneMapped));
  ASSERT_EQ(mapped.width, 64u);
  EXPECT_FALSE(Log().Find("avif-rendition sdr-rendition 64x32 gain 64x32").empty());
  // 10-bit PQ 512 / 1023 is about 92.6 nits: linear 0.456 of a 203-nit white.
  auto srgb = [](double v) { return 255 * (v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055); };
  const double linear = 92.6 / 203;
  EXPECT_NEAR(dectest::PixelAt(mapped, 10, 16).g, srgb(linear), 4);
  EXPECT_NEAR(dectest::PixelAt(mapped, 54, 16).g, srgb(linear / 2), 4);
  // Tone mapping knows no map: both halves alike.
  EXPECT_NEAR(dectest::PixelAt(toneMapped, 10, 16).g, dectest::PixelAt(toneMapped, 54, 16).g, 1);
}

}  // namespace
