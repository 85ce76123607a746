/*
 * Checks the PNG decoder through its 8-bit entry, which fills an ImageData with premultiplied
 * BGRA, and its 16-bit entry, which returns straight RGBA samples. Input comes from ImageMagick or
 * apngasm, or is assembled by hand. To edit a file, a test splits it into chunks, changes them and
 * joins them again, which recomputes lengths and CRCs, so the decoder sees just the intended
 * damage. The cancellation tests install hooks that hold a pointer to a test's local variable and
 * clear them before that variable goes out of scope.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cstring>
#include <functional>

#include "core/loader/ImageLoader.h"
#include "core/PlatformUtil.h"
#include "core/loader/ImageFormats.h"
#include "core/decoders/PngDecoder.h"
#include "tests/core/decoders/DecoderTestUtil.h"

namespace {

using pellcore::ImageData;
using pellcore::WuffsPngDecoder;

// PNG stores its integers big-endian, so 00 00 01 00 reads as 256. The casts come before the
// shifts so that a top byte of 0x80 or more never shifts into the sign bit of an int.
uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Length and CRC are left out because JoinChunks derives both, so a test may resize or change the
// body freely.
struct Chunk {
  std::string type;
  std::vector<uint8_t> body;
};

// Expects a whole PNG: the signature is skipped unchecked, and a chunk's length is not compared
// with the bytes left.
std::vector<Chunk> SplitChunks(const std::vector<uint8_t>& png) {
  std::vector<Chunk> out;
  size_t pos = 8;
  // Twelve bytes are the least a chunk takes: length, type and CRC at four bytes each, with an
  // empty body, as in IEND.
  while (pos + 12 <= png.size()) {
    const uint32_t len = Be32(&png[pos]);
    out.push_back({std::string(png.begin() + pos + 4, png.begin() + pos + 8),
                   std::vector<uint8_t>(png.begin() + pos + 8, png.begin() + pos + 8 + len)});
    // IHDR has 13 bytes of body, so the position goes from 8 to 33, where the next length field
    // starts.
    pos += len + 12;
  }
  return out;
}

// The inverse of SplitChunks for a well-formed file. Stored CRCs are not carried over but computed
// anew, so a test that wants a wrong CRC must break it after joining.
std::vector<uint8_t> JoinChunks(const std::vector<Chunk>& chunks) {
  std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  auto be32 = [&](uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
  };
  for (const auto& c : chunks) {
    be32(uint32_t(c.body.size()));
    // Remembers where the type starts, because the CRC covers type and body but not the length
    // just written.
    const size_t at = out.size();
    out.insert(out.end(), c.type.begin(), c.type.end());
    out.insert(out.end(), c.body.begin(), c.body.end());
    be32(uint32_t(crc32(0, &out[at], uInt(c.body.size() + 4))));
  }
  return out;
}

// An 8-bit RGB PNG of one colour, built directly: ImageMagick's policy refuses sides this long.
std::vector<uint8_t> SolidPng(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b) {
  std::vector<uint8_t> raw;
  for (uint32_t y = 0; y < h; ++y) {
    // Every row starts with a filter byte; 0 means the samples that follow are stored as they are.
    raw.push_back(0);
    for (uint32_t x = 0; x < w; ++x) raw.insert(raw.end(), {r, g, b});
  }
  // compressBound gives the worst-case size. compress then overwrites zlen with the size really
  // used, and the buffer is shrunk to it so that no stray bytes end up in IDAT.
  uLongf zlen = compressBound(uLong(raw.size()));
  std::vector<uint8_t> z(zlen);
  EXPECT_EQ(compress(z.data(), &zlen, raw.data(), uLong(raw.size())), Z_OK);
  z.resize(zlen);
  // Width and height big-endian, then bit depth 8, colour type 2 (RGB), and zeros for compression,
  // filter and no interlacing.
  std::vector<uint8_t> ihdr = {uint8_t(w >> 24), uint8_t(w >> 16), uint8_t(w >> 8), uint8_t(w),
                               uint8_t(h >> 24), uint8_t(h >> 16), uint8_t(h >> 8), uint8_t(h),
                               8, 2, 0, 0, 0};
  return JoinChunks({{"IHDR", ihdr}, {"IDAT", z}, {"IEND", {}}});
}

class PngDecodeTest : public ::testing::Test {
 protected:
  // The name serves both as the command's output argument and as the file to read back. An output
  // with a format prefix, such as PNG64:s.png, needs a direct MakeFile call because the two then
  // differ.
  std::vector<uint8_t> Convert(const std::string& args, const std::string& name) {
    return dectest::MakeFile(dir_, "/usr/bin/convert " + args + " " + name, name);
  }
  testsupport::TempDir dir_;
};

TEST_F(PngDecodeTest, RefusesNoData) {
  WuffsPngDecoder d;
  // Starts from a nonzero time so that the zero expected below proves a refused call resets it.
  d.conversionMs = 5;
  ImageData out;
  const uint8_t one = 0;
  EXPECT_FALSE(d.DecodeMemory(nullptr, 10, 0, 0, pellcore::ScaleMode::Fit, out, nullptr));
  EXPECT_FALSE(d.DecodeMemory(&one, 0, 0, 0, pellcore::ScaleMode::Fit, out, nullptr));
  EXPECT_EQ(d.conversionMs, 0.0);
  EXPECT_FALSE(out.pixels);
}

// The side limit is 100,000; the 8-bit road also keeps to the engine's buffer rule
// (65,536 a side), while the 16-bit road has only the byte limits.
TEST_F(PngDecodeTest, SideLimits) {
  // One picture exactly at the limit and one a single pixel past it; a height of 1 keeps both
  // small.
  const auto wide = SolidPng(100000, 1, 255, 0, 0);
  const auto wider = SolidPng(100001, 1, 255, 0, 0);
  WuffsPngDecoder d;
  ImageData out;
  pellcore::SharedBytes rgba;
  uint32_t w = 0, h = 0;
  EXPECT_FALSE(d.DecodeMemoryRgba16(wider.data(), wider.size(), rgba, w, h, nullptr));
  EXPECT_FALSE(d.DecodeMemory(wider.data(), wider.size(), 0, 0, pellcore::ScaleMode::Fit, out, nullptr));
  ASSERT_TRUE(d.DecodeMemoryRgba16(wide.data(), wide.size(), rgba, w, h, nullptr));
  EXPECT_EQ(w, 100000u);
  EXPECT_EQ(h, 1u);
  // The last pixel of the row: each pixel takes four 16-bit samples, so it starts at sample
  // 399,996.
  const uint16_t* px = reinterpret_cast<const uint16_t*>(rgba.get()) + 99999 * 4;
  EXPECT_EQ(px[0], 65535);
  EXPECT_EQ(px[1], 0);
  // The picture the 16-bit road has just accepted is refused here, since 100,000 is above 65,536.
  EXPECT_FALSE(d.DecodeMemory(wide.data(), wide.size(), 0, 0, pellcore::ScaleMode::Fit, out, nullptr));
  const auto fits = SolidPng(65536, 1, 255, 0, 0);
  ASSERT_TRUE(d.DecodeMemory(fits.data(), fits.size(), 0, 0, pellcore::ScaleMode::Fit, out, nullptr));
  EXPECT_EQ(out.width, 65536u);
}

TEST_F(PngDecodeTest, TruncatedImageDataFails) {
  auto png = Convert("-seed 1 -size 200x200 plasma:", "p.png");
  const auto chunks = SplitChunks(png);
  // Cut inside the image data: IEND and the rest of the stream are gone.
  size_t cut = 8;
  for (const auto& c : chunks) {
    if (c.type == "IDAT") {
      // The 8 skips this chunk's length and type, so the cut falls in the middle of the compressed
      // bytes.
      cut += 8 + c.body.size() / 2;
      break;
    }
    // Steps over a whole chunk before IDAT: twelve bytes of framing plus the body.
    cut += 12 + c.body.size();
  }
  png.resize(cut);
  WuffsPngDecoder d;
  ImageData out;
  EXPECT_FALSE(d.DecodeMemory(png.data(), png.size(), 0, 0, pellcore::ScaleMode::Fit, out, nullptr));
  EXPECT_FALSE(out.pixels);
  pellcore::SharedBytes rgba;
  uint32_t w = 0, h = 0;
  EXPECT_FALSE(d.DecodeMemoryRgba16(png.data(), png.size(), rgba, w, h, nullptr));
  // A failed decode leaves the caller's width at its initial zero.
  EXPECT_EQ(w, 0u);
}

TEST_F(PngDecodeTest, BoxAndModeChangeNothing) {
  const auto png = Convert("-size 300x120 gradient:red-blue", "g.png");
  // Casts 0 to 3 to ScaleMode. The 50 x 50 box is smaller than the picture, so a decoder that
  // scaled would show it in the size.
  for (int mode = 0; mode < 4; ++mode) {
    WuffsPngDecoder d;
    ImageData out;
    ASSERT_TRUE(d.DecodeMemory(png.data(), png.size(), 50, 50, pellcore::ScaleMode(mode), out, nullptr)) << mode;
    EXPECT_EQ(out.width, 300u) << mode;
    EXPECT_EQ(out.height, 120u) << mode;
    // 300 pixels of four bytes, with no padding at the end of the row.
    EXPECT_EQ(out.stride, 1200u);
    EXPECT_EQ(out.originalWidth, 300u);
    EXPECT_EQ(out.orientation, 1u);
    EXPECT_FALSE(out.animated);
  }
}

TEST_F(PngDecodeTest, PremultipliedBgra) {
  const auto png = Convert("-size 2x1 xc:'srgba(255,128,0,0.5)'", "t.png");
  WuffsPngDecoder d;
  ImageData out;
  ASSERT_TRUE(d.DecodeMemory(png.data(), png.size(), 0, 0, pellcore::ScaleMode::Fit, out, nullptr));
  const auto p = dectest::PixelAt(out, 1, 0);
  EXPECT_NEAR(p.a, 128, 1);
  EXPECT_NEAR(p.r, 128, 1);  // 255 at half alpha
  // Green is scaled like red: 128 x 128 / 255 is about 64. The tolerance of 1 allows for rounding.
  EXPECT_NEAR(p.g, 64, 1);
  EXPECT_EQ(p.b, 0);
}

TEST_F(PngDecodeTest, SixteenBitSamplesAreRgbaAndStraight) {
  const auto png = dectest::MakeFile(dir_, "/usr/bin/convert -size 3x2 xc:'srgba(100%,25%,0%,0.5)' -depth 16 PNG64:s.png", "s.png");
  WuffsPngDecoder d;
  pellcore::SharedBytes rgba;
  uint32_t w = 0, h = 0;
  ASSERT_TRUE(d.DecodeMemoryRgba16(png.data(), png.size(), rgba, w, h, nullptr));
  ASSERT_EQ(w, 3u);
  ASSERT_EQ(h, 2u);
  // Row 1, column 2, the last pixel of the 3 x 2 picture: index 5, so sample 20. Rows follow one
  // another without padding.
  const uint16_t* px = reinterpret_cast<const uint16_t*>(rgba.get()) + (1 * 3 + 2) * 4;
  EXPECT_EQ(px[0], 65535);  // not scaled by the alpha
  // A quarter of 65,535 is 16,383.75; had alpha been applied, this would be near 8,192.
  EXPECT_NEAR(px[1], 16384, 2);
  EXPECT_EQ(px[2], 0);
  EXPECT_NEAR(px[3], 32768, 2);
}

// A stale token stops the decode at the next widening of the input window.
struct WindowCount {
  std::atomic<uint64_t>* epoch = nullptr;
  int widenings = 0;
};

TEST_F(PngDecodeTest, StaleTokenStopsAtTheNextWindow) {
  // Random noise hardly compresses, which makes the file long enough to need several input
  // windows.
  const auto png = Convert("-seed 1 -size 1600x1600 xc: +noise Random -depth 8", "noise.png");
  ASSERT_GT(png.size(), 3 * pellcore::png::kWindowStep);
  std::atomic<uint64_t> epoch{1};
  pellcore::CancelToken token;
  token.epochNow = &epoch;
  // The token is current while the epoch still equals this value; the hook's store of 2 makes it
  // stale.
  token.epochAtRequest = 1;
  WindowCount count{&epoch};
  pellcore::SetPngWindowHookForTesting(
      [](void* ctx, size_t) {
        auto* c = static_cast<WindowCount*>(ctx);
        // Goes stale at the first widening only, so a second call would mean the decoder had read
        // on regardless.
        if (++c->widenings == 1) c->epoch->store(2);  // the request goes stale here
      },
      &count);
  WuffsPngDecoder d;
  ImageData out;
  EXPECT_FALSE(d.DecodeMemory(png.data(), png.size(), 0, 0, pellcore::ScaleMode::Fit, out, &token));
  EXPECT_EQ(count.widenings, 1);
  EXPECT_FALSE(out.pixels);

  count.widenings = 0;
  // The epoch is still 2, but without a token nothing can cancel, so the same file now decodes to
  // its end.
  ASSERT_TRUE(d.DecodeMemory(png.data(), png.size(), 0, 0, pellcore::ScaleMode::Fit, out, nullptr));
  EXPECT_EQ(out.width, 1600u);
  EXPECT_GE(count.widenings, 2);
  // The hook points at count, a local, so it has to be removed before the test returns.
  pellcore::SetPngWindowHookForTesting(nullptr, nullptr);
}

// A picture whose data fits one input window is still cancelled between rows, on both the
// 8-bit and the 16-bit road.
TEST_F(PngDecodeTest, StaleTokenStopsBetweenRowsOfASmallPicture) {
  // A smooth gradient compresses well, so even at 16 bits the file stays below one window and the
  // window check cannot be what stops it.
  const auto png = Convert("-size 300x300 gradient:red-blue -depth 16", "g16.png");
  ASSERT_LT(png.size(), pellcore::png::kWindowStep);
  struct Rows {
    std::atomic<uint64_t>* epoch;
    std::vector<uint64_t> seen;
  };
  std::atomic<uint64_t> epoch{1};
  pellcore::CancelToken token;
  token.epochNow = &epoch;
  token.epochAtRequest = 1;
  Rows rows{&epoch, {}};
  pellcore::SetPngRowHookForTesting(
      [](void* ctx, uint64_t done) {
        auto* r = static_cast<Rows*>(ctx);
        r->seen.push_back(done);
        // The hook reports 63 and then 127, 64 rows apart. Going stale at 127 must stop the decode
        // there, so 191 is never seen.
        if (done >= 127) r->epoch->store(2);
      },
      &rows);
  WuffsPngDecoder d;
  ImageData out;
  EXPECT_FALSE(d.DecodeMemory(png.data(), png.size(), 0, 0, pellcore::ScaleMode::Fit, out, &token));
  EXPECT_EQ(rows.seen, (std::vector<uint64_t>{63, 127}));
  EXPECT_FALSE(out.pixels);
  // Makes the same token current again and empties the list, so the 16-bit run starts from the
  // same state as the 8-bit one.
  epoch.store(1);
  rows.seen.clear();
  pellcore::SharedBytes rgba;
  uint32_t w = 0, h = 0;
  EXPECT_FALSE(d.DecodeMemoryRgba16(png.data(), png.size(), rgba, w, h, &token));
  EXPECT_EQ(rows.seen, (std::vector<uint64_t>{63, 127}));
  EXPECT_EQ(w, 0u);
  pellcore::SetPngRowHookForTesting(nullptr, nullptr);
  ASSERT_TRUE(d.DecodeMemoryRgba16(png.data(), png.size(), rgba, w, h, nullptr));
  EXPECT_EQ(h, 300u);
}

// Adam7 pictures are decoded pass row by pass row into the same pixels as a plain file.
TEST_F(PngDecodeTest, InterlacedMatchesPlain) {
  for (const char* depth : {"8", "16"}) {
    SCOPED_TRACE(depth);
    // The fixed seed gives both convert runs the same plasma, so the two files differ in row order
    // and not in picture.
    const std::string args = std::string("-size 37x29 -seed 3 plasma: -depth ") + depth;
    const auto plain = Convert(args, std::string("plain") + depth + ".png");
    const auto adam7 = Convert(args + " -interlace PNG", std::string("adam7") + depth + ".png");
    // Guards the comparison: were the interlace option ignored, the files would be equal and the
    // test would prove nothing.
    ASSERT_NE(plain, adam7);
    WuffsPngDecoder d;
    ImageData a, b;
    ASSERT_TRUE(d.DecodeMemory(plain.data(), plain.size(), 0, 0, pellcore::ScaleMode::Fit, a, nullptr));
    ASSERT_TRUE(d.DecodeMemory(adam7.data(), adam7.size(), 0, 0, pellcore::ScaleMode::Fit, b, nullptr));
    ASSERT_EQ(a.height, b.height);
    EXPECT_EQ(0, std::memcmp(a.pixels.get(), b.pixels.get(), size_t(a.stride) * a.height));
    // And the pixels are ImageMagick's reading of the interlaced file (16-bit samples brought to
    // 8 bits may round the other way).
    const auto reference = dectest::ReferenceRgba(dir_, std::string("adam7") + depth + ".png");
    EXPECT_LE(dectest::MaxDiffToReference(b, reference), std::string(depth) == "8" ? 0 : 1);
  }
}

class ApngTest : public PngDecodeTest {
 protected:
  // The first frame is red and the second blue, so one pixel's colour tells which frame was
  // decoded.
  void SetUp() override {
    dectest::MustRunIn(dir_, "/usr/bin/convert -size 40x30 xc:red f1.png && /usr/bin/convert -size 40x30 xc:blue f2.png"
                             " && apngasm anim.png f1.png f2.png 1 10 >/dev/null");
    apng_ = testsupport::ReadBytes(dir_ / "anim.png");
  }
  std::vector<uint8_t> apng_;
};

TEST_F(ApngTest, FirstFrameWithAnimatedFalse) {
  WuffsPngDecoder d;
  ImageData out;
  ASSERT_TRUE(d.DecodeMemory(apng_.data(), apng_.size(), 0, 0, pellcore::ScaleMode::Fit, out, nullptr));
  EXPECT_EQ(out.width, 40u);
  // The decoder itself reports a still picture; the flag is set when the file goes through the
  // loader, as LoaderMarksItAnimated checks.
  EXPECT_FALSE(out.animated);
  const auto p = dectest::PixelAt(out, 20, 15);
  EXPECT_EQ(p.r, 255);
  EXPECT_EQ(p.b, 0);
}

// A default image outside the animation is not the first frame: the first fdAT frame is.
TEST_F(ApngTest, DefaultImageOutsideTheAnimationIsSkipped) {
  auto chunks = SplitChunks(apng_);
  bool droppedFirstControl = false;
  std::vector<Chunk> edited;
  for (auto& c : chunks) {
    // The fcTL ahead of IDAT is what makes the default image a frame. Without it the red image is
    // outside the animation and the blue fdAT frame comes first.
    if (c.type == "fcTL" && !droppedFirstControl) {
      droppedFirstControl = true;
      continue;
    }
    // The frame count is the first big-endian field of acTL, so byte 3 is its low byte: 2 becomes
    // 1, matching the fcTL that is left.
    if (c.type == "acTL") c.body[3] = 1;  // one frame left
    edited.push_back(c);
  }
  ASSERT_TRUE(droppedFirstControl);
  const auto png = JoinChunks(edited);
  WuffsPngDecoder d;
  ImageData out;
  ASSERT_TRUE(d.DecodeMemory(png.data(), png.size(), 0, 0, pellcore::ScaleMode::Fit, out, nullptr));
  const auto p = dectest::PixelAt(out, 20, 15);
  EXPECT_EQ(p.b, 255);
  EXPECT_EQ(p.r, 0);
}

TEST_F(ApngTest, LoaderMarksItAnimated) {
  ImageData out;
  pellcore::DecodeStats stats;
  ASSERT_TRUE(pellcore::LoadImageFromMemory(apng_.data(), apng_.size(), 0, 0, pellcore::ScaleMode::Fit, out, &stats,
                                            nullptr, L"png"));
  EXPECT_STREQ(stats.decoder, "wuffs");
  EXPECT_TRUE(out.animated);
}

// A 16-bit PNG tagged PQ by a cICP chunk goes through the 16-bit road and is tone-mapped:
// the same samples without the tag decode to other colours.
TEST_F(PngDecodeTest, PqTaggedSixteenBitIsToneMapped) {
  const auto plain = dectest::MakeFile(dir_, "/usr/bin/convert -size 16x16 xc:'rgb(75%,75%,75%)' -depth 16 PNG48:grey.png", "grey.png");
  auto chunks = SplitChunks(plain);
  ASSERT_EQ(chunks.front().type, "IHDR");
  // Placed directly after IHDR, since cICP must come before the image data. The samples stay
  // untouched, so any colour difference comes from the tag.
  chunks.insert(chunks.begin() + 1, Chunk{"cICP", {9, 16, 0, 1}});
  const auto pq = JoinChunks(chunks);

  ImageData sdr, mapped;
  pellcore::DecodeStats s1, s2;
  ASSERT_TRUE(pellcore::LoadImageFromMemory(plain.data(), plain.size(), 0, 0, pellcore::ScaleMode::Fit, sdr, &s1,
                                            nullptr, L"png"));
  ASSERT_TRUE(pellcore::LoadImageFromMemory(pq.data(), pq.size(), 0, 0, pellcore::ScaleMode::Fit, mapped, &s2,
                                            nullptr, L"png"));
  EXPECT_STREQ(s2.decoder, "wuffs");
  EXPECT_EQ(mapped.width, 16u);
  EXPECT_FALSE(mapped.hdrSide);  // the HDR gate is off
  const auto a = dectest::PixelAt(sdr, 8, 8), b = dectest::PixelAt(mapped, 8, 8);
  // 75% of 255 is 191.25: without the tag the grey is only brought down to 8 bits.
  EXPECT_NEAR(a.g, 191, 2);
  EXPECT_EQ(b.a, 255);
  // PQ 0.75 is about 1000 nits, far above SDR white: it maps close to white.
  EXPECT_GT(b.g, a.g + 30) << a.g << " " << b.g;
}

// Text chunks are not pixels: a compressed comment that inflates to 1 GiB is never inflated,
// and the picture beside it decodes.
TEST_F(PngDecodeTest, TextChunkBombIsNotInflated) {
  // The keyword, its terminating zero and the compression method byte, which a zTXt chunk holds
  // before its zlib stream.
  std::vector<uint8_t> text = {'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 0};
  {
    z_stream z{};
    ASSERT_EQ(deflateInit(&z, 1), Z_OK);
    // One mebibyte of zeros fed 1,024 times makes the 1 GiB, without ever holding it in memory.
    std::vector<uint8_t> zeros(1 << 20, 0), buf(1 << 16);
    for (int i = 0; i < 1024; ++i) {
      z.next_in = zeros.data();
      z.avail_in = uInt(zeros.size());
      // Only the last round finishes the stream, which writes the final block and the checksum.
      const int flush = i == 1023 ? Z_FINISH : Z_NO_FLUSH;
      // A full output buffer means deflate may have more to give, so it runs again until some
      // space is left over; by then the round's input is used up.
      do {
        z.next_out = buf.data();
        z.avail_out = uInt(buf.size());
        deflate(&z, flush);
        text.insert(text.end(), buf.data(), buf.data() + (buf.size() - z.avail_out));
      } while (z.avail_out == 0);
    }
    deflateEnd(&z);
  }
  auto chunks = SplitChunks(SolidPng(4, 4, 255, 0, 0));
  chunks.insert(chunks.begin() + 1, Chunk{"zTXt", text});
  // Inserted at the same place as the zTXt, so it lands in front of it: IHDR, tEXt, zTXt, IDAT,
  // IEND. The truncation check below relies on chunks[1] being this short one.
  chunks.insert(chunks.begin() + 1, Chunk{"tEXt", {'T', 'i', 't', 'l', 'e', 0, 'x'}});
  const auto png = JoinChunks(chunks);
  WuffsPngDecoder d;
  ImageData out;
  ASSERT_TRUE(d.DecodeMemory(png.data(), png.size(), 0, 0, pellcore::ScaleMode::Fit, out, nullptr));
  EXPECT_EQ(out.width, 4u);
  EXPECT_EQ(dectest::PixelAt(out, 3, 3).r, 255);
  // A text chunk cut off by the end of the file is a truncated file.
  auto cut = JoinChunks({chunks[0], chunks[1]});
  // Takes three of the four CRC bytes, leaving the text itself complete: the file shrinks from 52
  // to 49 bytes.
  cut.resize(cut.size() - 3);
  EXPECT_FALSE(d.DecodeMemory(cut.data(), cut.size(), 0, 0, pellcore::ScaleMode::Fit, out, nullptr));
}

// Damaged image data: only a stream that is whole, its CRCs and checksum intact, is a
// picture; what libpng would shrug off after the stream's end still decodes.
TEST_F(PngDecodeTest, DamagedImageDataVerdicts) {
  // Leaving out the optional chunks puts IDAT right after IHDR, which the edits rely on when they
  // use index 1.
  const auto base = SplitChunks(Convert("-size 40x30 -seed 4 plasma: -depth 8 -define png:exclude-chunks=all", "b.png"));
  // The edits run before joining, so their chunks carry matching CRCs and a refusal comes from the
  // compressed stream itself. The bad_crc case is the reverse: a sound stream under a wrong CRC.
  const struct {
    const char* name;
    std::function<void(std::vector<Chunk>&)> edit;
    bool decodes;
    bool crcBroken = false;  // the last IDAT's stored CRC is flipped after joining
  } cases[] = {
      {"intact", [](auto&) {}, true},
      {"bad_crc", [](auto&) {}, false, true},
      {"bad_adler32", [](auto& c) { c[1].body.back() ^= 1; }, false},
      {"stream_cut", [](auto& c) { c[1].body.resize(c[1].body.size() / 2); }, false},
      {"extra_data_after_the_stream", [](auto& c) { c[1].body.insert(c[1].body.end(), 9, 7); }, true},
      {"zero_length_idats", [](auto& c) { c.insert(c.begin() + 1, Chunk{"IDAT", {}}); c.insert(c.end() - 1, Chunk{"IDAT", {}}); }, true},
      {"only_zero_length_idats", [](auto& c) { c[1].body.clear(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto chunks = base;
    ASSERT_EQ(chunks[1].type, "IDAT");
    c.edit(chunks);
    auto png = JoinChunks(chunks);
    // Thirteen bytes from the end is the last byte of the last IDAT's CRC.
    if (c.crcBroken) png[png.size() - 12 - 1] ^= 1;  // the CRC before IEND's twelve bytes
    WuffsPngDecoder d;
    ImageData out;
    EXPECT_EQ(d.DecodeMemory(png.data(), png.size(), 0, 0, pellcore::ScaleMode::Fit, out, nullptr), c.decodes);
    pellcore::SharedBytes rgba;
    uint32_t w = 0, h = 0;
    // Both roads must reach the same verdict on the same bytes.
    EXPECT_EQ(d.DecodeMemoryRgba16(png.data(), png.size(), rgba, w, h, nullptr), c.decodes);
  }
}

TEST_F(PngDecodeTest, RosterBuildsIt) {
  pellcore::DecoderSlot slot;
  pellcore::IDecoder* d = pellcore::BuildDecoder("PNG", slot);
  ASSERT_NE(d, nullptr);
  // Run for the file it leaves in the directory: Decode below opens w.png by its path instead of
  // taking the bytes.
  const auto png = Convert("-size 5x4 xc:white", "w.png");
  ImageData out;
  ASSERT_TRUE(d->Decode(pellcore::Utf8ToWide((dir_ / "w.png").string()), 0, 0, pellcore::ScaleMode::Fit, out, nullptr));
  EXPECT_EQ(out.width, 5u);
}

}  // namespace
