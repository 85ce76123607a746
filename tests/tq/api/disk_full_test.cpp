// Extraction onto a full disk, every format alike: the first ENOSPC stops the run with 6, the
// items that failed are reported each, and the items never reached are one entry. A small
// tmpfs mounted by the test is the full disk; without the right to mount, the cases skip.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "tests/support/TestSupport.h"
#include "tq/tq.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Quote;
using testsupport::TempDir;

constexpr int kFiles = 24;  // of 64 KiB each, on a 256 KiB disk: four fit

class DiskFull : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new TempDir;
    const std::string d = Quote(dir->path().string());
    std::string make = "cd " + d + " && mkdir src && for i in $(seq -w 1 " +
                       std::to_string(kFiles) +
                       "); do head -c 65536 /dev/urandom > src/f$i.bin; done && cd src && "
                       "zip -q -0 ../a.zip *.bin && 7z a -bd -mx=0 ../a.7z *.bin >/dev/null && "
                       "tar -czf ../a.tar.gz *.bin && tar -cf ../a.tar *.bin";
    ASSERT_EQ(testsupport::Run(make).exitCode, 0);
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  void SetUp() override {
    disk = dir->path() / "disk";
    fs::create_directories(disk);
    if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=256k,nr_inodes=1000") != 0)
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    mounted = true;
  }
  void TearDown() override {
    if (mounted) ::umount2(disk.c_str(), MNT_DETACH);
  }
  static TempDir* dir;
  fs::path disk;
  bool mounted = false;
};
TempDir* DiskFull::dir = nullptr;

struct Entry {
  std::string path, detail;
  int32_t kind = 0, reason = 0;
};

TEST_F(DiskFull, EveryFormatStopsAndReportsWhatWasNotReached) {
  for (const char* name : {"a.zip", "a.7z", "a.tar.gz", "a.tar"}) {
    SCOPED_TRACE(name);
    for (uint32_t threads : {1u, 4u}) {
      SCOPED_TRACE(threads);
      const fs::path out = disk / (std::string(name) + "-" + std::to_string(threads));
      fs::create_directory(out);
      tq_archive* a = nullptr;
      ASSERT_EQ(tq_archive_open((dir->path() / name).c_str(), nullptr, nullptr, &a), TQ_OK);
      tq_extract_options o;
      tq_extract_options_default(&o);
      const std::string dest = out.string();
      o.destination = dest.c_str();
      o.threads = threads;
      tq_report* report = tq_report_new();
      EXPECT_EQ(tq_archive_extract(a, &o, nullptr, 0, nullptr, nullptr, report), TQ_CANNOT_WRITE);
      EXPECT_EQ(tq_report_reason(report), TQ_REASON_DISK_FULL);
      std::vector<Entry> entries;
      for (uint64_t i = 0; i < tq_report_count(report); ++i) {
        Entry e;
        const char* path = nullptr;
        const char* detail = nullptr;
        tq_report_get(report, i, &path, &e.kind, &detail);
        tq_report_get_reason(report, i, &e.reason);
        e.path = path;
        e.detail = detail;
        entries.push_back(e);
      }
      int failed = 0, not_reached = -1, rest_entries = 0;
      for (const Entry& e : entries) {
        EXPECT_EQ(e.kind, TQ_PROBLEM_WRITE) << e.path << ": " << e.detail;
        EXPECT_EQ(e.reason, TQ_REASON_DISK_FULL) << e.path << ": " << e.detail;
        if (e.path == name) {
          ++rest_entries;
          not_reached = std::stoi(e.detail.substr(e.detail.find(": ") + 2));
        } else {
          ++failed;
        }
      }
      EXPECT_GE(failed, 1);
      EXPECT_LE(rest_entries, 1);
      if (not_reached < 0) not_reached = 0;
      const uint64_t written = tq_report_files(report);
      // Far from the end of the list: stopping is what keeps the rest unreached; at most one
      // item in flight per thread fails beside the one that found the disk full.
      EXPECT_GE(not_reached, kFiles - 4 - static_cast<int>(threads) - 1);
      EXPECT_EQ(written + static_cast<uint64_t>(failed) + static_cast<uint64_t>(not_reached),
                static_cast<uint64_t>(kFiles));
      uint64_t on_disk = 0;
      for (const auto& f : fs::directory_iterator(out)) {
        (void)f;
        ++on_disk;
      }
      EXPECT_GE(on_disk, written);
      tq_report_free(report);
      tq_archive_close(a);
      fs::remove_all(out);
    }
  }
}

}  // namespace
