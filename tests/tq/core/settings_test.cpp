// Worker-count and creation-gate settings, and threads that take on their starter's class.
#include "tq/core/settings.h"

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"
#include "tq/core/platform.h"

namespace {

using testsupport::ScopedEnv;

// The setter returns the value it kept, after the cap: 100 gives 64. Zero and negative numbers
// come back unchanged but both mean automatic, so -5 is returned while default_threads() gives the
// starting value again.
TEST(Settings, DefaultThreadsAreCappedAndZeroRestoresAutomatic) {
  const int automatic = tq::default_threads();
  EXPECT_EQ(tq::set_default_threads(100), 64);
  EXPECT_EQ(tq::default_threads(), 64);
  EXPECT_EQ(tq::set_default_threads(3), 3);
  EXPECT_EQ(tq::default_threads(), 3);
  EXPECT_EQ(tq::set_default_threads(0), 0);
  EXPECT_EQ(tq::default_threads(), automatic);
  EXPECT_EQ(tq::set_default_threads(-5), -5);
  EXPECT_EQ(tq::default_threads(), automatic);
}

// Same scheme as the thread count, with a cap of 32 and a built-in default of 4: 50 becomes 32,
// while -3 and 0 lead back to 4.
TEST(Settings, CreateGate) {
  EXPECT_EQ(tq::create_gate_default(), 4);
  EXPECT_EQ(tq::set_create_gate(-3), -3);
  EXPECT_EQ(tq::create_gate_default(), 4);
  EXPECT_EQ(tq::set_create_gate(50), 32);
  EXPECT_EQ(tq::create_gate_default(), 32);
  EXPECT_EQ(tq::set_create_gate(7), 7);
  EXPECT_EQ(tq::create_gate_default(), 7);
  tq::set_create_gate(0);
  EXPECT_EQ(tq::create_gate_default(), 4);
}

TEST(Settings, ThreadsVariable) {
  const int cpus = tq::cpu_count();
  ASSERT_GT(cpus, 0);
  struct Case {
    std::optional<std::string> value;
    int expected;  // 0: the CPU count
  };
  // Text without a positive leading number falls back to the CPU count. Trailing characters are
  // ignored, so "7x" gives 7.
  const Case cases[] = {{std::nullopt, 0}, {"", 0},    {"abc", 0}, {"0", 0},
                        {"-4", 0},         {"12", 12}, {"7x", 7}};
  for (const Case& c : cases) {
    ScopedEnv env("TQ_THREADS", c.value);
    EXPECT_EQ(tq::default_threads(), c.expected ? c.expected : cpus) << c.value.value_or("unset");
  }
  ScopedEnv env("TQ_THREADS", "12");
  tq::set_default_threads(5);
  EXPECT_EQ(tq::default_threads(), 5) << "a default that was set wins over the variable";
  // Clears the setting, which lasts for the whole process and would otherwise hide the variable
  // here and in later tests.
  tq::set_default_threads(0);
  EXPECT_EQ(tq::default_threads(), 12);
}

// Both variables are set to values that differ from the fallbacks, so getting 4 and 512 back shows
// that the fallback is returned untouched.
TEST(Settings, EnvIntNeverReadsTheEnvironment) {
  ScopedEnv a("TQ_CREATE_GATE", "9");
  ScopedEnv b("TQ_TEST_AZO_BUDGET_MB", "1");
  EXPECT_EQ(tq::env_int("TQ_CREATE_GATE", 4), 4);
  EXPECT_EQ(tq::env_int("TQ_TEST_AZO_BUDGET_MB", 512), 512);
}

TEST(Settings, StartedThreadsTakeOnTheBackgroundClasses) {
  struct Case {
    int starter;
    int expected;
  };
  const Case cases[] = {
      {tq::platform::kThreadClassUtility, tq::platform::kThreadClassUtility},
      {tq::platform::kThreadClassBackground, tq::platform::kThreadClassBackground},
      // An interactive starter's workers keep the default class.
      {tq::platform::kThreadClassUserInitiated, tq::platform::kThreadClassUnspecified},
  };
  for (const Case& c : cases) {
    // Written by the worker and read after both joins, which order the accesses without a lock.
    // The -1 would show up if the worker never ran.
    int seen = -1;
    std::thread starter([&] {
      // The starter enters its class directly for the test.
      if (c.starter == tq::platform::kThreadClassUserInitiated) {
        EXPECT_EQ(tq::platform::thread_class(), tq::platform::kThreadClassUnspecified);
      } else {
        tq::platform::enter_thread_class(c.starter);
        EXPECT_EQ(tq::platform::thread_class(), c.starter);
      }
      // Must be called from inside the starter, since the new thread takes its class from the
      // thread that calls start_thread.
      std::thread worker = tq::start_thread([&] { seen = tq::platform::thread_class(); });
      worker.join();
    });
    starter.join();
    EXPECT_EQ(seen, c.expected);
  }
}

}  // namespace
