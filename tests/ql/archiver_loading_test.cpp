// The archiver library is opened by the executables on their first archive, not linked:
// what an image thumbnail maps, and what a missing or unusable libtq does to a cover.
#include <gtest/gtest.h>

#include <sstream>

#include "tests/ql/QlTestUtil.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Quote;

const char* const kLogLine = "[PellArc] archiver libtq.so not loaded: ";

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++n;
  return n;
}

TEST(ArchiverLoading, ExecutablesDoNotNeedTheArchiverOrItsLibraries) {
  for (const char* exe : {"PelloraThumbnail", "PelloraPreview"}) {
    SCOPED_TRACE(exe);
    // ISA-L is linked for the PNG decoder's inflate, not for the archiver.
    for (const std::string& lib : qltest::NeededLibraries(testsupport::BinaryDir() / "bin" / exe)) {
      for (const char* heavy : {"libtq", "libcrypto", "libbz2", "libutf8proc", "libacl", "libicu", "libsqlite3"})
        EXPECT_NE(lib.rfind(heavy, 0), 0u) << lib;
    }
  }
}

// The archiver's own libraries stop at what every archive needs: the cipher library is
// opened on the first encrypted item.
TEST(ArchiverLoading, ArchiverDoesNotNeedTheCipherLibrary) {
  const auto needed = qltest::NeededLibraries(testsupport::BinaryDir() / "lib" / "pellora" / "libtq.so");
  ASSERT_FALSE(needed.empty());
  for (const std::string& lib : needed) EXPECT_NE(lib.rfind("libcrypto", 0), 0u) << lib;
}

class ArchiverCopiedTree : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir();
    qltest::MustRunIn(*dir_, "mkdir book && /usr/bin/convert -size 120x80 xc:blue book/p1.png && "
                             "zip -qr book.cbz book && /usr/bin/convert -size 64x48 gradient:red-blue -quality 80 pic.jpg");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static testsupport::TempDir* dir_;
};
testsupport::TempDir* ArchiverCopiedTree::dir_ = nullptr;

// A copy of the build tree's thumbnail executable and archiver, the archiver changed one
// way at a time.
TEST_F(ArchiverCopiedTree, MissingOrUnusableArchiverFailsArchivesWithOneLineAndLeavesImagesAlone) {
  testsupport::TempDir tree;
  fs::create_directories(tree / "bin");
  fs::create_directories(tree / "lib" / "pellora");
  fs::copy_file(testsupport::BinaryDir() / "bin" / "PelloraThumbnail", tree / "bin" / "PelloraThumbnail");
  const fs::path lib = tree / "lib" / "pellora" / "libtq.so";
  const std::string libQ = Quote(lib.string());
  const std::string builtQ = Quote((testsupport::BinaryDir() / "lib" / "pellora" / "libtq.so").string());
  const std::string exe = Quote((tree / "bin" / "PelloraThumbnail").string());

  struct Case {
    const char* name;
    std::string setup;
    const char* message;  // in the log line; null when the archiver loads
  };
  const Case cases[] = {
      {"intact", "cp " + builtQ + " " + libQ, nullptr},
      {"renamed away", "cp " + builtQ + " " + libQ + " && mv " + libQ + " " + libQ + ".away", "not found in"},
      {"not a shared object", "head -c 4096 /dev/urandom > " + libQ, "not a shared object"},
      {"another library", "cp -L /lib/x86_64-linux-gnu/libz.so.1 " + libQ, "no function \"tq_archive_open\""},
      {"group-writable", "cp " + builtQ + " " + libQ + " && chmod 664 " + libQ, "writable by group or others"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(testsupport::Run("rm -rf " + libQ + " " + libQ + ".away && " + c.setup).exitCode, 0);
    const fs::path out = tree / "out.png";
    fs::remove(out);
    // The facade may open more than once (its own readers' fallbacks); the library is tried once.
    const auto r = testsupport::Run("LD_DEBUG=files timeout 60 " + exe + " -s 64 " + Quote((*dir_ / "book.cbz").string()) + " " +
                                    Quote(out.string()));
    if (!c.message) {
      EXPECT_EQ(r.exitCode, 0) << r.output;
      EXPECT_EQ(r.output.find("libcrypto"), std::string::npos) << "a plain cbz needs no cipher library";
      EXPECT_EQ(Count(r.output, kLogLine), 0u) << r.output;
      EXPECT_TRUE(fs::exists(out));
    } else {
      EXPECT_NE(r.exitCode, 0) << r.output;
      EXPECT_EQ(Count(r.output, kLogLine), 1u) << r.output;
      EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
      EXPECT_FALSE(fs::exists(out));
    }
    // An image never reaches for the archiver, whatever state it is in.
    fs::remove(out);
    const auto image = testsupport::Run("LD_DEBUG=files timeout 60 " + exe + " -s 32 " +
                                        Quote((*dir_ / "pic.jpg").string()) + " " + Quote(out.string()));
    EXPECT_EQ(image.exitCode, 0) << image.output;
    EXPECT_EQ(Count(image.output, kLogLine), 0u) << image.output;
    EXPECT_EQ(image.output.find("libcrypto"), std::string::npos);
    EXPECT_EQ(image.output.find("/proc/self/fd/"), std::string::npos);
  }
}

}  // namespace
