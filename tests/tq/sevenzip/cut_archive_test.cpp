// A 7z cut short, or missing its last volume, is a damaged 7z as 7z itself says ("Unexpected
// end of archive"), not "not an archive": it opens with nothing listed and the damage noted,
// and extraction and test answer 5 with that note.
#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"
#include "tests/tq/sevenzip/archive_testutil.h"
#include "tq/tq.h"

namespace {

using testsupport::Quote;
using testsz::Out;
using testsz::Sh;

class CutArchive : public testsz::ArchiveSuite {
 protected:
  static void SetUpTestSuite() {
    testsz::ArchiveSuite::SetUpTestSuite();
    Sh("cd " + D() + " && head -c 200000 /dev/urandom > a.bin && yes b | head -c 100000 > b.txt "
       "&& 7z a -bd whole.7z a.bin b.txt >/dev/null && head -c 150000 whole.7z > cut.7z && "
       "7z a -bd -v100k vol.7z a.bin b.txt >/dev/null && rm vol.7z.002");
  }
};

TEST_F(CutArchive, OpensDamagedAndExtractionSaysSo) {
  for (const char* name : {"cut.7z", "vol.7z.001"}) {
    SCOPED_TRACE(name);
    const std::string path = P(name).string();
    // The peer's verdict on the same file.
    const auto peer = testsupport::Run("7z l " + Quote(path) + " 2>&1");
    EXPECT_NE(peer.output.find("Unexpected end of archive"), std::string::npos) << peer.output;

    tq_archive* a = nullptr;
    ASSERT_EQ(tq_archive_open(path.c_str(), nullptr, nullptr, &a), TQ_OK);
    EXPECT_EQ(tq_archive_format(a), TQ_FORMAT_7Z);
    EXPECT_EQ(tq_archive_count(a), 0u);
    EXPECT_TRUE(tq_archive_flags(a) & TQ_ARCHIVE_DAMAGED);
    EXPECT_FALSE(tq_archive_flags(a) & TQ_ARCHIVE_MODIFIABLE);
    tq_report* report = tq_report_new();
    EXPECT_EQ(tq_archive_test(a, nullptr, nullptr, 0, nullptr, nullptr, report),
              TQ_FINISHED_WITH_ERRORS);
    ASSERT_EQ(tq_report_count(report), 1u);
    const char* detail = nullptr;
    int32_t kind = 0;
    ASSERT_TRUE(tq_report_get(report, 0, nullptr, &kind, &detail));
    EXPECT_EQ(kind, TQ_PROBLEM_ARCHIVE);
    EXPECT_STREQ(detail, "unexpected end of archive");
    tq_report_free(report);
    tq_archive_close(a);
  }
}

TEST_F(CutArchive, ForeignBytesAreStillNotAnArchive) {
  Sh("cd " + D() + " && head -c 5000 /dev/urandom > noise.7z");
  tq_archive* a = nullptr;
  EXPECT_EQ(tq_archive_open(P("noise.7z").c_str(), nullptr, nullptr, &a), TQ_NOT_ARCHIVE);
  EXPECT_EQ(a, nullptr);
}

}  // namespace
