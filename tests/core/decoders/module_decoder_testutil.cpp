/*
 * Shared fixture steps for tests that run one decoder, chosen by format_, over files held in
 * memory. The expectation helpers all go through Decode, which builds the decoder and asks for
 * Thumbnail scaling. SetUp turns colour management off for the test. TearDown closes the HDR gate,
 * drops the monitor profile and turns colour management back on before shutting it down.
 */
#include "tests/core/decoders/ModuleDecoderTest.h"

#include "core/color/ColorManagement.h"
#include "core/color/HdrDefer.h"
#include "core/color/HdrSideChannel.h"

namespace dectest {

namespace hdr = pellcore::hdr;

void ModuleDecoderTest::SetUp() {
  Log();
  pellcore::SetColorManagementEnabled(false);
}

void ModuleDecoderTest::TearDown() {
  // A failed ASSERT in ExpectDeferredSideChannel returns before DisarmDefer, so the deferral state
  // is put back here as well.
  hdr::RestoreDeferTls({});
  hdr::SetGate(false, 1.0f);
  pellcore::SetMonitorProfile(nullptr);
  pellcore::SetColorManagementEnabled(true);
  pellcore::ShutdownColorManagement();
}

bool ModuleDecoderTest::Decode(const std::vector<uint8_t>& file, pellcore::ImageData& out,
                               const pellcore::CancelToken* token, uint32_t box) {
  pellcore::DecoderSlot slot;
  pellcore::IDecoder* d = pellcore::BuildDecoder(format_, slot);
  EXPECT_NE(d, nullptr) << "the decoder's module did not load";
  // A missing decoder has already failed the EXPECT above, so the false returned here cannot let
  // ExpectRefused pass unnoticed.
  return d && d->DecodeMemory(file.data(), file.size(), box, box, pellcore::ScaleMode::Thumbnail, out, token);
}

void ModuleDecoderTest::ExpectRedFirstPicture(const std::vector<uint8_t>& file, bool animated) {
  pellcore::ImageData out;
  ASSERT_TRUE(Decode(file, out));
  EXPECT_EQ(out.animated, animated);
  const auto p = PixelAt(out, 16, 16);
  EXPECT_GT(p.r, 240);
  EXPECT_LT(p.b, 16);
}

void ModuleDecoderTest::ExpectRefused(const std::vector<HostileCase>& cases, bool noPixels) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pellcore::ImageData out;
    EXPECT_FALSE(Decode(c.bytes, out));
    if (noPixels) { EXPECT_EQ(out.pixels, nullptr); }
  }
}

void ModuleDecoderTest::ExpectDeferredSideChannel(std::vector<uint8_t> file, const char* name) {
  hdr::SetGate(true, 4.0f);
  hdr::DeferSlot slot;
  slot.wantedKinds = hdr::kDeferCicp;
  hdr::ArmDefer(&slot);
  pellcore::ImageData out;
  {
    hdr::ScopedDeferEntry entry;
    ASSERT_TRUE(Decode(file, out));
  }
  hdr::DisarmDefer(&slot);
  // Swapping with an empty vector gives up the buffer, which clear() would keep. The owed step
  // below gets null and zero length, so it has to work without the file.
  std::vector<uint8_t>().swap(file);
  EXPECT_STREQ(slot.owedName, name);
  EXPECT_EQ(out.hdrSide, nullptr);
  ASSERT_TRUE(slot.primary);
  EXPECT_TRUE(slot.primary(nullptr, 0, out, nullptr));
  EXPECT_NE(out.hdrSide, nullptr);
}

LogCapture& ModuleDecoderTest::Log() {
  // The capture is built on first use and not deleted, so it still exists while other statics are
  // destroyed.
  static LogCapture* capture = new LogCapture();
  return *capture;
}

}  // namespace dectest
