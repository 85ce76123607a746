// A ZIP handle against its file on disk: once another program overwrote the archive, the
// handle answers "the archive was changed by another program" to extraction, reading and
// testing, as 7z and tar handles do, instead of reading the new bytes at the old offsets.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/TestSupport.h"
#include "tq/tq.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Quote;
using testsupport::TempDir;

class ZipHandle : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testsupport::HaveTool("zip"));
    d = Quote(dir.path().string());
    ASSERT_EQ(testsupport::Run("cd " + d + " && mkdir src && yes one | head -c 5000 > src/a.txt && "
                               "yes two | head -c 7000 > src/b.txt && cd src && zip -q ../z.zip "
                               "a.txt b.txt")
                  .exitCode,
              0);
    ASSERT_EQ(tq_archive_open((dir / "z.zip").c_str(), nullptr, nullptr, &a), TQ_OK);
  }
  void TearDown() override { tq_archive_close(a); }
  // Rewrites the archive in place with other contents, one second later.
  void Overwrite() {
    ASSERT_EQ(testsupport::Run("cd " + d + "/src && yes three | head -c 9000 > a.txt && rm -f ../y.zip "
                               "&& zip -q ../y.zip b.txt a.txt && cat ../y.zip > ../z.zip && "
                               "touch -d '+1 second' ../z.zip")
                  .exitCode,
              0);
  }
  TempDir dir;
  std::string d;
  tq_archive* a = nullptr;
};

TEST_F(ZipHandle, OverwrittenArchiveAnswersChanged) {
  Overwrite();
  ASSERT_TRUE(tq_archive_changed(a));

  tq_extract_options o;
  tq_extract_options_default(&o);
  const std::string out = (dir / "out").string();
  o.destination = out.c_str();
  fs::create_directory(out);
  tq_report* report = tq_report_new();
  EXPECT_EQ(tq_archive_extract(a, &o, nullptr, 0, nullptr, nullptr, report), TQ_ARCHIVE_CHANGED);
  EXPECT_TRUE(fs::is_empty(out));
  EXPECT_EQ(tq_report_files(report), 0u);
  tq_report_free(report);

  report = tq_report_new();
  EXPECT_EQ(tq_archive_test(a, nullptr, nullptr, 0, nullptr, nullptr, report),
            TQ_ARCHIVE_CHANGED);
  tq_report_free(report);

  uint8_t* data = nullptr;
  uint64_t size = 0;
  bool truncated = false;
  EXPECT_EQ(tq_archive_read_item(a, 0, 1 << 20, nullptr, nullptr, &data, &size, &truncated),
            TQ_ARCHIVE_CHANGED);
  tq_free(data);
}

TEST_F(ZipHandle, UntouchedArchiveStillExtracts) {
  uint8_t* data = nullptr;
  uint64_t size = 0;
  bool truncated = false;
  EXPECT_EQ(tq_archive_read_item(a, 1, 1 << 20, nullptr, nullptr, &data, &size, &truncated),
            TQ_OK);
  EXPECT_EQ(size, 7000u);
  tq_free(data);
  tq_report* report = tq_report_new();
  EXPECT_EQ(tq_archive_test(a, nullptr, nullptr, 0, nullptr, nullptr, report), TQ_OK);
  tq_report_free(report);
}

}  // namespace
