// Separate records parsed on many threads at once: the shared once-made state (the "C"
// locale of the formatter, the legacy code page) is set up safely on first use.
#include <gtest/gtest.h>

#include <thread>

#include "core/meta/MetaContainers.h"
#include "tests/core/meta/meta_testutil.h"

namespace {

using namespace metatest;

TEST(MetaConcurrency, ParallelParsesOfSeparateRecordsAgree) {
  TiffBuilder t;
  t.Ascii(kIfd0, 271, "Caf\xE9").Rational(kExif, 33437, {{28, 10}}).Rational(kExif, 33434, {{1, 125}});
  t.Ascii(kGps, 1, "N").Rational(kGps, 2, {{1, 1}, {2, 1}, {3, 1}}).Ascii(kGps, 3, "E").Rational(kGps, 4, {{4, 1}, {5, 1}, {6, 1}});
  const Bytes jpeg = Jpeg({ExifApp1(t.Build()), Segment(0xFE, B("Steps: 20"))});
  const Bytes heif = HeifWithExif(ExifItemPayload(t.Build()), true);
  constexpr int kThreads = 8;
  std::vector<pellcore::ExifInfo> results(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      const Bytes& data = i % 2 ? jpeg : heif;
      for (int round = 0; round < 20; ++round) {
        pellcore::ExifInfo info;
        pellcore::ParseExifFull(data.data(), data.size(), nullptr, info);
        results[i] = info;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(results[i].make, results[0].make);
    EXPECT_FALSE(results[i].make.empty());
    EXPECT_EQ(results[i].fNumber, L"f/2.8");
    EXPECT_EQ(results[i].exposureTime, L"1/125 sec");
    EXPECT_EQ(results[i].gpsLatitude, L"1.034167\u00B0 N");
  }
}

}  // namespace
