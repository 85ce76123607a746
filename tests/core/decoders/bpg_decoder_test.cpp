// The BPG module's decoder, reached through the roster as the loader reaches it, over files
// the test muxer builds from x265's encoding of planes the test draws.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "core/PlatformUtil.h"
#include "core/decoders/IDecoder.h"
#include "platform/formats/PictureHeaders.h"
#include "tests/core/decoders/BpgWriter.h"
#include "tests/core/decoders/ModuleDecoderTest.h"

namespace {

using dectest::BpgFields;
using dectest::BpgPlanes;
using pellcore::ImageData;

constexpr uint32_t kW = 64, kH = 48;

class BpgDecodeTest : public dectest::ModuleDecoderTest {
 protected:
  BpgDecodeTest() : ModuleDecoderTest("BPG") {}
  // Smooth planes, so nearest chroma and a fine quantiser stay close to them.
  static BpgPlanes Planes(uint32_t pixelFormat, bool alpha) {
    BpgPlanes p;
    for (uint32_t y = 0; y < kH; ++y)
      for (uint32_t x = 0; x < kW; ++x) p.y.push_back(uint8_t(40 + 2 * x + y));
    if (pixelFormat != 0) {
      const uint32_t cw = pixelFormat == 3 ? kW : kW / 2, ch = pixelFormat == 3 ? kH : kH / 2;
      for (uint32_t y = 0; y < ch; ++y)
        for (uint32_t x = 0; x < cw; ++x) {
          p.cb.push_back(uint8_t(100 + x * kW / cw / 2));
          p.cr.push_back(uint8_t(170 - y * kH / ch / 2));
        }
    }
    if (alpha)
      for (uint32_t y = 0; y < kH; ++y)
        for (uint32_t x = 0; x < kW; ++x) p.alpha.push_back(uint8_t(x * 4));
    return p;
  }
  static BpgFields Fields(uint32_t pixelFormat, uint32_t colorSpace = 0, bool limited = false) {
    BpgFields f;
    f.pixelFormat = pixelFormat;
    f.colorSpace = colorSpace;
    f.limitedRange = limited;
    f.width = kW;
    f.height = kH;
    return f;
  }
};

// What the planes held, as straight R, G, B, by the formulas of each colour space.
struct Rgb {
  double r, g, b;
};
Rgb Expected(const BpgFields& f, const BpgPlanes& p, uint32_t x, uint32_t y) {
  const double Y0 = p.y[y * kW + x];
  if (f.pixelFormat == 0) return {Y0, Y0, Y0};
  const uint32_t ci = f.pixelFormat == 3 ? y * kW + x : (y / 2) * (kW / 2) + x / 2;
  double Y = Y0, u = p.cb[ci] - 128.0, v = p.cr[ci] - 128.0;
  if (f.colorSpace == 1) return {double(p.cr[ci]), Y0, double(p.cb[ci])};
  if (f.limitedRange) {
    Y = (Y0 - 16) * 255 / 219;
    u *= 255.0 / 224;
    v *= 255.0 / 224;
  }
  const double kr = f.colorSpace == 3 ? 0.2126 : 0.299, kb = f.colorSpace == 3 ? 0.0722 : 0.114;
  const double r = Y + 2 * (1 - kr) * v, b = Y + 2 * (1 - kb) * u;
  return {r, (Y - kr * r - kb * b) / (1 - kr - kb), b};
}

double Clamp(double v) { return std::min(255.0, std::max(0.0, v)); }

TEST_F(BpgDecodeTest, PixelsMatchThePlanesX265Encoded) {
  struct Case {
    const char* name;
    BpgFields fields;
  } cases[] = {
      {"4:2:0 BT.601", Fields(1)},
      {"4:4:4 BT.709 limited range", Fields(3, 3, true)},
      {"grey", Fields(0)},
      {"4:4:4 RGB", Fields(3, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const BpgPlanes planes = Planes(c.fields.pixelFormat, false);
    const auto file = dectest::MakeBpg(dir_.path(), c.fields, planes);
    ImageData out;
    ASSERT_TRUE(Decode(file, out));
    EXPECT_EQ(out.width, kW);
    EXPECT_EQ(out.height, kH);
    EXPECT_EQ(out.stride, kW * 4);
    EXPECT_EQ(out.originalWidth, kW);
    EXPECT_FALSE(out.animated);
    double worst = 0;
    for (uint32_t y = 0; y < kH; ++y)
      for (uint32_t x = 0; x < kW; ++x) {
        const Rgb e = Expected(c.fields, planes, x, y);
        const auto p = dectest::PixelAt(out, x, y);
        worst = std::max({worst, std::abs(p.r - Clamp(e.r)), std::abs(p.g - Clamp(e.g)), std::abs(p.b - Clamp(e.b))});
        EXPECT_EQ(p.a, 255);
      }
    EXPECT_LE(worst, 6.0);
  }
}

TEST_F(BpgDecodeTest, AlphaIsPremultipliedWithOneLogLine) {
  const BpgPlanes planes = Planes(1, true);
  for (bool stored : {false, true}) {
    SCOPED_TRACE(stored ? "stored premultiplied" : "straight");
    BpgFields f = Fields(1);
    f.alpha1 = true;
    f.alpha2 = stored;
    const auto file = dectest::MakeBpg(dir_.path(), f, planes);
    const std::string line = "bpg alpha premulFlag=" + std::string(stored ? "1" : "0") + " -> premultiply 64x48 in=" +
                             std::to_string(file.size()) + "B";
    const size_t before = Log().Find(line).size();
    ImageData out;
    ASSERT_TRUE(Decode(file, out));
    EXPECT_EQ(Log().Find(line).size(), before + 1);
    double worst = 0;
    for (uint32_t y = 0; y < kH; ++y)
      for (uint32_t x = 0; x < kW; ++x) {
        const auto p = dectest::PixelAt(out, x, y);
        const double a = x * 4;
        // Colour stored premultiplied stays as stored; straight colour is multiplied once.
        const double g = Clamp(Expected(f, planes, x, y).g) * (stored ? 1.0 : a / 255);
        worst = std::max({worst, std::abs(p.a - a), std::abs(p.g - g)});
      }
    EXPECT_LE(worst, 6.0);
  }
  // An opaque picture logs nothing.
  const size_t lines = Log().Find("bpg alpha").size();
  ImageData out;
  ASSERT_TRUE(Decode(dectest::MakeBpg(dir_.path(), Fields(1), Planes(1, false)), out));
  EXPECT_EQ(Log().Find("bpg alpha").size(), lines);
}

TEST_F(BpgDecodeTest, EmptyAndTwoGigabyteInputsAreRefusedUnread) {
  pellcore::DecoderSlot slot;
  pellcore::IDecoder* d = pellcore::BuildDecoder("BPG", slot);
  ASSERT_NE(d, nullptr);
  const uint8_t head[8] = {'B', 'P', 'G', 0xFB, 0x20, 0, 1, 1};
  ImageData out;
  EXPECT_FALSE(d->DecodeMemory(head, 0, 0, 0, pellcore::ScaleMode::Fit, out, nullptr));
  // The size alone refuses it: nothing past the eight bytes is read.
  EXPECT_FALSE(d->DecodeMemory(head, size_t(1) << 31, 0, 0, pellcore::ScaleMode::Fit, out, nullptr));
  EXPECT_EQ(d->conversionMs, 0.0);
}

TEST_F(BpgDecodeTest, HostileFilesAreRefused) {
  const BpgFields f = Fields(1);
  const BpgPlanes planes = Planes(1, false);
  const auto colour = dectest::EncodeHevc(dir_.path(), kW, kH, "i420", [&] {
    auto yuv = planes.y;
    yuv.insert(yuv.end(), planes.cb.begin(), planes.cb.end());
    yuv.insert(yuv.end(), planes.cr.begin(), planes.cr.end());
    return yuv;
  }(), 4);
  const auto header = dectest::CompactHevcHeader(colour);
  const auto slices = dectest::SliceNals(colour, 0);
  const auto good = dectest::MuxBpg(f, {}, header, slices);
  ImageData check;
  ASSERT_TRUE(Decode(good, check));
  // x265's own stream, its parameter sets kept: a second claim of the size.
  BpgFields small = f;
  small.width = 16;
  small.height = 16;
  BpgFields wide = f;
  wide.width = 65537;
  BpgFields alpha = f;
  alpha.alpha1 = true;
  auto cmyk = good;
  cmyk[5] |= 0x04;
  auto format6 = good;
  format6[4] = uint8_t(6 << 5 | (format6[4] & 0x1F));
  ExpectRefused({{"empty", {}},
                 {"signature only", {'B', 'P', 'G', 0xFB}},
                 {"cut in the header", std::vector<uint8_t>(good.begin(), good.begin() + 9)},
                 {"cut in the slice", std::vector<uint8_t>(good.begin(), good.begin() + long(good.size() / 2))},
                 {"alpha2 without alpha1 (CMYK)", cmyk},
                 {"pixel format 6", format6},
                 {"stream with parameter sets of another size", dectest::MuxBpg(small, {}, header, colour)},
                 {"65537 pixels wide", dectest::MuxBpg(wide, {}, header, slices)},
                 {"alpha flagged without its plane", dectest::MuxBpg(alpha, header, header, slices)},
                 {"no NAL units", dectest::MuxBpg(f, {}, header, {1, 2, 3, 4})}},
                true);
}

// A real slice header of a small picture, then 4 KB of junk, in a container claiming
// 16384 x 16384: libde265 reports the damage and the decode stops there instead of drawing
// junk over the whole picture for seconds.
TEST_F(BpgDecodeTest, JunkSliceOfAHugePictureIsRefused) {
  const BpgPlanes planes = Planes(1, false);
  auto yuv = planes.y;
  yuv.insert(yuv.end(), planes.cb.begin(), planes.cb.end());
  yuv.insert(yuv.end(), planes.cr.begin(), planes.cr.end());
  const auto colour = dectest::EncodeHevc(dir_.path(), kW, kH, "i420", yuv, 4);
  const auto header = dectest::CompactHevcHeader(colour);
  auto slices = dectest::SliceNals(colour, 0);
  ASSERT_GT(slices.size(), 16u);
  slices.resize(12);
  for (uint32_t i = 0; i < 4096; ++i) slices.push_back(uint8_t((i * 2654435761u) >> 13) | 1);
  BpgFields huge = Fields(1);
  huge.width = huge.height = 16384;
  ImageData out;
  EXPECT_FALSE(Decode(dectest::MuxBpg(huge, {}, header, slices), out));
  EXPECT_EQ(out.pixels, nullptr);
}

// The decode is bounded in time: a clock that moves on by 11 s at every reading ends it
// at its first NAL unit; the real clock lets the same file through.
double g_fakeMs = 0;
double SteppingClock() { return g_fakeMs += 11000; }

TEST_F(BpgDecodeTest, DecodeEndsAtItsTimeBound) {
  const auto file = dectest::MakeBpg(dir_.path(), Fields(1), Planes(1, false));
  ImageData out;
  pellcore::SetClockMsForTesting(SteppingClock);
  const bool late = Decode(file, out);
  pellcore::SetClockMsForTesting(nullptr);
  EXPECT_FALSE(late);
  EXPECT_TRUE(Decode(file, out));
}

TEST_F(BpgDecodeTest, StaleTokenStopsTheDecode) {
  const auto file = dectest::MakeBpg(dir_.path(), Fields(1), Planes(1, false));
  dectest::StaleToken stale;
  ImageData out;
  EXPECT_FALSE(Decode(file, out, &stale.token));
  EXPECT_EQ(out.pixels, nullptr);
}

// The format table's read of the fixed fields stands in for the decoder's own only for the
// bytes it was read from, and for one decode.
TEST_F(BpgDecodeTest, TableHeaderIsTakenForItsOwnBytesOnce) {
  const auto file = dectest::MakeBpg(dir_.path(), Fields(1), Planes(1, false));
  const auto other = dectest::MakeBpg(dir_.path(), Fields(0), Planes(0, false));
  ImageData plain;
  ASSERT_TRUE(Decode(file, plain));
  pellcore::DecoderSlot slot;
  pellcore::IDecoder* d = pellcore::BuildDecoder("BPG", slot);
  ASSERT_NE(d, nullptr);
  const auto decode = [&](const std::vector<uint8_t>& bytes, ImageData& out) {
    return d->DecodeMemory(bytes.data(), bytes.size(), 64, 64, pellcore::ScaleMode::Thumbnail, out, nullptr);
  };
  {
    pellcore::PictureHeader header;
    ASSERT_TRUE(plat::formats::ReadBpgClaim(file.data(), file.size(), header.bpg));
    header.data = file.data();
    header.size = file.size();
    d->TakeHeader(header);
    ImageData taken;
    ASSERT_TRUE(decode(file, taken));
    ASSERT_EQ(taken.width, plain.width);
    ASSERT_EQ(taken.height, plain.height);
    EXPECT_EQ(std::memcmp(taken.pixels.get(), plain.pixels.get(), size_t(plain.stride) * plain.height), 0);
    // Handed over again, it is not used for other bytes.
    d->TakeHeader(header);
    ImageData second;
    ASSERT_TRUE(decode(other, second));
    const auto p = dectest::PixelAt(second, 0, 0);
    EXPECT_EQ(p.r, p.b);  // grey, as its own header says; the colour file's fields would not give it
    EXPECT_EQ(p.g, p.b);
  }
  // The header is gone: a later decode of the same bytes reads its own.
  ImageData again;
  ASSERT_TRUE(decode(file, again));
  EXPECT_EQ(again.width, kW);
}

}  // namespace
