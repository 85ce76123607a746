// Host threads change the process-wide switches and the display profile while decoding
// threads read them and convert; every reader must see a consistent, usable value.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/color/ColorManagement.h"
#include "core/color/HdrSideChannel.h"
#include "icc_testutil.h"
#include "tests/support/TestSupport.h"

namespace {

namespace hdr = pellcore::hdr;

// Four decoder threads loop until the host thread has made 20000 rounds of changes. The decoders
// count bad values in atomics and the checks run after the joins, so a failure is reported once as
// a total and not from inside a loop.
TEST(ColorConcurrency, SwitchesWrittenWhileDecodersReadThem) {
  std::atomic<bool> done{false};
  std::atomic<int> ready{0};
  std::atomic<int> badBoost{0}, badAbsolute{0};
  const std::vector<uint8_t> icc = colortest::DisplayP3ProfileBytes();
  std::thread host([&] {
    while (ready.load() < 4) std::this_thread::yield();  // write only while all of them read
    for (int i = 0; i < 20000; ++i) {
      // The boost runs from 1 to 8. The gate is on for even i, so the enabled rounds carry 1, 3, 5
      // or 7 and the disabled ones 2, 4, 6 or 8.
      hdr::SetGate(i % 2 == 0, 1.0f + static_cast<float>(i % 8));
      hdr::SetPqAbsolute(static_cast<float>(i % 3));
      pellcore::SetColorManagementEnabled(i % 3 != 0);
    }
    done = true;
  });
  std::vector<std::thread> decoders;
  for (int t = 0; t < 4; ++t)
    decoders.emplace_back([&] {
      // Three 16-bit samples make 6 bytes a pixel, so a row of 8 pixels is the 8 * 6 = 48 bytes
      // passed as stride below.
      std::vector<uint16_t> rows(8 * 8 * 3, 50000);
      std::vector<uint8_t> px = colortest::TestPixels(8, 8);
      ++ready;
      while (!done) {
        const float boost = hdr::MaxDisplayBoost();
        if (!(boost >= 1.0f && std::isfinite(boost))) ++badBoost;
        if (!(hdr::PqAbsoluteBoost() >= 0.0f)) ++badAbsolute;
        if (hdr::GateEnabled()) {
          pellcore::ImageData img;
          hdr::BuildCicpSideChannel(img, reinterpret_cast<const uint8_t*>(rows.data()), 8 * 6, 8, 8,
                                    3, hdr::CicpSample::Uint16, 16, 16, 9, "race", nullptr);
          // The largest boost the host writes is 8, so a headroom above 9 cannot come from any
          // value that was set.
          if (img.hdrSide && img.hdrHeadroom > 9.0f) ++badBoost;
        }
        // The result is ignored because the host may have switched conversion off at any moment,
        // and px is converted in place again and again.
        pellcore::ApplyIccToBgra(px.data(), 8, 8, 32, icc.data(), icc.size());
      }
    });
  host.join();
  for (auto& d : decoders) d.join();
  EXPECT_EQ(badBoost.load(), 0);
  EXPECT_EQ(badAbsolute.load(), 0);
  // The switch is process-wide, so it is left on for whatever test runs next. Shutdown waits until
  // the threads are joined.
  pellcore::SetColorManagementEnabled(true);
  pellcore::ShutdownColorManagement();
}

TEST(ColorConcurrency, DisplayChangesWhileConversionsRun) {
  testsupport::TempDir dir;
  const std::vector<uint8_t> monitor = colortest::WideGamutProfileBytes();
  const auto path = dir / "display.icc";
  testsupport::WriteBytes(path, monitor);
  const std::string narrow = path.string();
  const std::wstring wide(narrow.begin(), narrow.end());

  const std::vector<uint8_t> p3 = colortest::DisplayP3ProfileBytes();
  const std::vector<uint8_t> source = colortest::TestPixels(64, 16);
  // Both permitted results are computed before the threads start. A buffer converted partly for
  // one display and partly for the other would match neither.
  const std::vector<uint8_t> toSrgb = colortest::LcmsReference(source, p3);
  const std::vector<uint8_t> toWide = colortest::LcmsReference(source, p3, &monitor);

  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> decoders;
  for (int t = 0; t < 4; ++t)
    decoders.emplace_back([&] {
      while (!done) {
        // Conversion works in place, so each round needs a fresh copy; a second pass over
        // converted pixels would match neither reference.
        std::vector<uint8_t> px = source;
        if (pellcore::ApplyIccToBgra(px.data(), 64, 16, 256, p3.data(), p3.size()) &&
            px != toSrgb && px != toWide)
          ++wrong;
        std::vector<uint8_t> untagged = source;
        pellcore::ApplyAssumedSrgbToBgra(untagged.data(), 64, 16, 256);
      }
    });
  // Even rounds set the wide-gamut file and odd rounds pass null, which selects sRGB.
  for (int i = 0; i < 60; ++i) pellcore::SetMonitorProfile(i % 2 ? nullptr : wide.c_str());
  done = true;
  for (auto& d : decoders) d.join();
  EXPECT_EQ(wrong.load(), 0);
  // The last change (index 59) set sRGB again.
  std::vector<uint8_t> px = source;
  ASSERT_TRUE(pellcore::ApplyIccToBgra(px.data(), 64, 16, 256, p3.data(), p3.size()));
  EXPECT_EQ(px, toSrgb);
  pellcore::ShutdownColorManagement();
}

}  // namespace
