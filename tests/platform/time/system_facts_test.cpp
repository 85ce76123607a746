/*
 * Checks the memory and processor counts against what the system's own tools print, and checks the
 * replaceable memory probe. The probe is state shared by the whole process, so a test that sets it
 * must clear it before another asks for the host's answer.
 */
#include "platform/time/SystemFacts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/support/TestSupport.h"

namespace {

constexpr uint64_t kMiB = 1024ull * 1024ull;

struct ProbeReset {
  // Runs even when an ASSERT leaves the test early, so an injected probe does not reach later
  // tests.
  ~ProbeReset() { plat::SetMemoryProbeForTest({}); }
};

TEST(PlatMemory, HostAnswerIsInBytes) {
  uint64_t bytes = 0;
  ASSERT_TRUE(plat::AvailablePhysicalMemory(bytes));
  // Compare with what procps reports, in bytes; memory moves while tests run beside us.
  if (!testsupport::HaveTool("free")) GTEST_SKIP() << "free(1) not installed";
  auto r = testsupport::Run("free -b | awk '/^Mem:/ {print $7}'");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  uint64_t other = std::strtoull(r.output.c_str(), nullptr, 10);
  ASSERT_GT(other, 0u) << r.output;
  // The values are unsigned, so the smaller is taken from the larger to avoid wrapping.
  uint64_t diff = bytes > other ? bytes - other : other - bytes;
  EXPECT_LT(diff, 2048 * kMiB) << "ours " << bytes << " free(1) " << other;
}

TEST(PlatMemory, InjectedProbeReplacesHostUntilCleared) {
  ProbeReset reset;
  struct Case {
    bool ok;
    uint64_t written;
    bool wantOk;
    uint64_t wantBytes;
  } cases[] = {
      {true, 400 * kMiB, true, 400 * kMiB},
      {true, 0, true, 0},
      {false, 0, false, 0},
      // A failing probe never leaks a partial answer.
      {false, 123 * kMiB, false, 0},
  };
  for (const Case& c : cases) {
    plat::SetMemoryProbeForTest([c](uint64_t& b) {
      b = c.written;
      return c.ok;
    });
    // No case expects 77, so a failing probe passes only if the output is really set to 0.
    uint64_t bytes = 77;
    EXPECT_EQ(plat::AvailablePhysicalMemory(bytes), c.wantOk);
    EXPECT_EQ(bytes, c.wantBytes);
  }
  plat::SetMemoryProbeForTest({});
  uint64_t bytes = 0;
  EXPECT_TRUE(plat::AvailablePhysicalMemory(bytes));
  EXPECT_GT(bytes, 0u);
}

TEST(PlatCpu, CountsOnlineProcessors) {
  auto r = testsupport::Run("getconf _NPROCESSORS_ONLN");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(plat::ActiveCpuCount(), std::stoul(r.output));
}

}  // namespace
