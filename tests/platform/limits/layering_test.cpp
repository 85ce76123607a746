// platform/ sits below the engine: no source under it may include an engine header, and the
// codec reaches the buffer rule and the budget through the leaf library.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>

#include "platform/limits/ImageBudget.h"
#include "tests/support/TestSupport.h"

namespace {

TEST(Layering, PlatformIncludesNothingOfTheEngine) {
  const std::regex upward(R"re(^\s*#\s*include\s*[<"](core|ql|arc|tq)/)re");
  const auto root = testsupport::SourceDir() / "platform";
  int files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h" && ext != ".c")) continue;
    ++files;
    std::ifstream in(entry.path());
    std::string line;
    for (int n = 1; std::getline(in, line); ++n)
      EXPECT_FALSE(std::regex_search(line, upward)) << entry.path().string() << ":" << n << ": " << line;
  }
  EXPECT_GT(files, 20);
}

TEST(Layering, LeafAppliesTheBufferRuleToSidesReadIn64Bits) {
  struct Case {
    uint64_t w, h;
    bool ok;
  } cases[] = {
      {65536, 8192, true},
      {65536, 8193, false},
      {(1ull << 32) + 1, 1, false},  // would pass if truncated to 32 bits
      {1, (1ull << 32) + 16, false},
      {0, 10, false},
  };
  for (const auto& c : cases) EXPECT_EQ(plat::limits::WithinBufferRule(c.w, c.h), c.ok) << c.w << "x" << c.h;
}

TEST(Layering, BudgetIsReadAtEveryCall) {
  {
    testsupport::ScopedEnv env("PELLORA_IMAGE_BUDGET_MB", "100");
    EXPECT_EQ(plat::limits::DecodeBudgetBytes(), 100ull << 20);
    EXPECT_TRUE(plat::limits::WithinBudget(5000, 5000));       // 100 MB of 104.9 MB
    EXPECT_FALSE(plat::limits::WithinBudget(5000, 5000, 8));  // twice that is over
  }
  testsupport::ScopedEnv env("PELLORA_IMAGE_BUDGET_MB", "64");
  EXPECT_EQ(plat::limits::DecodeBudgetBytes(), 64ull << 20);
}

}  // namespace
