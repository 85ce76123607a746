// HDR split publishing over a gain-map JPEG and a PQ-tagged PNG: which requests are split,
// the upgrade that follows the SDR publish, a navigation during the stage, and a full-size
// HDR cache entry that a smaller HDR copy does not replace.
#include <gtest/gtest.h>

#include "core/loader/DecodeSettings.h"
#include "tests/core/engine/host_testutil.h"
#include "tests/support/GainMapWriter.h"

namespace {

using namespace enginetest;
using Hold = Engine::DecodeHold;
using gainmaptest::Bytes;

std::wstring W(const std::filesystem::path& p) { return pellcore::PathToWide(p.string()); }

// An UltraHDR JPEG: a flat grey base and a one-channel map of codes 0, 128 and 255.
Bytes UltraHdr(uint32_t width, uint32_t height) {
  // The map stays 24 x 8 whatever the base size, in three vertical bands of 8 columns. On a 24 x 8
  // base each map sample covers one pixel, on a 1200 x 400 base a 50 x 50 block.
  Bytes map;
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 24; ++x) map.push_back(x < 8 ? 0 : x < 16 ? 128 : 255);
  const Bytes base = gainmaptest::WithSegments(gainmaptest::FlatJpeg(width, height, 200, 200, 200),
                                               gainmaptest::XmpSegment(gainmaptest::UltraHdrPrimaryXmp()));
  // Each JPEG gets its XMP before the two are joined, because an MPF index records image sizes and
  // offsets that a later insertion would shift.
  const Bytes mapJpeg = gainmaptest::WithSegments(
      gainmaptest::CjpegJpeg(24, 8, 1, map),
      gainmaptest::XmpSegment(gainmaptest::UltraHdrMapXmp(0, 2, 1, 1 / 64.f, 1 / 64.f, 0, 2)));
  return gainmaptest::JoinWithMpf(base, {mapJpeg});
}

// A 16-bit PNG from ImageMagick with a cICP chunk (BT.2020, PQ) after its header.
void PqPng(const std::filesystem::path& path) {
  const auto r = testsupport::Run("/usr/bin/convert -size 16x16 xc:'rgb(75%,75%,75%)' -depth 16 PNG48:" +
                                  testsupport::Quote(path.string()));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  const auto plain = testsupport::ReadBytes(path);
  ASSERT_GT(plain.size(), 33u);
  // The split point is 8 signature bytes plus 25 for IHDR (length 4, type 4, data 13, checksum 4).
  // The new chunk has to come before the image data, and right after IHDR meets that for any PNG.
  std::vector<uint8_t> out(plain.begin(), plain.begin() + 33);  // signature and IHDR
  // The last two bytes stand for RGB samples (matrix 0) and full range (1).
  testsupport::AppendPngChunk(out, "cICP", {9, 16, 0, 1});
  out.insert(out.end(), plain.begin() + 33, plain.end());
  testsupport::WriteBytes(path, out);
}

// The HDR setting is global to the process, so TearDown switches it off again for the tests that
// follow. The hosts are locals of the test bodies and are gone before dir is removed.
class HdrStage : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::WriteBytes(dir / "g.jpg", UltraHdr(24, 8));
    PqPng(dir / "pq.png");
    pellcore::SetHdrDecode(true, 4.0f);
  }
  void TearDown() override { pellcore::SetHdrDecode(false, 1.0f); }
  static int Count(const std::vector<Event>& events, EventKind kind) {
    int n = 0;
    for (const Event& e : events) n += e.kind == kind;
    return n;
  }

  testsupport::TempDir dir;
};

// The kinds value works as a bit mask. In these rows 1 splits the gain-map JPEG and 2 the PQ PNG,
// while 4 splits nothing alone but extends the split to requests by path: 1 by path stays whole, 5
// by path is split. With the gate off nothing is split.
TEST_F(HdrStage, SplitKindsChooseWhichRequestsAreSplit) {
  struct Case {
    uint8_t kinds;
    bool byPath;
    const char* file;
    bool gate;
    bool split;
  } cases[] = {
      {4, false, "g.jpg", true, false},  {1, false, "g.jpg", true, true},   {1, true, "g.jpg", true, false},
      {5, true, "g.jpg", true, true},    {2, false, "pq.png", true, true},  {1, false, "pq.png", true, false},
      {3, false, "g.jpg", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " kinds=" + std::to_string(c.kinds) + (c.byPath ? " path" : " index") +
                 (c.gate ? "" : " gate off"));
    pellcore::SetHdrDecode(c.gate, 4.0f);
    LogCapture log;
    TestHost h;
    // Set before the engine starts, so that the one request of this round already falls under it.
    h.engine.SetHdrSplitPublish(c.kinds);
    h.StartOn(dir / c.file);
    const int index = h.IndexOf(dir / c.file);
    if (c.byPath)
      h.engine.NavigateToPath(W(dir / c.file));
    else
      h.engine.Navigate(index, 1);
    ASSERT_TRUE(h.WaitFor([](const Event& e) { return e.kind == EventKind::ImagePublished && e.value == 0; }))
        << log.All();
    if (c.split) {
      ASSERT_TRUE(h.WaitFor([](const Event& e) { return e.kind == EventKind::HdrUpgradeReady && e.value == 1; }))
          << log.All();
    }
    Engine::Published pub;
    ASSERT_TRUE(h.engine.TryGetCurrent(pub));
    // The HDR side depends on the gate alone. An unsplit request with the gate on carries it from
    // its first publish, a split one after the upgrade.
    EXPECT_EQ(bool(pub.image.hdrSide), c.gate) << log.All();
    EXPECT_FALSE(pub.hdrPending);
    h.engine.Shutdown();  // the stage, if any, has run
    EXPECT_EQ(Count(h.Seen(), EventKind::HdrUpgradeReady), c.split ? 1 : 0) << log.All();
    EXPECT_EQ(log.Has("sdr-publish seq=1"), c.split);
    if (c.split && !c.byPath) { EXPECT_TRUE(log.Has("lane=hdr seq=1 idx=" + std::to_string(index))) << log.All(); }
  }
}

// The gate stops the decode thread between the SDR publish and the HDR stage, which makes the
// order of the newer request and the stage certain.
TEST_F(HdrStage, NavigationDuringTheStageSendsNoUpgrade) {
  LogCapture log;
  // Declared before the host, so it is destroyed after the host has shut the engine down and the
  // hook can no longer be called.
  DecodeGate gate(Hold::BeforeHdrStage, false);
  TestHost h;
  h.engine.SetDecodeHoldForTesting(gate.Hook());
  h.engine.SetHdrSplitPublish(1);
  h.StartOn(dir / "g.jpg");
  const int index = h.IndexOf(dir / "g.jpg");
  h.engine.Navigate(index, 1);
  ASSERT_TRUE(gate.WaitArrivals(Hold::BeforeHdrStage, 1));
  Engine::Published pub;
  ASSERT_TRUE(h.engine.TryGetCurrent(pub));
  EXPECT_TRUE(pub.hdrPending) << "the SDR half is shown, its HDR stage owed";
  EXPECT_FALSE(pub.image.hdrSide);
  // The folder holds two images, so 99 names no entry; what counts is that the request is newer.
  // It has to be made while the thread is still held, or the stage could finish first and send its
  // upgrade.
  h.engine.Navigate(99, 1);
  gate.Open();
  const std::string skip = "skip seq=1 idx=" + std::to_string(index) + " why=newer-request";
  EXPECT_TRUE(WaitLog(log, skip)) << log.All();
  h.engine.Shutdown();
  EXPECT_EQ(Count(h.Seen(), EventKind::HdrUpgradeReady), 0);
}

// Puts a full-size HDR entry into the cache while the stage is held, then lets the stage finish
// with its smaller copy. The upgrade event must still arrive although the cache keeps the older
// entry.
TEST_F(HdrStage, FullSizeHdrEntryIsKeptOverASmallerCopy) {
  testsupport::WriteBytes(dir / "wide.jpg", UltraHdr(1200, 400));
  LogCapture log;
  DecodeGate gate(Hold::BeforeHdrStage, false);
  TestHost h;
  h.engine.SetDecodeHoldForTesting(gate.Hook());
  h.engine.SetHdrSplitPublish(1);
  h.StartOn(dir / "wide.jpg");
  h.engine.SetTargetSize(256, 256);  // decodes below the source size
  const int index = h.IndexOf(dir / "wide.jpg");
  h.engine.Navigate(index, 1);
  ASSERT_TRUE(gate.WaitArrivals(Hold::BeforeHdrStage, 1));
  // FakeImage returns one row with a 16-byte buffer, so height, stride and pixels are replaced to
  // describe a real 1200 x 400 image of 1,920,000 bytes.
  pellcore::ImageData full = FakeImage(1200 * 400 * 4, 1200, 1200);
  full.height = 400;
  full.stride = 1200 * 4;
  full.pixels = pellcore::AllocateSharedBytes(1200 * 400 * 4);
  // A 1 x 1 side is enough to make the entry count as HDR.
  full.hdrSide = pellcore::AllocateSharedBytes(8);
  full.hdrSideWidth = full.hdrSideHeight = 1;
  ASSERT_TRUE(h.engine.Cache().Put(index, full, h.engine.Cache().Generation()));
  gate.Open();
  ASSERT_TRUE(h.WaitFor([](const Event& e) { return e.kind == EventKind::HdrUpgradeReady; })) << log.All();
  EXPECT_TRUE(log.Has("cache-keep seq=1 idx=" + std::to_string(index) + " (full entry 1200x400 kept)"))
      << log.All();
  pellcore::ImageData kept;
  ASSERT_TRUE(h.engine.Cache().TryPeek(index, kept));
  // A copy decoded for the 256 x 256 target would be narrower, so 1200 identifies the entry put in
  // by hand.
  EXPECT_EQ(kept.width, 1200u);
}

// An animation's owed HDR work is done at once: it is never published owing it.
TEST_F(HdrStage, AnimatedImageNeverOwes) {
  for (const char* frame : {"f1.png", "f2.png"})
    ASSERT_EQ(testsupport::Run("/usr/bin/convert -size 16x16 xc:'rgb(70%,70%,70%)' -depth 16 " +
                               testsupport::Quote((dir / frame).string()))
                  .exitCode,
              0);
  // The cicp values mean BT.2020 primaries, PQ transfer and the BT.2020 matrix, at 10 bits. Two
  // input frames make the file an image sequence.
  const auto r = testsupport::Run("avifenc --cicp 9/16/9 -d 10 --fps 10 " + testsupport::Quote((dir / "f1.png").string()) +
                                  " " + testsupport::Quote((dir / "f2.png").string()) + " -o " +
                                  testsupport::Quote((dir / "seq.avif").string()));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  LogCapture log;
  TestHost h;
  // The same mask splits the PQ PNG when asked for by index, so the missing split here is due to
  // the animation.
  h.engine.SetHdrSplitPublish(2);
  h.StartOn(dir / "seq.avif");
  const int index = h.IndexOf(dir / "seq.avif");
  h.engine.Navigate(index, 1);
  ASSERT_TRUE(h.WaitPublished(index, 0)) << log.All();
  Engine::Published pub;
  ASSERT_TRUE(h.engine.TryGetCurrent(pub));
  EXPECT_TRUE(pub.image.animated);
  EXPECT_FALSE(pub.hdrPending);
  EXPECT_TRUE(pub.image.hdrSide) << log.All();
  // Absent log lines and events prove something only once the engine has stopped and can add no
  // more.
  h.engine.Shutdown();
  EXPECT_TRUE(log.Has("inline seq=1 idx=" + std::to_string(index) + " why=animated attached=1")) << log.All();
  EXPECT_FALSE(log.Has("sdr-publish"));
  EXPECT_EQ(Count(h.Seen(), EventKind::HdrUpgradeReady), 0);
}

}  // namespace
