// The comic-book cover road over a .cbz whose pages are LZMA, BZip2 or Deflate64 (as 7z
// writes them): the facade reads the page into memory as extraction would decode it.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "arc/Archive.h"
#include "tests/arc/arc_testutil.h"
#include "tests/support/TestSupport.h"

namespace {

using arctest::W;
using pellarc::ArcResult;
using pellarc::Archive;
using pellarc::Buffer;

TEST(CoverMethods, PagesOfEveryZipMethodRead) {
  testsupport::TempDir d;
  const std::string q = testsupport::Quote(d.path().string());
  ASSERT_EQ(testsupport::Run("cd " + q + " && mkdir src && (yes 'page' | head -c 200000; head -c "
                             "20000 /dev/urandom) > src/001.jpg && cd src && for m in LZMA BZip2 "
                             "Deflate64; do 7z a -bd -tzip -mm=$m ../$m.cbz 001.jpg >/dev/null || "
                             "exit 1; done")
                .exitCode,
            0);
  std::ifstream in(d / "src" / "001.jpg", std::ios::binary);
  const std::string page(std::istreambuf_iterator<char>(in), {});
  for (const char* method : {"LZMA", "BZip2", "Deflate64"}) {
    SCOPED_TRACE(method);
    Archive a;
    ASSERT_EQ(a.Open(W(d / (std::string(method) + ".cbz")), nullptr, nullptr, false), ArcResult::Ok);
    ASSERT_EQ(a.EntryCount(), 1u);
    Buffer out;
    ASSERT_EQ(a.Extract(a.Entry(0).index, out, nullptr), ArcResult::Ok);
    EXPECT_EQ(arctest::Bytes(out), page);
  }
}

}  // namespace
