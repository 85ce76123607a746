// The size of a .zst file's one item: what its frames store, as `zstd -l` shows it, and 0
// when a frame does not store it. The files are larger than what opening decodes to look for
// a tar inside, which would tell the size of a small one anyway.
#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"
#include "tests/tq/sevenzip/archive_testutil.h"
#include "tq/tq.h"

namespace {

using testsz::Sh;

class ZstdSize : public testsz::ArchiveSuite {
 protected:
  static void SetUpTestSuite() {
    testsz::ArchiveSuite::SetUpTestSuite();
    Sh("cd " + D() + " && yes hello | head -c 40000000 > a.txt && yes bye | head -c 1000 > b.txt && "
       "zstd -q a.txt -o a.txt.zst && zstd -q b.txt -o b.zst && cat a.txt.zst b.zst > ab.txt.zst "
       "&& cat a.txt | zstd -q -c > piped.txt.zst");
  }
  static uint64_t Size(const char* name) {
    tq_archive* a = nullptr;
    EXPECT_EQ(tq_archive_open(P(name).c_str(), nullptr, nullptr, &a), TQ_OK);
    if (!a) return UINT64_MAX;
    EXPECT_EQ(tq_archive_count(a), 1u);
    tq_item_info info;
    EXPECT_TRUE(tq_archive_item(a, 0, &info));
    tq_archive_close(a);
    return info.size;
  }
};

TEST_F(ZstdSize, ListsTheStoredContentSize) {
  EXPECT_NE(testsz::Out("zstd -l " + testsupport::Quote(P("a.txt.zst").string())).find("38.1 MiB"),
            std::string::npos);
  EXPECT_EQ(Size("a.txt.zst"), 40000000u);
  EXPECT_EQ(Size("ab.txt.zst"), 40001000u);  // two frames, both with sizes
  EXPECT_EQ(Size("piped.txt.zst"), 0u);    // written from a pipe: no size stored
}

}  // namespace
