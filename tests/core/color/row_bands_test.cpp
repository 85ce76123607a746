/*
 * Checks how RunRowBands divides a picture's rows among threads: the band edges, the thread count
 * it returns and which thread runs each band. Split sets the hardware thread count and the start
 * limit, records the bands as they run and then puts both settings back, because they live outside
 * the call and would carry over into the next test. The tests compare the sorted record with the
 * bands Even works out, or with a list written by hand.
 */
#include "core/color/RowBands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Band = std::pair<uint32_t, uint32_t>;

struct Recorded {
  std::vector<Band> bands;
  std::vector<std::thread::id> threads;
  unsigned used = 0;
};

Recorded Split(uint32_t width, uint32_t height, unsigned hardware, int startLimit = -1) {
  pellcore::color::SetRowBandHardwareThreads(hardware);
  pellcore::color::SetRowBandThreadStartLimit(startLimit);
  Recorded r;
  std::mutex m;
  std::vector<std::pair<Band, std::thread::id>> seen;
  r.used = pellcore::color::RunRowBands(width, height, [&](uint32_t b, uint32_t e) {
    // Bands can run on several threads at once, so the push needs the lock. Reading seen below
    // without it relies on RunRowBands returning only after its last band.
    std::lock_guard<std::mutex> lock(m);
    seen.push_back({{b, e}, std::this_thread::get_id()});
  });
  // Threads finish in any order; sorting by first row makes the record comparable and keeps each
  // thread id beside its band.
  std::sort(seen.begin(), seen.end());
  for (auto& [band, id] : seen) {
    r.bands.push_back(band);
    r.threads.push_back(id);
  }
  pellcore::color::SetRowBandHardwareThreads(0);
  pellcore::color::SetRowBandThreadStartLimit(-1);
  return r;
}

// rows must be above 0 or the loop cannot advance. Even(1000, 63) gives 16 bands, the last cut to
// {945, 1000}.
std::vector<Band> Even(uint32_t height, uint32_t rows) {
  std::vector<Band> out;
  for (uint32_t b = 0; b < height; b += rows) out.push_back({b, std::min(b + rows, height)});
  return out;
}

struct SplitCase {
  const char* name;
  uint32_t width, height;
  unsigned hardware;
  unsigned threads;  // expected band threads (1 = calling thread alone)
  uint32_t rows;     // expected rows per band
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class RowBandSplit : public testing::TestWithParam<SplitCase> {};

TEST_P(RowBandSplit, CoversEveryRowOnceInEqualBands) {
  const SplitCase& c = GetParam();
  Recorded r = Split(c.width, c.height, c.hardware);
  EXPECT_EQ(r.used, c.threads);
  EXPECT_EQ(r.bands, Even(c.height, c.rows));
  if (c.threads == 1) {
    ASSERT_EQ(r.threads.size(), 1u);
    EXPECT_EQ(r.threads[0], std::this_thread::get_id());
  } else {
    for (auto id : r.threads) EXPECT_NE(id, std::this_thread::get_id());
  }
}

// In the last case 17 rows over 16 threads round up to 2 rows a band, so 9 bands cover the picture
// and 9 threads are expected, not 16.
INSTANTIATE_TEST_SUITE_P(
    Cases, RowBandSplit,
    testing::Values(SplitCase{"eight_threads_3000x400", 3000, 400, 8, 8, 50},
                    SplitCase{"more_threads_than_rows", 500000, 3, 8, 3, 1},
                    SplitCase{"just_under_a_million_pixels", 999, 1000, 8, 1, 1000},
                    SplitCase{"exactly_a_million_pixels", 1000, 1000, 8, 8, 125},
                    SplitCase{"uneven_last_band", 1000, 1000, 16, 16, 63},
                    SplitCase{"hardware_clamped_to_16", 1000, 1000, 64, 16, 63},
                    SplitCase{"single_hardware_thread", 3000, 400, 1, 1, 400},
                    SplitCase{"empty_bands_start_no_thread", 60000, 17, 16, 9, 2}),
    [](const testing::TestParamInfo<SplitCase>& i) { return std::string(i.param.name); });

TEST(RowBands, CallingThreadFinishesWhenAThreadCannotStart) {
  Recorded r = Split(3000, 400, 8, /*startLimit=*/3);
  // The three threads that start keep their 50 rows each; the calling thread takes all the rest,
  // 150 to 400, as one band.
  ASSERT_EQ(r.bands, (std::vector<Band>{{0, 50}, {50, 100}, {100, 150}, {150, 400}}));
  EXPECT_EQ(r.threads[3], std::this_thread::get_id());
  for (int i = 0; i < 3; ++i) EXPECT_NE(r.threads[i], std::this_thread::get_id());
}

TEST(RowBands, NoThreadStartsAtAllStillConvertsEverything) {
  Recorded r = Split(3000, 400, 8, /*startLimit=*/0);
  ASSERT_EQ(r.bands, (std::vector<Band>{{0, 400}}));
  EXPECT_EQ(r.threads[0], std::this_thread::get_id());
}

}  // namespace
