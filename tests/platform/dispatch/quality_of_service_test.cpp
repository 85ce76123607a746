// Thread classes: a per-thread value, and a lower priority for utility and background.
#include "platform/dispatch/QualityOfService.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

namespace {

int OwnNice() {
  // On Linux, a nonzero thread id with PRIO_PROCESS reads that one thread's nice value; the
  // process id would read the main thread's, whoever calls.
  return getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
}

TEST(QualityOfService, ClassesLowerOnlyTheirThread) {
  struct Case {
    plat::QosClass qos;
    int nice;  // at least
  };
  const Case cases[] = {{plat::QosClass::Utility, 10},
                        {plat::QosClass::Background, 19},
                        {plat::QosClass::UserInitiated, 0}};
  const int before = OwnNice();
  for (const Case& c : cases) {
    // A fresh thread for each class: an unprivileged thread that has raised its nice value usually
    // cannot bring it down again, and each case must start at Unspecified.
    std::thread t([&] {
      EXPECT_EQ(plat::CurrentQosClass(), plat::QosClass::Unspecified);
      EXPECT_TRUE(plat::SetCurrentQosClass(c.qos));
      EXPECT_EQ(plat::CurrentQosClass(), c.qos);
      // A bound, not an equality, because threads inherit their starter's nice value: a test run
      // started at 5 has 5 here for the class listed with 0.
      EXPECT_GE(OwnNice(), c.nice);
    });
    t.join();
  }
  EXPECT_EQ(OwnNice(), before) << "the starting thread keeps its priority";
  EXPECT_EQ(plat::CurrentQosClass(), plat::QosClass::Unspecified);
}

}  // namespace
