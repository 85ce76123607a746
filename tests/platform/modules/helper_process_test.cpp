// The helper launcher over a copy of the shell as the helper: descriptors, request, environment,
// standard error, exit status, the kernel's limits, the deadline, stop, and the trust check.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <filesystem>
#include <string>

#include "platform/modules/HelperProcess.h"
#include "platform/modules/Modules.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

// Each test gets a temporary folder holding a copy of the shell and makes it the module folder, so
// a launch named "sh" finds that copy. The folder setting belongs to the process, so TearDown puts
// the built one back for later tests.
class HelperProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy_file("/bin/sh", dir_.path() / "sh");
    // The mode is set outright rather than left to the copy, because the launcher refuses a helper
    // that its group or others can write.
    fs::permissions(dir_.path() / "sh", fs::perms(0755));
    plat::SetModuleFolderForTest(dir_.path().string());
  }
  void TearDown() override { plat::SetModuleFolderForTest(PELLORA_BINARY_DIR "/lib/pellora"); }

  // The arguments start after the program name, and the limits, descriptors and stop callback keep
  // their defaults until a test sets them.
  static plat::HelperLaunch Shell(const std::string& script) {
    plat::HelperLaunch l;
    l.name = "sh";
    l.args = {"-c", script};
    return l;
  }
  // Reading at offset 0 with pread ignores the file offset, which the helper's writes have moved
  // to the end. At most 4096 bytes come back, and a failed read gives an empty string.
  static std::string Contents(int fd) {
    std::string s(4096, '\0');
    const ssize_t n = pread(fd, s.data(), s.size(), 0);
    s.resize(n > 0 ? size_t(n) : 0);
    return s;
  }
  testsupport::TempDir dir_;
};

TEST_F(HelperProcessTest, DescriptorsRequestEnvironmentAndStandardError) {
  const int in = memfd_create("in", MFD_CLOEXEC), out = memfd_create("out", MFD_CLOEXEC);
  // pwrite leaves the file offset at 0, so the helper's cat reads the bytes from the start.
  ASSERT_EQ(pwrite(in, "file-bytes", 10, 0), 10);
  testsupport::ScopedEnv kept("PELLORA_HELPER_KEPT", std::string("yes"));
  testsupport::ScopedEnv dropped("PELLORA_HELPER_DROPPED", std::string("no"));
  // The first cat copies descriptor 3, the second the request on standard input. Sorting fixes the
  // order of the variables, and the loop names any descriptor from 5 to 12 that is open. The
  // closing "true" is needed because the loop otherwise ends with the failed test for 12, giving a
  // nonzero exit status.
  plat::HelperLaunch l = Shell("cat <&3 >&4; cat >&4; env | grep PELLORA_ | sort >&4; echo complaint >&2; "
                               "for fd in 5 6 7 8 9 10 11 12; do [ -e /proc/$$/fd/$fd ] && echo open $fd >&4; done; true");
  l.descriptors = {in, out};
  l.input = "|request|";
  // Variables to keep are given by name, those to set as NAME=value. The dropped one is in neither
  // list and must not show up in the output.
  l.keepEnvironment = {"PELLORA_HELPER_KEPT"};
  l.setEnvironment = {"PELLORA_HELPER_SET=1"};
  const plat::HelperOutcome o = plat::RunHelper(l);
  EXPECT_TRUE(o.Exited0()) << plat::DescribeHelperEnd(l, o);
  // Past the two descriptors only the helper's own file is open; nothing of this process's.
  EXPECT_EQ(Contents(out), "file-bytes|request|PELLORA_HELPER_KEPT=yes\nPELLORA_HELPER_SET=1\nopen 5\n");
  EXPECT_EQ(o.diagnostics, "complaint\n");
  close(in);
  close(out);
}

TEST_F(HelperProcessTest, EndsAndLimits) {
  struct Case {
    const char* name;
    std::string script;
    uint32_t cpuSeconds, wallMs;
    bool stop;
    plat::HelperEnd end;
    // Holds the exit status for Exited and the signal number for Signalled; for the other ends it
    // is not compared.
    int code;
  };
  // The sleeps after kill make a signal that failed to arrive show up as a normal exit. "exec
  // sleep" replaces the shell, so the process being stopped is the sleep itself and not a parent
  // that leaves it behind.
  const Case cases[] = {
      {"exit 3", "exit 3", 0, 0, false, plat::HelperEnd::Exited, 3},
      // This thread blocks SIGTERM and the process ignores SIGHUP: the helper has neither.
      {"a signal the caller blocks", "kill -TERM $$; sleep 5", 0, 0, false, plat::HelperEnd::Signalled, SIGTERM},
      {"a signal the caller ignores", "kill -HUP $$; sleep 5", 0, 0, false, plat::HelperEnd::Signalled, SIGHUP},
      {"a crash, with no core file", "cd " + dir_.path().string() + " && kill -SEGV $$", 0, 0, false,
       plat::HelperEnd::Signalled, SIGSEGV},
      {"a loop at its CPU limit", "while :; do :; done", 1, 20000, false, plat::HelperEnd::CpuLimit, 0},
      {"a wait at its deadline", "exec sleep 20", 0, 300, false, plat::HelperEnd::WallLimit, 0},
      {"stopped by the caller", "exec sleep 20", 0, 0, true, plat::HelperEnd::Stopped, 0},
  };
  // Blocked and ignored signals are inherited through fork and exec, so the launcher has to reset
  // both in the helper for the two kill cases to end as expected.
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &old);
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGHUP, &ignore, &previous);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plat::HelperLaunch l = Shell(c.script);
    l.cpuSeconds = c.cpuSeconds;
    l.wallMs = c.wallMs;
    const auto t0 = std::chrono::steady_clock::now();
    // Turns true about 200 ms after the start, long before the 20 second sleep would end by
    // itself.
    if (c.stop) l.stop = [t0] { return std::chrono::steady_clock::now() - t0 > std::chrono::milliseconds(200); };
    const plat::HelperOutcome o = plat::RunHelper(l);
    // Eight seconds lies between the longest limit under test, 1 second of CPU, and the 20 seconds
    // a missed limit would take.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8));
    EXPECT_EQ(int(o.end), int(c.end)) << plat::DescribeHelperEnd(l, o);
    if (c.end == plat::HelperEnd::Exited) EXPECT_EQ(o.exitCode, c.code);
    if (c.end == plat::HelperEnd::Signalled) EXPECT_EQ(o.signal, c.code);
  }
  sigaction(SIGHUP, &previous, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // The crashing script first changes into this folder, so a core file written to its working
  // directory would be found here.
  for (const auto& e : fs::directory_iterator(dir_.path())) EXPECT_EQ(e.path().filename().string().rfind("core", 0), std::string::npos);
}

TEST_F(HelperProcessTest, HelperMustBeATrustedFile) {
  // 0775 differs from the accepted 0755 only by the group write bit.
  fs::permissions(dir_.path() / "sh", fs::perms(0775));
  plat::HelperLaunch l = Shell("exit 0");
  plat::HelperOutcome o = plat::RunHelper(l);
  EXPECT_EQ(int(o.end), int(plat::HelperEnd::NotStarted));
  EXPECT_NE(o.why.find("not used: writable by group or others"), std::string::npos) << o.why;
  l.name = "absent";
  o = plat::RunHelper(l);
  EXPECT_NE(o.why.find("not used: No such file or directory"), std::string::npos) << o.why;
}

// A FIFO in the helper's place is refused at once: opening it must not wait for a writer.
TEST_F(HelperProcessTest, FifoInTheHelpersPlaceDoesNotStall) {
  const std::string fifo = (dir_.path() / "fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0755), 0);
  plat::HelperLaunch l = Shell("exit 0");
  l.name = "fifo";
  // The launch runs on its own thread so that the wait can time out; the lambda holds its own copy
  // of the request.
  auto run = std::async(std::launch::async, [l] { return plat::RunHelper(l); });
  const bool stalled = run.wait_for(std::chrono::seconds(5)) != std::future_status::ready;
  // Without a writer the blocked open would never return, and run.get() below would hang the whole
  // test program.
  if (stalled) close(open(fifo.c_str(), O_WRONLY));  // lets the stalled open go on
  EXPECT_FALSE(stalled);
  const plat::HelperOutcome o = run.get();
  EXPECT_EQ(int(o.end), int(plat::HelperEnd::NotStarted));
  EXPECT_NE(o.why.find("not used: not a regular file"), std::string::npos) << o.why;
}

// A user already held to less CPU than the helper asks for (a hard limit it cannot raise) still
// gets its helper, held to the lower limit, rather than no helper at all.
[[noreturn]] void RunUnderALowerHardCpuLimit() {
  // As an ordinary user: without CAP_SYS_RESOURCE no hard limit can be raised.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  // Version 3 of the capability interface splits the set into two 32-bit words. CAP_SYS_RESOURCE
  // is 24, so the lines below clear bit 24 of word 0.
  __user_cap_data_struct caps[2]{};
  if (syscall(SYS_capget, &header, caps) != 0) _exit(10);
  caps[CAP_SYS_RESOURCE / 32].effective &= ~(1u << (CAP_SYS_RESOURCE % 32));
  caps[CAP_SYS_RESOURCE / 32].permitted &= ~(1u << (CAP_SYS_RESOURCE % 32));
  if (syscall(SYS_capset, &header, caps) != 0) _exit(11);
  // Soft and hard limit are both 1 second, below the 10 the launch asks for. The exit codes 10, 11
  // and 12 tell a failed setup step from a failed check.
  const struct rlimit oneSecond = {1, 1};
  if (setrlimit(RLIMIT_CPU, &oneSecond) != 0) _exit(12);
  plat::HelperLaunch l;
  l.name = "sh";
  l.args = {"-c", "while :; do :; done"};
  l.cpuSeconds = 10;
  l.wallMs = 20000;
  const plat::HelperOutcome o = plat::RunHelper(l);
  std::fprintf(stderr, "%s %.1f ms\n", plat::DescribeHelperEnd(l, o).c_str(), o.wallMs);
  // Ending by CPU limit in under 8 seconds shows that the 1 second limit applied, since a busy
  // loop needs at least 10 seconds to use up the requested one.
  _exit(o.end == plat::HelperEnd::CpuLimit && o.wallMs < 8000 ? 0 : 1);
}

TEST_F(HelperProcessTest, LowerInheritedLimitHoldsInsteadOfRefusing) {
  // The function runs in a child process, so the lost capability and the lowered limit, which
  // cannot be undone, do not reach the other tests.
  EXPECT_EXIT(RunUnderALowerHardCpuLimit(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
