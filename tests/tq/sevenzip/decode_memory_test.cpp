// The plug-in's block-parallel decoders (7z LZMA2, multi-block xz) hold a whole block per
// thread: their threads are held to the decoders' memory budget. Each case tests one archive
// of zeros cut into many small blocks in a child process at 16 threads and reads the child's
// peak memory, once with the budget as it is and once lowered below two blocks' worth.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/support/TestSupport.h"
#include "tests/tq/sevenzip/archive_testutil.h"
#include "tq/codec/block_decoder.h"
#include "tq/core/settings.h"
#include "tq/sevenzip/sz_values.h"
#include "tq/tq.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Quote;
using testsz::Sh;

// Resident KiB of this process now.
long ResidentKiB() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

struct Tested {
  int status = -1;      // the child's exit status: the test's tq_result
  long growth_kib = 0;  // its peak memory above what it started with
};

// Tests the archive in a child at 16 threads with the budget set to `budget` bytes.
Tested TestInChild(const std::string& archive, uint64_t budget) {
  Tested t;
  const long before = ResidentKiB();
  const pid_t pid = fork();
  if (pid == 0) {
    tq::sz::decode_memory_budget.store(budget);
    tq::set_default_threads(16);
    tq_archive* a = nullptr;
    tq_result r = tq_archive_open(archive.c_str(), nullptr, nullptr, &a);
    if (r == TQ_OK) {
      tq_report* report = tq_report_new();
      r = tq_archive_test(a, nullptr, nullptr, 0, nullptr, nullptr, report);
      if (r == TQ_OK && tq_report_count(report) != 0) r = TQ_FINISHED_WITH_ERRORS;
      tq_report_free(report);
      tq_archive_close(a);
    }
    _exit(static_cast<int>(r));
  }
  if (pid < 0) return t;
  int status = 0;
  struct rusage usage {};
  if (wait4(pid, &status, 0, &usage) != pid) return t;
  t.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  t.growth_kib = usage.ru_maxrss - before;
  return t;
}

class SzDecodeMemory : public testsz::ArchiveSuite {
 protected:
  static void SetUpTestSuite() {
    ArchiveSuite::SetUpTestSuite();
    // 96 MiB of zeros: LZMA2 with a 1 MiB dictionary makes 4 MiB blocks; xz gets 4 MiB ones.
    Sh("cd " + D() + " && head -c 96M /dev/zero > zeros && "
       "7z a -bd -m0=lzma2:d=1m -mmt=4 zeros.7z zeros > /dev/null && "
       "xz -T4 --block-size=4MiB -1 zeros");
  }
};

TEST_F(SzDecodeMemory, BlockDecodersKeepToTheBudget) {
  ASSERT_EQ(tq::sz::decode_memory_text(), "512m");
  for (const char* name : {"zeros.7z", "zeros.xz"}) {
    SCOPED_TRACE(name);
    const std::string path = P(name).string();
    // Sixteen threads with a block each come to well over 64 MiB; one or two to a few.
    const Tested wide = TestInChild(path, uint64_t{512} << 20);
    const Tested held = TestInChild(path, uint64_t{6} << 20);
    EXPECT_EQ(wide.status, TQ_OK);
    EXPECT_EQ(held.status, TQ_OK);
    EXPECT_GT(wide.growth_kib, 48 * 1024);
    EXPECT_LT(held.growth_kib, 24 * 1024);
  }
}

TEST_F(SzDecodeMemory, HeldDecodersStillGiveEveryByte) {
  tq::sz::decode_memory_budget.store(uint64_t{6} << 20);
  const std::string out = P("out").string();
  fs::create_directories(out);
  testsz::CExtract how;
  how.threads = 16;
  EXPECT_EQ(testsz::ExtractC(P("zeros.7z").string(), out, how), TQ_OK);
  tq::sz::decode_memory_budget.store(tq::BigBufferHold::kBudget);
  auto same = testsupport::Run("head -c 96M /dev/zero | cmp - " + Quote(out + "/zeros"));
  EXPECT_EQ(same.exitCode, 0) << same.output;
  fs::remove_all(out);
}

}  // namespace
