// Verification: the 7-Zip library's test, and the second test of ZIP archives that only
// passwords stopped, with what reaches the caller's report and callbacks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/TestSupport.h"
#include "tq/ops/progress.h"
#include "tq/ops/report.h"
#include "tq/sevenzip/sz_lib.h"
#include "tq/tq.h"

namespace {

using testsupport::Quote;
using testsupport::TempDir;
namespace fs = std::filesystem;

// AES, so a wrong password never passes the header check by chance (ZipCrypto's one check
// byte lets 1 in 256 through, and 7-Zip then calls the entry a data error).
constexpr const char* kLockedZip = "7z a -bd -tzip -mem=AES256 -pright";

class Verify : public ::testing::Test {
 protected:
  void SetUp() override {
    // p7zip-full comes with the build's dependencies: its absence is a failure, not a skip.
    ASSERT_TRUE(tq::sevenzip_available()) << "7-Zip library not installed";
    fs::create_directories(dir / "in");
    std::string text;
    for (int i = 0; i < 5000; ++i) text += "row " + std::to_string(i) + "\n";
    testsupport::WriteText(dir / "in" / "a.txt", text);
    testsupport::WriteText(dir / "in" / "b.txt", text + "b");
  }
  // Runs a packer in the input folder; the archive lands in the temporary folder.
  std::string Make(const std::string& name, const std::string& command) {
    const std::string out = (dir / name).string();
    auto r = testsupport::Run("cd " + Quote((dir / "in").string()) + " && " + command + " " +
                              Quote(out) + " a.txt b.txt >/dev/null");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    return out;
  }
  TempDir dir;
};

struct Asker {
  const char* answer = nullptr;  // null declines
  int calls = 0;
  static bool Ask(void* user, const char*, const char*, int32_t, char* buffer, uint64_t capacity,
                  bool*) {
    Asker& self = *static_cast<Asker*>(user);
    ++self.calls;
    if (!self.answer) return false;
    snprintf(buffer, capacity, "%s", self.answer);
    return true;
  }
  tq_callbacks callbacks() { return tq_callbacks{this, &Ask, nullptr}; }
};

std::vector<tq_report::Entry> Entries(const tq_report* r) {
  std::lock_guard<std::mutex> guard(r->lock);
  return r->entries;
}

TEST_F(Verify, ArgumentsAndACleanArchive) {
  EXPECT_EQ(tq_verify(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
            TQ_INVALID_ARGUMENT);
  EXPECT_EQ(tq_verify_with_7zip("", nullptr, nullptr, nullptr, nullptr), TQ_INVALID_ARGUMENT);
  EXPECT_EQ(tq_verify((dir / "missing.zip").c_str(), nullptr, nullptr, nullptr, nullptr, nullptr,
                      nullptr),
            TQ_CANNOT_OPEN);

  const std::string zip = Make("plain.zip", "zip -q");
  tq_report* report = tq_report_new();
  tq_progress* progress = tq_progress_new();
  int own = -1;
  EXPECT_EQ(tq_verify(zip.c_str(), nullptr, nullptr, nullptr, progress, report, &own), TQ_OK);
  EXPECT_EQ(own, 0);
  EXPECT_EQ(tq_report_serious_count(report), 0u);
  EXPECT_EQ(tq_report_files(report), 2u);
  tq_progress_info info;
  tq_progress_get(progress, &info);
  EXPECT_EQ(info.state, TQ_STATE_DONE);
  // Nothing is written beside the archive.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 2);
  tq_report_free(report);
  tq_progress_free(progress);
}

TEST_F(Verify, ADamagedEntryIsReportedByTheFirstPassAlone) {
  const std::string zip = Make("bad.zip", "zip -q -0");
  // The first stored bytes of a.txt ("row 0") become "rXw 0": the CRC no longer matches.
  auto bytes = testsupport::ReadBytes(zip);
  const std::string needle = "row 0\n";
  auto at = std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end());
  ASSERT_NE(at, bytes.end());
  at[1] = 'X';
  testsupport::WriteBytes(zip, bytes);
  tq_report* report = tq_report_new();
  int own = -1;
  EXPECT_EQ(tq_verify(zip.c_str(), nullptr, nullptr, nullptr, nullptr, report, &own),
            TQ_FINISHED_WITH_ERRORS);
  EXPECT_EQ(own, 0);
  ASSERT_GE(tq_report_serious_count(report), 1u);
  bool crc = false;
  for (const auto& e : Entries(report)) crc |= e.path == "a.txt" && e.kind == TQ_PROBLEM_CRC;
  EXPECT_TRUE(crc);
  tq_report_free(report);
}

TEST_F(Verify, AZipThatOnlyPasswordsStoppedIsTestedAgainByOurReader) {
  const std::string zip = Make("locked.zip", kLockedZip);
  struct Case {
    const char* password;
    std::vector<const char*> list;
    tq_result result;
    int own;
  };
  // With the right password anywhere the first pass passes; without it only passwords stop the
  // first pass, so the own reader gives the answer, which does not turn password-only problems
  // into 4 itself.
  const Case cases[] = {
      {"right", {}, TQ_OK, 0},
      {nullptr, {"wrong", "right"}, TQ_OK, 0},
      {"wrong", {}, TQ_FINISHED_WITH_ERRORS, 1},
      {nullptr, {}, TQ_FINISHED_WITH_ERRORS, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password ? c.password : "(no password)");
    std::vector<const char*> list = c.list;
    list.push_back(nullptr);
    tq_report* report = tq_report_new();
    int own = -1;
    const tq_result r = tq_verify(zip.c_str(), c.password, list.data(), nullptr, nullptr, report, &own);
    EXPECT_EQ(own, c.own);
    if (c.result == TQ_OK) {
      EXPECT_EQ(r, TQ_OK);
      EXPECT_EQ(tq_report_serious_count(report), 0u);
    } else {
      EXPECT_EQ(r, c.result);
      auto entries = Entries(report);
      ASSERT_FALSE(entries.empty());
      // Only the second pass's problems: one per item, each a password problem.
      EXPECT_EQ(entries.size(), 2u);
      for (const auto& e : entries)
        EXPECT_TRUE(e.kind == TQ_PROBLEM_PASSWORD || (e.flags & TQ_ENTRY_MAYBE_PASSWORD)) << e.detail;
    }
    tq_report_free(report);
  }
}

TEST_F(Verify, TheSecondPassAsksOnlyThoseWhoDidNotDecline) {
  const std::string zip = Make("asked.zip", kLockedZip);
  for (const char* answer : {static_cast<const char*>(nullptr), "wrong"}) {
    SCOPED_TRACE(answer ? answer : "declines");
    Asker first{answer};
    tq_callbacks cb = first.callbacks();
    const tq_result alone = tq_verify_with_7zip(zip.c_str(), nullptr, &cb, nullptr, nullptr);
    // The 7-Zip pass reports each item's password problem and turns nothing into 4.
    EXPECT_EQ(alone, TQ_FINISHED_WITH_ERRORS);
    ASSERT_GT(first.calls, 0);

    Asker both{answer};
    cb = both.callbacks();
    int own = -1;
    tq_verify(zip.c_str(), nullptr, nullptr, &cb, nullptr, nullptr, &own);
    EXPECT_EQ(own, 1);
    if (!answer)
      EXPECT_EQ(both.calls, first.calls);  // never asked again
    else
      EXPECT_GT(both.calls, first.calls);
  }
  // The right answer through the callback ends the first pass clean.
  Asker right{"right"};
  tq_callbacks cb = right.callbacks();
  int own = -1;
  EXPECT_EQ(tq_verify(zip.c_str(), nullptr, nullptr, &cb, nullptr, nullptr, &own), TQ_OK);
  EXPECT_EQ(own, 0);
}

TEST_F(Verify, ASevenZipArchiveWithAWrongPasswordKeepsTheFirstAnswer) {
  const std::string sz = Make("locked.7z", "7z a -bd -pright");
  tq_report* report = tq_report_new();
  int own = -1;
  const tq_result r = tq_verify(sz.c_str(), "wrong", nullptr, nullptr, nullptr, report, &own);
  EXPECT_EQ(r, TQ_FINISHED_WITH_ERRORS);
  EXPECT_EQ(own, 0);
  auto entries = Entries(report);
  ASSERT_FALSE(entries.empty());
  for (const auto& e : entries) {
    EXPECT_FALSE(e.flag);  // copied as plain entries
    EXPECT_EQ(e.flags, 0u);
  }
  tq_report_free(report);
  EXPECT_EQ(tq_verify(sz.c_str(), "right", nullptr, nullptr, nullptr, nullptr, &own), TQ_OK);
  EXPECT_EQ(own, 0);
}

TEST_F(Verify, ACancelledFirstPassIsNotFollowedByASecond) {
  const std::string zip = Make("cancel.zip", kLockedZip);
  tq_progress* progress = tq_progress_new();
  tq_progress_cancel(progress);
  int own = -1;
  EXPECT_EQ(tq_verify(zip.c_str(), nullptr, nullptr, nullptr, progress, nullptr, &own),
            TQ_CANCELLED);
  EXPECT_EQ(own, 0);
  tq_progress_free(progress);
}

}  // namespace
