// The two environment hooks, read once per process: each case runs a process of its own.
#include <gtest/gtest.h>

#include "tests/arc/arc_testutil.h"

namespace {

using testsupport::Quote;

struct Probe {
  std::string out, err;
};

// The assignment stands in front of the command, so the shell sets the variable for that probe
// process alone. Stderr goes to a file, which lets the hook's messages be compared apart from the
// printed results. env is pasted in unquoted, so a caller must quote a value that needs it.
Probe RunProbe(const std::string& env, const std::string& args) {
  testsupport::TempDir d;
  const auto r = testsupport::Run("{ " + env + " " + Quote(ARC_HOOK_PROBE) + " " + args + " 2>" +
                                  Quote((d / "err").string()) + "; }");
  EXPECT_EQ(r.exitCode, 0) << r.output;
  const auto err = testsupport::ReadBytes(d / "err");
  return {r.output, std::string(err.begin(), err.end())};
}

class Hooks : public ::testing::Test {
 protected:
  void SetUp() override { arctest::MustRunIn(d_, "printf 'x' > a.txt && zip -q a.zip a.txt"); }
  std::string Zip() const { return Quote((d_ / "a.zip").string()); }
  testsupport::TempDir d_;
};

TEST_F(Hooks, StallBeforeTheFirstLibraryOpen) {
  // Out of range, negative, huge, empty and non-numeric values all leave the open undelayed and
  // print nothing.
  for (const char* ignored : {"600001", "-5", "1000000000000000", "", "abc"}) {
    const Probe p = RunProbe(std::string("PELLORA_ARC_STALL_MS=") + Quote(ignored), "open " + Zip());
    EXPECT_EQ(p.err, "") << ignored;
    EXPECT_EQ(p.out.substr(0, 9), "result 0 ") << ignored;
  }
  const Probe p = RunProbe("PELLORA_ARC_STALL_MS=250", "open " + Zip());
  EXPECT_EQ(p.err, "[PellArc] injected stall 250 ms (#109 hook)\n");
  ASSERT_EQ(p.out.substr(0, 12), "result 0 ms ");
  EXPECT_GE(std::stoi(p.out.substr(12)), 250);
}

TEST_F(Hooks, PoolOpensFailAsManyTimesAsAsked) {
  // Each acquisition uses a fresh pool, yet only the first two fail, so the count belongs to the
  // process and not to a pool.
  const Probe p = RunProbe("PELLORA_ARCPOOL_THROW=2", "pool " + Zip() + " 4");
  EXPECT_EQ(p.out, "5500\n");
  const std::string line = "[PellArc] injected bad_alloc after Open (F-18 hook)\n";
  const std::string degraded = "[PellArc] Acquire exception \u2014 degraded to open failure\n";
  EXPECT_EQ(p.err, line + degraded + line + degraded);
  // A count of 1000 is ignored as a whole: both opens succeed.
  EXPECT_EQ(RunProbe("PELLORA_ARCPOOL_THROW=1000", "pool " + Zip() + " 2").out, "00\n");
}

}  // namespace
