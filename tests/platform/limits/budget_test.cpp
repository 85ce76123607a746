// The decode budget: what the memory figures give, and that a small buffer never waits for them.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "platform/limits/ImageBudget.h"
#include "platform/time/SystemFacts.h"
#include "tests/support/TestSupport.h"

namespace {

constexpr uint64_t kMiB = 1ull << 20;

// Available memory as the test sets it, counting the reads.
class CountedMemory {
 public:
  explicit CountedMemory(std::optional<uint64_t> bytes) {
    plat::SetMemoryProbeForTest([this, bytes](uint64_t& b) {
      ++reads;
      b = bytes.value_or(0);
      return bytes.has_value();
    });
  }
  ~CountedMemory() { plat::SetMemoryProbeForTest({}); }
  int reads = 0;
};

TEST(DecodeBudget, SmallBuffersNeedNoMemoryFiguresAndLargeOnesAreChecked) {
  testsupport::ScopedEnv env("PELLORA_IMAGE_BUDGET_MB", std::nullopt);
  struct Case {
    std::optional<uint64_t> available;
    uint64_t bytes;
    bool within;
    int reads;
  } cases[] = {
      {100 * kMiB, 64, true, 0},  // the floor holds even when memory is short
      {100 * kMiB, 256 * kMiB, true, 0},
      {100 * kMiB, 256 * kMiB + 1, false, 1},
      {std::nullopt, 256 * kMiB, true, 0},
      {std::nullopt, 2048 * kMiB + 1, false, 1},
      {1024 * kMiB, 300 * kMiB, true, 1},
      {1024 * kMiB, 513 * kMiB, false, 1},
      {8192 * kMiB, 2048 * kMiB, true, 1},
  };
  for (const Case& c : cases) {
    CountedMemory mem(c.available);
    EXPECT_EQ(plat::limits::BytesWithinBudget(c.bytes), c.within) << c.bytes;
    EXPECT_EQ(mem.reads, c.reads) << c.bytes;
    // The full budget agrees with the short answer.
    EXPECT_EQ(c.bytes <= plat::limits::DecodeBudgetBytes(), c.within) << c.bytes;
  }
}

TEST(DecodeBudget, TheVariableStillLimitsSmallBuffers) {
  CountedMemory mem(8192 * kMiB);
  testsupport::ScopedEnv env("PELLORA_IMAGE_BUDGET_MB", "64");
  EXPECT_TRUE(plat::limits::BytesWithinBudget(64 * kMiB));
  EXPECT_FALSE(plat::limits::BytesWithinBudget(64 * kMiB + 1));
  EXPECT_FALSE(plat::limits::WithinBudget(4096, 4097));
}

}  // namespace
