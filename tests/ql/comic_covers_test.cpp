// Both executables draw the covers of real comic-book archives made here by the tools:
// the first page in natural name order, past folders and macOS metadata.
#include <gtest/gtest.h>

#include "tests/ql/QlTestUtil.h"

namespace {

using testsupport::Quote;

std::string Bin(const std::string& name) { return (testsupport::BinaryDir() / "bin" / name).string(); }

class ComicCovers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir();
    // p9 comes before p10 in natural order, after it in byte order; the metadata page
    // comes first of all in byte order.
    qltest::MustRunIn(*dir_, "mkdir -p book/extra __MACOSX/book && "
                             "/usr/bin/convert -size 300x200 xc:blue book/p9.png && "
                             "/usr/bin/convert -size 200x300 xc:red book/p10.png && "
                             "/usr/bin/convert -size 100x100 xc:lime __MACOSX/book/._p9.png && "
                             "printf 'not a page' > book/notes.txt && "
                             "zip -qr book.cbz __MACOSX book && cp book.cbz book.cbr && "
                             "7z a -bd book.cb7 __MACOSX book >/dev/null && tar cf book.cbt __MACOSX book && "
                             "zip -qr -P secret locked.cbz book && "
                             // RAR 5 from rar itself: the pages decode through the RAR codec module.
                             "rar a -idq -r -m5 real.cbr __MACOSX book && "
                             "rar a -idq -r -m5 -psecret locked.cbr book && "
                             "rar a -idq -r -m5 -hpsecret hidden.cbr book");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  struct Drawn {
    int status = -1;
    std::string output, size, centre;
  };
  static Drawn Draw(const std::string& exe, const std::string& input, const std::string& out) {
    Drawn d;
    const std::string options = exe == "PelloraThumbnail" ? " -s 256 " : " ";
    const auto r = testsupport::Run(Quote(Bin(exe)) + options + Quote((*dir_ / input).string()) + " " +
                                    Quote((*dir_ / out).string()));
    d.status = r.exitCode;
    d.output = r.output;
    if (d.status == 0) {
      d.size = testsupport::Run("/usr/bin/identify -format '%wx%h' " + Quote((*dir_ / out).string())).output;
      d.centre = testsupport::Run("/usr/bin/convert " + Quote((*dir_ / out).string()) +
                                  " -gravity center -crop 1x1+0+0 -format '%[pixel:p{0,0}]' info:")
                     .output;
    }
    return d;
  }
  static testsupport::TempDir* dir_;
};
testsupport::TempDir* ComicCovers::dir_ = nullptr;

TEST_F(ComicCovers, FirstPageInNaturalOrder) {
  for (const char* exe : {"PelloraPreview", "PelloraThumbnail"}) {
    const std::string ext = std::string(exe) == "PelloraPreview" ? ".tiff" : ".png";
    const Drawn alone = Draw(exe, "book/p9.png", std::string("alone") + exe + ext);
    ASSERT_EQ(alone.status, 0) << alone.output;
    for (const char* book : {"book.cbz", "book.cb7", "book.cbt", "book.cbr", "real.cbr"}) {
      SCOPED_TRACE(std::string(exe) + " " + book);
      const Drawn cover = Draw(exe, book, std::string(book) + exe + ext);
      ASSERT_EQ(cover.status, 0) << cover.output;
      EXPECT_EQ(cover.size, alone.size);
      EXPECT_EQ(cover.centre, alone.centre);
      EXPECT_NE(cover.centre.find("(0,0,255"), std::string::npos) << cover.centre;
    }
  }
}

// No prompt is ever shown for a cover: the encrypted page is a password error at once.
TEST_F(ComicCovers, EncryptedBookNeedsAPassword) {
  for (const char* exe : {"PelloraPreview", "PelloraThumbnail"}) {
    const Drawn d = Draw(exe, "locked.cbz", std::string("locked.") + exe);
    EXPECT_EQ(d.status, 6) << exe;
    EXPECT_EQ(d.output, "com.pellora.quicklook error 6: cover entry is encrypted\n") << exe;
  }
}

TEST_F(ComicCovers, RarPagesAreCompressed) {
  const auto r = testsupport::Run("unrar lt " + Quote((*dir_ / "real.cbr").string()) + " book/p9.png");
  EXPECT_NE(r.output.find("Compression: RAR 5.0(v50) -m5"), std::string::npos) << r.output;
}

// Encrypted pages, and names encrypted too: a password error at once, as for ZIP.
TEST_F(ComicCovers, EncryptedRarBooksNeedAPassword) {
  for (const char* exe : {"PelloraPreview", "PelloraThumbnail"}) {
    const Drawn pages = Draw(exe, "locked.cbr", std::string("locked-rar.") + exe);
    EXPECT_EQ(pages.status, 6) << exe;
    EXPECT_EQ(pages.output, "com.pellora.quicklook error 6: cover entry is encrypted\n") << exe;
    const Drawn names = Draw(exe, "hidden.cbr", std::string("hidden-rar.") + exe);
    EXPECT_EQ(names.status, 6) << exe;
    EXPECT_EQ(names.output, "com.pellora.quicklook error 6: archive needs a password\n") << exe;
  }
}

TEST_F(ComicCovers, NotAnArchive) {
  testsupport::WriteText(*dir_ / "fake.cbz", "just text");
  const Drawn d = Draw("PelloraThumbnail", "fake.cbz", "fake.png");
  EXPECT_EQ(d.status, 4);
  EXPECT_EQ(d.output, "com.pellora.quicklook error 4: archive open failed (4)\n");
}

}  // namespace
