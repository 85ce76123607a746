// Reading one ZIP entry into memory whatever its method: entries the own inflater lacks
// (LZMA, BZip2, Deflate64, as 7z and zip write them) are decoded by the 7-Zip plug-in, as
// extraction decodes them, and checked against the source bytes.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "tests/support/TestSupport.h"
#include "tq/tq.h"

namespace {

using testsupport::Quote;
using testsupport::TempDir;

class ZipReadMethods : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new TempDir;
    const std::string d = Quote(dir->path().string());
    const std::string make =
        "cd " + d + " && mkdir src && (yes 'page one of the book' | head -c 300000; "
        "head -c 50000 /dev/urandom) > src/p1.jpg && cd src && "
        "7z a -bd -tzip -mm=LZMA ../lzma.cbz p1.jpg >/dev/null && "
        "7z a -bd -tzip -mm=BZip2 ../bzip2.cbz p1.jpg >/dev/null && "
        "7z a -bd -tzip -mm=Deflate64 ../deflate64.cbz p1.jpg >/dev/null && "
        "zip -q -Z bzip2 ../zipbz2.cbz p1.jpg";
    ASSERT_EQ(testsupport::Run(make).exitCode, 0);
    std::ifstream in(dir->path() / "src" / "p1.jpg", std::ios::binary);
    source = std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  static TempDir* dir;
  static std::string source;
};
TempDir* ZipReadMethods::dir = nullptr;
std::string ZipReadMethods::source;

TEST_F(ZipReadMethods, EveryMethodReadsLikeTheSource) {
  for (const char* name : {"lzma.cbz", "bzip2.cbz", "deflate64.cbz", "zipbz2.cbz"}) {
    SCOPED_TRACE(name);
    tq_archive* a = nullptr;
    ASSERT_EQ(tq_archive_open((dir->path() / name).c_str(), nullptr, nullptr, &a), TQ_OK);
    ASSERT_EQ(tq_archive_format(a), TQ_FORMAT_ZIP);
    uint8_t* data = nullptr;
    uint64_t size = 0;
    bool truncated = true;
    EXPECT_EQ(tq_archive_read_item(a, 0, 1 << 20, nullptr, nullptr, &data, &size, &truncated),
              TQ_OK);
    EXPECT_FALSE(truncated);
    ASSERT_EQ(size, source.size());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), size), source);
    tq_free(data);
    // Under the limit the item is refused as too long, never cut silently.
    data = nullptr;
    EXPECT_NE(tq_archive_read_item(a, 0, 1000, nullptr, nullptr, &data, &size, &truncated), TQ_OK);
    EXPECT_TRUE(truncated);
    tq_free(data);
    tq_archive_close(a);
  }
}

}  // namespace
