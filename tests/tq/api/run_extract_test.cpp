// The sweep of stale temporaries and the options extraction hands to the sink.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <ctime>
#include <filesystem>

#include "tests/support/TestSupport.h"
#include "tq/api/run_extract.h"
#include "tq/core/files.h"
#include "tq/tq.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

// The tests plant back-dated files in a temporary folder and check which ones the sweep removes,
// then extract one ZIP under differently spelled sub-paths and compare the resulting trees. The
// age is set after the write, because writing a file renews its modification time. The hourly
// limit is tested through a replaceable clock shared by the process, so that test has to give it
// back when it ends.
void Aged(const fs::path& p, int64_t seconds_ago) {
  testsupport::WriteText(p, "t");
  struct utimbuf t;
  t.actime = t.modtime = static_cast<time_t>(time(nullptr) - seconds_ago);
  utime(p.c_str(), &t);
}

struct ClockGuard {
  // Runs even when an assertion leaves the test early, so the clock lambda, which refers to a
  // local variable, is not left installed.
  ~ClockGuard() { tq::set_sweep_clock({}); }
};

TEST(StaleTemps, OnlyOurOldUnregisteredFiles) {
  TempDir d;
  Aged(d / "a.txt.tqpart-0123abcd", 200000);
  Aged(d / "b.txt.tqtmp-89abcdef", 200000);
  Aged(d / "registered.tqtar-00000000", 200000);
  Aged(d / "young.tqpart-11111111", 10);
  Aged(d / "other.tqpart-XYZ12345", 200000);  // not our name pattern
  Aged(d / "plain.txt", 200000);
  fs::create_directory(d / "folder.tqpart-22222222");
  fs::create_symlink("plain.txt", d / "link.tqpart-33333333");
  tq::unfinished_add((d / "registered.tqtar-00000000").string());
  // Only a.txt and b.txt qualify: the registered file is old enough but in use, and the young one
  // is 10 seconds old against a limit of 86400.
  EXPECT_EQ(tq_remove_stale_temps(d.path().c_str(), 86400), 2u);
  EXPECT_FALSE(fs::exists(d / "a.txt.tqpart-0123abcd"));
  EXPECT_FALSE(fs::exists(d / "b.txt.tqtmp-89abcdef"));
  for (const char* kept : {"registered.tqtar-00000000", "young.tqpart-11111111",
                           "other.tqpart-XYZ12345", "plain.txt", "folder.tqpart-22222222"})
    EXPECT_TRUE(fs::exists(d / kept)) << kept;
  // Asks about the link itself; exists() would follow it to plain.txt.
  EXPECT_TRUE(fs::is_symlink(d / "link.tqpart-33333333"));
  // Age 0: everything of ours older than now, still not what this process registered.
  EXPECT_EQ(tq_remove_stale_temps(d.path().c_str(), 0), 1u);
  EXPECT_TRUE(fs::exists(d / "registered.tqtar-00000000"));
  tq::unfinished_done((d / "registered.tqtar-00000000").string());
  EXPECT_EQ(tq_remove_stale_temps(nullptr, 0), 0u);
  EXPECT_EQ(tq_remove_stale_temps("/nonexistent/folder", 0), 0u);
}

TEST(StaleTemps, SweptAtMostOnceAnHour) {
  ClockGuard guard;
  int64_t now = 5000000;
  tq::set_sweep_clock([&] { return now; });
  TempDir d;
  const fs::path stale = d / "x.tqpart-0123abcd";
  Aged(stale, 200000);
  tq::sweep_stale_temps(d.path().string());
  EXPECT_FALSE(fs::exists(stale));
  struct Step {
    int64_t later;
    bool swept;
  };
  for (const Step s : {Step{100, false}, Step{3599, false}, Step{3600, true}}) {
    SCOPED_TRACE(s.later);
    // The file has to be planted anew, since an earlier sweep removed it.
    Aged(stale, 200000);
    const int64_t base = now;
    now = base + s.later;
    tq::sweep_stale_temps(d.path().string());
    EXPECT_EQ(!fs::exists(stale), s.swept);
    // A refused step puts the clock back, so each offset counts from the last real sweep: 5000100
    // and 5003599 are refused, 5003600 sweeps.
    now = s.swept ? now : base;
  }
}

TEST(ExtractOptions, SubPathSlashesAreTrimmed) {
  TempDir d;
  const std::string q = testsupport::Quote(d.path().string());
  ASSERT_EQ(testsupport::Run("cd " + q + " && mkdir -p top/in && echo x > top/in/f && "
                             "echo y > top/g && zip -q -r s.zip top")
                .exitCode,
            0);
  tq_archive* a = nullptr;
  ASSERT_EQ(tq_archive_open((d / "s.zip").c_str(), nullptr, nullptr, &a), TQ_OK);
  std::vector<std::string> trees;
  for (const char* sub : {"top", "///top//", "/top/in/"}) {
    TempDir out;
    tq_extract_options o;
    tq_extract_options_default(&o);
    o.destination = out.path().c_str();
    o.sub_path = sub;
    EXPECT_EQ(tq_archive_extract(a, &o, nullptr, 0, nullptr, nullptr, nullptr), TQ_OK);
    std::string tree;
    for (const auto& e : fs::recursive_directory_iterator(out.path()))
      tree += fs::relative(e.path(), out.path()).string() + ";";
    trees.push_back(tree);
  }
  EXPECT_EQ(trees[0], trees[1]);
  // Shows that the sub-path narrows the result at all; ignoring it would also make the first two
  // trees equal.
  EXPECT_NE(trees[0], trees[2]);
  tq_archive_close(a);
}

}  // namespace
