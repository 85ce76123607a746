// Report objects: entries, serious problems, failure reasons and the exported queries.
#include "tq/ops/report.h"
#include "tq/tq.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <cstring>
#include <system_error>

namespace {

// Fills report objects through add and their public counters, and reads them back with the
// exported C queries. An entry is added with path, kind, detail, flags and an error number; the
// count of serious problems and the reason of a write failure are derived from these. For an index
// past the end or a null report the per-entry queries return false: the path is then left as it
// was, while flags and reason are set to zero.
TEST(Report, SeriousCountIgnoresSkipsAndNotes) {
  tq_report* r = tq_report_new();
  ASSERT_NE(r, nullptr);
  r->add("a", TQ_PROBLEM_SKIPPED, "exists", false, 0, 0);
  r->add("b", TQ_PROBLEM_NOTE, "stored as b (2)", false, TQ_ENTRY_RENAMED, 0);
  EXPECT_EQ(tq_report_serious_count(r), 0u);
  EXPECT_EQ(tq_report_count(r), 2u);
  for (tq_problem k : {TQ_PROBLEM_CRC, TQ_PROBLEM_PASSWORD, TQ_PROBLEM_WRITE, TQ_PROBLEM_DAMAGED,
                       TQ_PROBLEM_INPUT, TQ_PROBLEM_ARCHIVE, TQ_PROBLEM_TOO_LARGE})
    r->add("c", k, "", false, 0, 0);
  // Nine entries are in the report by now; the skip and the note stay out of this count, which
  // leaves the seven kinds of the loop.
  EXPECT_EQ(tq_report_serious_count(r), 7u);
  tq_report_free(r);
}

TEST(Report, EntriesAndFlags) {
  tq_report r;
  r.add("dir/x", TQ_PROBLEM_PASSWORD, "wrong password", true, TQ_ENTRY_MAYBE_PASSWORD, 0);
  const char* path = nullptr;
  const char* detail = nullptr;
  int32_t kind = -1, flags = -1;
  ASSERT_TRUE(tq_report_get(&r, 0, &path, &kind, &detail));
  EXPECT_STREQ(path, "dir/x");
  // Compared with plain numbers, here and for the flags below, so that renumbering the constants
  // fails the test.
  EXPECT_EQ(kind, 3);
  EXPECT_STREQ(detail, "wrong password");
  EXPECT_TRUE(tq_report_get(&r, 0, nullptr, nullptr, nullptr));
  ASSERT_TRUE(tq_report_get_flags(&r, 0, &flags));
  EXPECT_EQ(flags, 1);
  path = "untouched";
  EXPECT_FALSE(tq_report_get(&r, 1, &path, &kind, &detail));
  EXPECT_STREQ(path, "untouched");
  // Preset to a non-zero value, so the 0 after the failed call proves that the query wrote it.
  flags = 7;
  EXPECT_FALSE(tq_report_get_flags(&r, 1, &flags));
  EXPECT_EQ(flags, 0);
}

TEST(Report, ReasonsOfWriteProblems) {
  struct Case {
    tq_problem kind;
    int error;
    std::string detail;
    int32_t reason;
  };
  // The details are built from the library's own message, since its wording depends on the
  // platform.
  const auto text = [](int e) { return std::generic_category().message(e); };
  // Several errors can share a reason, as ENOSPC and EDQUOT both give 3, and EIO has none and
  // gives 0. The last two rows keep reasons to write problems: damaged data yields 0 even with
  // ENOSPC as its number or in its text.
  const Case cases[] = {
      {TQ_PROBLEM_WRITE, EACCES, "", 1},
      {TQ_PROBLEM_WRITE, EPERM, "", 1},
      {TQ_PROBLEM_WRITE, EROFS, "", 2},
      {TQ_PROBLEM_WRITE, ENOSPC, "", 3},
      {TQ_PROBLEM_WRITE, EDQUOT, "", 3},
      {TQ_PROBLEM_WRITE, EFBIG, "", 4},
      {TQ_PROBLEM_WRITE, ENAMETOOLONG, "", 5},
      {TQ_PROBLEM_WRITE, EIO, "", 0},
      // The errno wins over the text.
      {TQ_PROBLEM_WRITE, EIO, "cannot create: " + text(ENOSPC), 0},
      // Without errno, the system's message in the detail tells.
      {TQ_PROBLEM_WRITE, 0, "cannot create: " + text(ENOSPC), 3},
      {TQ_PROBLEM_WRITE, 0, "not read into memory: " + text(ENAMETOOLONG), 5},
      {TQ_PROBLEM_WRITE, 0, "cannot replace: " + text(EROFS), 2},
      {TQ_PROBLEM_WRITE, 0, "a folder with the same name exists", 0},
      {TQ_PROBLEM_DAMAGED, 0, "cannot create: " + text(ENOSPC), 0},
      {TQ_PROBLEM_DAMAGED, ENOSPC, "", 0},
  };
  for (const Case& c : cases) {
    tq_report r;
    r.add("p", c.kind, c.detail, false, 0, c.error);
    int32_t reason = -1;
    EXPECT_TRUE(tq_report_get_reason(&r, 0, &reason));
    EXPECT_EQ(reason, c.reason) << c.kind << " " << c.error << " " << c.detail;
    reason = -1;
    EXPECT_FALSE(tq_report_get_reason(&r, 1, &reason));
    EXPECT_EQ(reason, 0);
  }
}

TEST(Report, CountersOutputAndLastError) {
  tq_report r;
  r.files += 3;
  r.dirs += 2;
  r.bytes += 1000;
  r.output = "/out/a.zip";
  // The reason of the whole report comes from this number and not from an entry: none is added
  // here, yet EROFS gives read-only.
  r.error_number = EROFS;
  EXPECT_EQ(tq_report_files(&r), 3u);
  EXPECT_EQ(tq_report_dirs(&r), 2u);
  EXPECT_EQ(tq_report_bytes(&r), 1000u);
  EXPECT_STREQ(tq_report_output(&r), "/out/a.zip");
  EXPECT_EQ(tq_report_reason(&r), TQ_REASON_READ_ONLY);
  r.error_number = 0;
  EXPECT_EQ(tq_report_reason(&r), TQ_REASON_NONE);
}

TEST(Report, NullObjectsAreAccepted) {
  const char* path = "x";
  int32_t kind = 9, flags = 9, reason = 9;
  EXPECT_EQ(tq_report_count(nullptr), 0u);
  EXPECT_FALSE(tq_report_get(nullptr, 0, &path, &kind, nullptr));
  EXPECT_STREQ(path, "x");
  EXPECT_FALSE(tq_report_get_flags(nullptr, 0, &flags));
  EXPECT_EQ(flags, 0);
  EXPECT_FALSE(tq_report_get_reason(nullptr, 0, &reason));
  EXPECT_EQ(reason, 0);
  EXPECT_EQ(tq_report_reason(nullptr), 0);
  EXPECT_EQ(tq_report_files(nullptr), 0u);
  EXPECT_EQ(tq_report_dirs(nullptr), 0u);
  EXPECT_EQ(tq_report_bytes(nullptr), 0u);
  EXPECT_EQ(tq_report_serious_count(nullptr), 0u);
  EXPECT_STREQ(tq_report_output(nullptr), "");
  tq_report_free(nullptr);
  tq_report r;
  // A fresh report has no entry 0, so the call fails, and the null result pointer has to be
  // tolerated on that path too.
  EXPECT_TRUE(tq_report_get_flags(&r, 0, nullptr) == false);
}

}  // namespace
