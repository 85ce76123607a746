// HDR through the platform codec: the gain-map probes, the side channel drawn upright from
// the codec's HDR rendition, and the JPEG road of the loader that uses both.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/loader/DecodeSettings.h"
#include "core/loader/ImageLoader.h"
#include "core/color/HdrSideChannel.h"
#include "core/decoders/JpegDecoder.h"
#include "core/decoders/PlatformHdr.h"
#include "tests/core/color/log_capture_testutil.h"
#include "tests/support/GainMapWriter.h"
#include "tests/support/TestSupport.h"

namespace {

using gainmaptest::Bytes;
using gainmaptest::MpfLayout;
namespace machdr = pellcore::machdr;

// The side channel holds four half floats per pixel with no padding between rows. The 16 bits of a
// half are the index into the table. In a picture 24 wide, pixel (4, 4) starts at element (4 * 24
// + 4) * 4 = 400.
float Side(const pellcore::ImageData& image, uint32_t x, uint32_t y, int c) {
  const auto* p = reinterpret_cast<const uint16_t*>(image.hdrSide.get());
  return pellcore::hdr::HalfToFloatTable()[p[(size_t(y) * image.hdrSideWidth + x) * 4 + c]];
}
double SrgbLinear(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }

// PQ signal of a linear value relative to a 203-nit white (SMPTE ST 2084, written out here).
double PqSignal(double linear) {
  // Linear 1.0 stands for 203 nits, so it becomes 203 / 10000 = 0.0203 of the PQ range and a
  // signal of about 0.58. Inputs must lie between 0 and about 49.2, since the 16-bit code made
  // from the signal is not clamped.
  const double m1 = 2610.0 / 16384, m2 = 2523.0 / 4096 * 128, c1 = 3424.0 / 4096, c2 = 2413.0 / 4096 * 32,
               c3 = 2392.0 / 4096 * 32;
  const double y = std::pow(linear * 203 / 10000, m1);
  return std::pow((c1 + c2 * y) / (1 + c3 * y), m2);
}

// A 16-bit grey PQ PNG (cICP 9/16/0/1) whose pixel (x, y) is value(x, y) in linear light.
template <class Value>
Bytes PqPng(uint32_t w, uint32_t h, Value value) {
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes ihdr;
  testsupport::AppendBe32(ihdr, w);
  testsupport::AppendBe32(ihdr, h);
  // 16 bits per sample, colour type 2 (RGB), then the default compression, filter and no
  // interlace. The grey is stored as three equal samples, hence six bytes per pixel below.
  ihdr.insert(ihdr.end(), {16, 2, 0, 0, 0});
  testsupport::AppendPngChunk(png, "IHDR", ihdr);
  testsupport::AppendPngChunk(png, "cICP", {9, 16, 0, 1});
  Bytes raw;
  raw.reserve(size_t(h) * (1 + size_t(w) * 6));
  for (uint32_t y = 0; y < h; ++y) {
    // Each PNG row starts with its filter type; 0 leaves the samples as they are.
    raw.push_back(0);
    for (uint32_t x = 0; x < w; ++x) {
      const uint32_t s = uint32_t(std::lround(PqSignal(value(x, y)) * 65535));
      for (int c = 0; c < 3; ++c) {
        // PNG stores 16-bit samples with the high byte first.
        raw.push_back(uint8_t(s >> 8));
        raw.push_back(uint8_t(s));
      }
    }
  }
  // n goes in as the room available and comes back as the length written, so the buffer must be
  // cut to n before it becomes the IDAT chunk.
  uLongf n = compressBound(uLong(raw.size()));
  Bytes z(n);
  EXPECT_EQ(compress2(z.data(), &n, raw.data(), uLong(raw.size()), 1), Z_OK);
  z.resize(n);
  testsupport::AppendPngChunk(png, "IDAT", z);
  testsupport::AppendPngChunk(png, "IEND", {});
  return png;
}

// An SDR picture of that size for the side channel to attach to.
pellcore::ImageData Shown(uint32_t w, uint32_t h) {
  pellcore::ImageData image;
  // The pixels are not filled in here; the tests that use this picture look at its size and its
  // side channel.
  image.pixels = pellcore::AllocateSharedBytes(size_t(w) * h * 4);
  image.width = w;
  image.height = h;
  image.stride = w * 4;
  return image;
}

// Stored pixel shown at upright (X, Y) under EXIF orientation o, stored size w x h.
void StoredOf(int o, uint32_t w, uint32_t h, uint32_t X, uint32_t Y, uint32_t& sx, uint32_t& sy) {
  switch (o) {
    case 2: sx = w - 1 - X; sy = Y; break;
    case 3: sx = w - 1 - X; sy = h - 1 - Y; break;
    case 4: sx = X; sy = h - 1 - Y; break;
    case 5: sx = Y; sy = X; break;
    case 6: sx = Y; sy = h - 1 - X; break;
    case 7: sx = w - 1 - Y; sy = h - 1 - X; break;
    case 8: sx = w - 1 - Y; sy = X; break;
    default: sx = X; sy = Y;
  }
}

// Values run from 1.05 to 3.04, all brighter than SDR white. Apart from the wrap at 200, one step
// in x adds 0.07 and one step in y adds 0.13, both beyond the 1 % tolerance of the tests, so a
// shifted or mirrored pixel shows up.
double Pattern(uint32_t x, uint32_t y) { return 1.05 + double((x * 7 + y * 13) % 200) / 100; }

class PlatformHdr : public ::testing::Test {
 protected:
  // Closes the gate that the loader tests open, so that the next test starts with HDR decoding
  // off.
  void TearDown() override { pellcore::SetHdrDecode(false, 1.0f); }
  colortest::LogCapture log_;
};

TEST_F(PlatformHdr, JpegProbes) {
  const Bytes base = gainmaptest::FlatJpeg(16, 8, 90, 90, 90);
  const Bytes mapXmp = gainmaptest::XmpSegment(gainmaptest::UltraHdrMapXmp(0, 2, 1, 0.015625f, 0.015625f, 0, 2));
  const Bytes map = gainmaptest::WithSegments(gainmaptest::FlatJpeg(8, 4, 255, 255, 255), mapXmp);
  // The explicit length keeps the closing NUL: 27 characters plus one. Behind 30 bytes of padding
  // the name ends at byte 58, inside the 64-byte window; behind 40 bytes it would end at 68 and
  // must not be found.
  const std::string urn("urn:iso:std:iso:ts:21496:-1\0", 28);
  struct Case {
    const char* name;
    Bytes file;
    bool probe;
  } cases[] = {
      {"plain JPEG", base, false},
      {"UltraHDR XMP in the primary",
       gainmaptest::WithSegments(base, gainmaptest::XmpSegment(gainmaptest::UltraHdrPrimaryXmp())), true},
      {"hdrgm: only in the MPF second image", gainmaptest::JoinWithMpf(base, {map}), true},
      {"one MP entry gives no second image", gainmaptest::JoinWithMpf(base, {map}, {.entryTableImages = 1}), false},
      {"ISO URN at the start of an APP2", gainmaptest::WithSegments(base, gainmaptest::Segment(0xE2, urn + "\0\0\0\0")),
       true},
      {"ISO URN within the first 64 bytes",
       gainmaptest::WithSegments(base, gainmaptest::Segment(0xE2, std::string(30, 'x') + urn)), true},
      {"ISO URN beyond byte 64",
       gainmaptest::WithSegments(base, gainmaptest::Segment(0xE2, std::string(40, 'x') + urn)), false},
      {"three bytes", Bytes{0xFF, 0xD8, 0xFF}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(machdr::ProbeJpegGainMap(c.file.data(), c.file.size()), c.probe) << c.name;
  // A null pointer must be refused even when the length claims there are bytes.
  EXPECT_FALSE(pellcore::IsUltraHdrJpeg(nullptr, 100));
}

TEST_F(PlatformHdr, HeifProbeAndAFileThatIsNoHeif) {
  // Builds zeroed bytes with an ftyp header at the front and the letters "tmap" at tmapAt, which
  // is enough for the probe but is no readable picture.
  auto heif = [](size_t tmapAt) {
    Bytes b(std::max<size_t>(tmapAt + 16, 64), 0);
    // The literal is split because the f of ftyp is a hex digit and would otherwise be read as
    // part of the \x18 escape.
    const char ftyp[] = "\0\0\0\x18" "ftypheic";
    std::copy(ftyp, ftyp + 12, b.begin());
    std::copy("tmap", "tmap" + 4, b.begin() + tmapAt);
    return b;
  };
  // The probe finds the marker at byte 100 but must not report one at byte 300,000.
  const Bytes near = heif(100), far = heif(300000);
  EXPECT_TRUE(machdr::ProbeHeifGainMap(near.data(), near.size()));
  EXPECT_FALSE(machdr::ProbeHeifGainMap(far.data(), far.size()));
  Bytes noFtyp = near;
  // Byte 5 is the t of "ftyp"; without that box type the marker alone must not count.
  noFtyp[5] = 'x';
  EXPECT_FALSE(machdr::ProbeHeifGainMap(noFtyp.data(), noFtyp.size()));

  pellcore::ImageData shown = Shown(4, 4);
  EXPECT_FALSE(pellcore::DecodeGainMapContainerLinear(far.data(), far.size(), shown, 4.0f, nullptr));
  // Has to be checked before the next call: bytes that fail the probe are turned away without a
  // skip line in the log.
  EXPECT_FALSE(log_.Has("imageio-heif-gainmap skip"));
  // "tmap" in bytes libheif cannot read: no side channel, the picture as it was.
  EXPECT_FALSE(pellcore::DecodeGainMapContainerLinear(near.data(), near.size(), shown, 4.0f, nullptr));
  EXPECT_FALSE(shown.hdrSide);
}

TEST_F(PlatformHdr, RowsPerBand) {
  struct Case {
    // The expected rows fit a budget of 65,536 pixels per band, at least 8 rows, and no more than
    // the picture has. Width 4000 gives 65536 / 4000 = 16; width 8193 would give 7 and is raised
    // to 8; a 1 x 100 picture stops at 100.
    uint32_t width, height, rows;
  } cases[] = {{4000, 3000, 16}, {8192, 100, 8}, {8193, 100, 8}, {1, 100, 100}, {1, 70000, 65536}};
  for (const Case& c : cases) EXPECT_EQ(machdr::detail::RowsPerBand(c.width, c.height), c.rows) << c.width;
}

TEST_F(PlatformHdr, AxisCheckAcrossOrientations) {
  // 4000 x 3000 under orientation 6 stands upright as 3000 x 4000.
  EXPECT_FALSE(machdr::detail::AxesContradict(3000, 4000, 1200, 1600));
  // Upright 3000 x 4000 against a landscape 1600 x 1200: the long sides disagree, so the two
  // cannot be the same view.
  EXPECT_TRUE(machdr::detail::AxesContradict(3000, 4000, 1600, 1200));
  EXPECT_FALSE(machdr::detail::AxesContradict(3000, 3000, 1600, 1200)) << "a square never contradicts";
  EXPECT_FALSE(machdr::detail::AxesContradict(3000, 4000, 1000, 1040)) << "within 5 % is no axis";

  // A 6 x 4 HDR picture drawn under each orientation, against shown pictures of both axes.
  const Bytes png = PqPng(6, 4, Pattern);
  for (int o = 1; o <= 8; ++o) {
    // Orientations 5 to 8 swap the axes, so the upright size turns from 6 x 4 into 4 x 6.
    const uint32_t uw = o <= 4 ? 6 : 4, uh = o <= 4 ? 4 : 6;
    // The sides are swapped on purpose; the call must refuse and attach nothing.
    pellcore::ImageData across = Shown(uh, uw);
    EXPECT_FALSE(machdr::BuildSideChannelFromMemory(png.data(), png.size(), across, 64.0f, "t", nullptr, o)) << o;
    EXPECT_FALSE(across.hdrSide);
    pellcore::ImageData along = Shown(uw * 2, uh * 2);  // only the scale differs
    ASSERT_TRUE(machdr::BuildSideChannelFromMemory(png.data(), png.size(), along, 64.0f, "t", nullptr, o)) << o;
    // The side channel keeps the upright size of the HDR picture, not the doubled size of the
    // shown one.
    ASSERT_EQ(along.hdrSideWidth, uw);
    ASSERT_EQ(along.hdrSideHeight, uh);
    for (uint32_t Y = 0; Y < uh; ++Y)
      for (uint32_t X = 0; X < uw; ++X) {
        uint32_t sx, sy;
        StoredOf(o, 6, 4, X, Y, sx, sy);
        const double want = Pattern(sx, sy);
        // The tolerance of 1 % leaves room for rounding to 16-bit PQ and to half floats.
        ASSERT_NEAR(Side(along, X, Y, 0), want, want * 0.01) << "o=" << o << " at " << X << "," << Y;
      }
  }
  // This comes from the refused call at o = 6, where the HDR picture stands 4 x 6 and the shown
  // one was made 6 x 4.
  EXPECT_TRUE(log_.Has("t skip axes hdr 4x6 (o=6) vs sdr 6x4"));
}

TEST_F(PlatformHdr, WidePicturesDrawnInBatches) {
  // Wider than 8,192: 8-row bands, several batches, the prefetch and the transposing road.
  const uint32_t w = 8200, h = 150;
  const Bytes png = PqPng(w, h, Pattern);
  // 1 and 3 keep the axes, 3 also reversing both; 8 swaps them.
  for (int o : {1, 3, 8}) {
    const uint32_t uw = o <= 4 ? w : h, uh = o <= 4 ? h : w;
    // Both sides divide by ten without remainder (820 x 15), so the proportions match and the axis
    // check lets the picture through.
    pellcore::ImageData shown = Shown(uw / 10, uh / 10);
    ASSERT_TRUE(machdr::BuildSideChannelFromMemory(png.data(), png.size(), shown, 64.0f, nullptr, nullptr, o)) << o;
    ASSERT_EQ(shown.hdrSideWidth, uw);
    // Mismatches are counted rather than asserted one by one, so a broken band gives a single
    // failure instead of a flood. Every seventh column is enough, and every row is visited, so
    // each band is covered.
    uint32_t wrong = 0;
    for (uint32_t Y = 0; Y < uh; ++Y)
      for (uint32_t X = 0; X < uw; X += 7) {
        uint32_t sx, sy;
        StoredOf(o, w, h, X, Y, sx, sy);
        const double want = Pattern(sx, sy);
        wrong += std::fabs(Side(shown, X, Y, 1) - want) > want * 0.01;
      }
    EXPECT_EQ(wrong, 0u) << "o=" << o;
  }
  // The size in the log is the upright one, after the swap of axes.
  EXPECT_TRUE(log_.Has("imageio-hdr 150x8200 o=8"));
}

TEST_F(PlatformHdr, RefusalsLeaveNoSideChannel) {
  // One pixel wider than 16,384. The log line checked below shows that the size is the reason for
  // the refusal, not the content.
  const Bytes wide = PqPng(16385, 1, [](uint32_t, uint32_t) { return 2.0; });
  pellcore::ImageData shown = Shown(100, 1);
  EXPECT_FALSE(machdr::BuildSideChannelFromMemory(wide.data(), wide.size(), shown, 8.0f, nullptr, nullptr, 1));
  EXPECT_TRUE(log_.Has("imageio-hdr skip size 16385x1"));

  const Bytes sdr = gainmaptest::FlatJpeg(8, 8, 10, 20, 30);
  // The tag passed in leads the log line; with a null tag, as in the call above, the line starts
  // with "imageio-hdr".
  EXPECT_FALSE(machdr::BuildSideChannelFromMemory(sdr.data(), sdr.size(), shown, 8.0f, "sdr", nullptr, 1));
  EXPECT_TRUE(log_.Has("sdr no-hdr colorspace"));

  const Bytes png = PqPng(4, 4, Pattern);
  std::atomic<uint64_t> gen{1};
  pellcore::CancelToken stale;
  // The token keeps its default generation while the counter stands at 1, so it counts as
  // cancelled and even a readable PQ picture is refused.
  stale.generationNow = &gen;
  EXPECT_FALSE(machdr::BuildSideChannelFromMemory(png.data(), png.size(), shown, 8.0f, nullptr, &stale, 1));
  EXPECT_FALSE(machdr::BuildSideChannelFromMemory(nullptr, 0, shown, 8.0f, nullptr, nullptr, 1));
  EXPECT_FALSE(machdr::BuildSideChannelFromSource(nullptr, shown, 8.0f, nullptr, nullptr, 1));
  // One shown picture went through all the refusals, so a side channel left by any of them would
  // be seen here.
  EXPECT_FALSE(shown.hdrSide);
}

// UltraHDR and ISO 21496-1 JPEGs: an SDR base of flat grey 200 and a one-to-one map of codes
// 0, 128 and 255 with a gain of 2^(2 x code / 255) and offsets of 1/64.
class GainMapJpeg : public PlatformHdr {
 protected:
  static Bytes MapPixels() {
    Bytes grey;
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 24; ++x) grey.push_back(x < 8 ? 0 : x < 16 ? 128 : 255);
    return grey;
  }
  static Bytes UltraHdr() {
    const Bytes base = gainmaptest::WithSegments(gainmaptest::FlatJpeg(24, 8, 200, 200, 200),
                                                 gainmaptest::XmpSegment(gainmaptest::UltraHdrPrimaryXmp()));
    const Bytes map = gainmaptest::WithSegments(
        gainmaptest::CjpegJpeg(24, 8, 1, MapPixels()),
        gainmaptest::XmpSegment(gainmaptest::UltraHdrMapXmp(0, 2, 1, 1 / 64.f, 1 / 64.f, 0, 2)));
    return gainmaptest::JoinWithMpf(base, {map});
  }
  static Bytes Iso() {
    gainmaptest::IsoBlock k;
    k.altHeadroomN = 2;
    // The numbers are pairs of numerator and denominator: minimum 0/1, maximum 2/1, gamma 1/1 and
    // both offsets 1/64. They match the values in the XMP of UltraHdr(), so one formula can check
    // both files.
    k.channel[0] = {0, 1, 2, 1, 1, 1, 1, 64, 1, 64};
    const Bytes base = gainmaptest::WithSegments(gainmaptest::FlatJpeg(24, 8, 200, 200, 200),
                                                 gainmaptest::IsoSegment({0, 0, 0, 0}));
    const Bytes map = gainmaptest::WithSegments(gainmaptest::CjpegJpeg(24, 8, 1, MapPixels()),
                                                gainmaptest::IsoSegment(gainmaptest::IsoMetadata(k)));
    return gainmaptest::JoinWithMpf(base, {map});
  }
  static void ExpectFormula(const pellcore::ImageData& image) {
    ASSERT_TRUE(image.hdrSide);
    ASSERT_EQ(image.hdrSideWidth, 24u);
    // The base is about 0.578 in linear light. Code 0 has gain 1 and leaves it there, code 128
    // roughly doubles it to about 1.17, and code 255 has gain 4 and gives (0.578 + 0.0156) * 4 -
    // 0.0156, about 2.36.
    const double base = SrgbLinear(200 / 255.0), off = 1 / 64.0;
    const int codes[3] = {0, 128, 255};
    for (int i = 0; i < 3; ++i) {
      const double want = (base + off) * std::exp2(2.0 * codes[i] / 255) - off;
      // x = 4, 12 and 20 lie in the middle of the three bands, away from the edges where codes
      // could mix.
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(Side(image, 4 + 8 * i, 4, c), want, want * 0.02) << codes[i];
    }
  }
};

TEST_F(GainMapJpeg, SideChannelFromUltraHdrAndIsoMetadata) {
  for (const Bytes& file : {UltraHdr(), Iso()}) {
    ASSERT_TRUE(pellcore::IsUltraHdrJpeg(file.data(), file.size()));
    pellcore::ImageData shown;
    // The ordinary decode comes first because the side channel is attached to an SDR picture that
    // already has its size.
    ASSERT_TRUE(pellcore::JpegTurboDecoder().DecodeMemory(file.data(), file.size(), 0, 0,
                                                          pellcore::ScaleMode::FullQuality, shown, nullptr));
    ASSERT_TRUE(pellcore::DecodeUltraHdrLinear(file.data(), file.size(), shown, 16.0f, nullptr));
    ExpectFormula(shown);
  }
  EXPECT_TRUE(log_.Has("imageio-gainmap 24x8 o=1"));
}

TEST_F(GainMapJpeg, LoaderAttachesNowOrLaterAndNotWithTheGateOff) {
  const Bytes file = UltraHdr();
  pellcore::ImageData off;
  // The gate is still closed here, so this load gives the plain SDR pixels that the later one is
  // compared with.
  ASSERT_TRUE(pellcore::LoadImageFromMemory(file.data(), file.size(), 0, 0, pellcore::ScaleMode::FullQuality, off,
                                            nullptr, nullptr, L"jpg"));
  EXPECT_FALSE(off.hdrSide);

  pellcore::SetHdrDecode(true, 16.0f);
  pellcore::ImageData now;
  ASSERT_TRUE(pellcore::LoadImageFromMemory(file.data(), file.size(), 0, 0, pellcore::ScaleMode::FullQuality, now,
                                            nullptr, nullptr, L"jpg"));
  ExpectFormula(now);
  ASSERT_EQ(now.height, off.height);
  EXPECT_EQ(0, std::memcmp(now.pixels.get(), off.pixels.get(), size_t(off.stride) * off.height))
      << "the SDR pixels are the same with the gate open";

  pellcore::ImageData later;
  // While the deferral is open, the load only notes that a side channel is owed. Close() comes
  // before the tag is read and Attach does the work, which needs the file bytes again, so file
  // must still be alive by then.
  pellcore::HdrSideChannelDeferral deferral(1);
  ASSERT_TRUE(pellcore::LoadImageFromMemory(file.data(), file.size(), 0, 0, pellcore::ScaleMode::FullQuality, later,
                                            nullptr, nullptr, L"jpg"));
  deferral.Close();
  EXPECT_FALSE(later.hdrSide);
  EXPECT_STREQ(deferral.OwedTag(), "jpeg-gainmap");
  EXPECT_TRUE(deferral.Attach(file.data(), file.size(), later, nullptr));
  ExpectFormula(later);
}

TEST_F(GainMapJpeg, HostileMapsKeepTheSdrDecode) {
  // The gate has to be open, or the loader would skip the gain map and the damaged files would
  // prove nothing.
  pellcore::SetHdrDecode(true, 16.0f);
  const Bytes good = UltraHdr();
  pellcore::ImageData reference;
  ASSERT_TRUE(pellcore::LoadImageFromMemory(good.data(), good.size(), 0, 0, pellcore::ScaleMode::FullQuality,
                                            reference, nullptr, nullptr, L"jpg"));
  const Bytes base = gainmaptest::WithSegments(gainmaptest::FlatJpeg(24, 8, 200, 200, 200),
                                               gainmaptest::XmpSegment(gainmaptest::UltraHdrPrimaryXmp()));
  const Bytes xmp = gainmaptest::XmpSegment(gainmaptest::UltraHdrMapXmp(0, 2, 1, 1 / 64.f, 1 / 64.f, 0, 2));
  // 48 x 16 is twice the base on each side, with otherwise valid metadata, so the size is the only
  // thing wrong.
  const Bytes bigger = gainmaptest::WithSegments(gainmaptest::FlatJpeg(48, 16, 255, 255, 255), xmp);
  // The damage in each case lies in the index or the gain image, while the base in front stays
  // whole. Cutting 200 bytes off the end therefore reaches only the gain image.
  struct Case {
    const char* name;
    Bytes file;
  } cases[] = {
      {"MPF offset outside the file", gainmaptest::JoinWithMpf(base, {}, {.secondOffset = 0x00FFFFFF})},
      {"MPF offset into the index itself", gainmaptest::JoinWithMpf(base, {}, {.secondOffset = 0})},
      {"gain image larger than the base", gainmaptest::JoinWithMpf(base, {bigger})},
      {"gain image cut short", Bytes(good.begin(), good.end() - 200)},
  };
  for (const Case& c : cases) {
    pellcore::ImageData out;
    ASSERT_TRUE(pellcore::LoadImageFromMemory(c.file.data(), c.file.size(), 0, 0, pellcore::ScaleMode::FullQuality,
                                              out, nullptr, nullptr, L"jpg"))
        << c.name;
    EXPECT_FALSE(out.hdrSide) << c.name;
    ASSERT_EQ(out.width, reference.width) << c.name;
    // All the files share the base of the good one, so the SDR pixels must match it byte for byte
    // even though the map was dropped.
    EXPECT_EQ(0, std::memcmp(out.pixels.get(), reference.pixels.get(), size_t(out.stride) * out.height)) << c.name;
  }
}

}  // namespace
