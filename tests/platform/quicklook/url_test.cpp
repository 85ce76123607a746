/*
 * Checks how command-line text becomes a URL, what path, extension and content type that URL
 * reports, and how principal classes and preview replies answer when asked again. The argument and
 * round-trip tests work on text alone, while the content type test puts real items in a temporary
 * directory, because there the item on disk decides the answer. The registry test depends on
 * order: a name is registered before it is instantiated.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/quicklook/QuickLook.h"
#include "platform/quicklook/Url.h"
#include "tests/support/TestSupport.h"

namespace {

struct ArgCase {
  std::string text;
  bool file;
  std::optional<std::string> path;
  std::string ext;
};

TEST(Url, FromCommandLineArguments) {
  char cwd[4096];
  // Relative arguments are expected to resolve against the working directory, so the table builds
  // those paths from it.
  ASSERT_TRUE(getcwd(cwd, sizeof cwd));
  const ArgCase cases[] = {
      {"/tmp/a.JPG", true, "/tmp/a.JPG", "JPG"},
      {"file:///tmp/with%20space.webp", true, "/tmp/with space.webp", "webp"},
      {"file://localhost/tmp/x.png", true, "/tmp/x.png", "png"},
      {"file:///tmp/%E2%82%AC.png", true, "/tmp/\xE2\x82\xAC.png", "png"},
      {"file:///tmp/bad%zz.png", true, "/tmp/bad%zz.png", "png"},  // not an escape: kept
      {"file:///tmp/x.png?size=2#top", true, "/tmp/x.png", "png"},    // query and fragment are no path
      {"file:///tmp/x.webp#frag.png", true, "/tmp/x.webp", "webp"},
      {"file:///tmp/what%3F%23.png", true, "/tmp/what?#.png", "png"},  // escaped, they are
      {"file:///tmp/x.png%00.webp", true, std::nullopt, "webp"},        // a NUL would cut the path
      {"file://otherhost/tmp/x.png", true, std::nullopt, "png"},
      {"file://", true, std::nullopt, ""},
      {"https://example.com/a.gif", false, std::nullopt, "gif"},
      {"svn+ssh://host/a.png", false, std::nullopt, "png"},
      {"file:x.png", false, std::nullopt, "png"},  // a file URL without "//" names no path
      // A colon without "://" after a scheme belongs to a file name.
      {"x:y.jpg", true, std::string(cwd) + "/x:y.jpg", "jpg"},
      {"a::b.jpg", true, std::string(cwd) + "/a::b.jpg", "jpg"},
      {"mailto:me.png", true, std::string(cwd) + "/mailto:me.png", "png"},
      {"1x://a.png", true, std::string(cwd) + "/1x://a.png", "png"},  // a scheme starts with a letter
      {"rel/b.tar.gz", true, std::string(cwd) + "/rel/b.tar.gz", "gz"},
      {"/tmp/.hidden", true, "/tmp/.hidden", ""},
      {"/tmp/folder.d/", true, "/tmp/folder.d/", "d"},
      {"/tmp/dot.", true, "/tmp/dot.", ""},
  };
  for (const auto& c : cases) {
    const plat::URL u = plat::URL::WithArgument(c.text);
    EXPECT_EQ(u.isFileURL(), c.file) << c.text;
    EXPECT_EQ(u.fileSystemRepresentation(), c.path) << c.text;
    EXPECT_EQ(u.pathExtension(), c.ext) << c.text;
  }
}

TEST(Url, FilePathsRoundTripThroughTheirString) {
  const plat::URL u = plat::URL::FileURLWithPath("/tmp/a b/\xC3\xA9t\xC3\xA9 #1.png");
  // Escaping works on UTF-8 bytes: U+00E9 is C3 A9 and becomes %C3%A9. The "#" must become %23, or
  // parsing the string again would cut the path there as a fragment.
  EXPECT_EQ(u.absoluteString(), "file:///tmp/a%20b/%C3%A9t%C3%A9%20%231.png");
  EXPECT_EQ(plat::URL::WithArgument(u.absoluteString()).fileSystemRepresentation(), u.fileSystemRepresentation());
}

// The extension alone does not settle the type: the directory c.png is a folder, the FIFO d.png a
// plain item, and missing.jpg has no type at all.
TEST(Url, ContentTypeOfTheItem) {
  testsupport::TempDir dir;
  testsupport::WriteText(dir / "a.jpg", "x");
  testsupport::WriteText(dir / "b.cbz", "x");
  std::filesystem::create_directory(dir / "c.png");
  ASSERT_EQ(mkfifo((dir / "d.png").c_str(), 0600), 0);
  struct Case {
    std::string name;
    std::optional<std::string> type;
    bool dynamic;
  } cases[] = {
      {"a.jpg", "public.jpeg", false}, {"c.png", "public.folder", false}, {"d.png", "public.item", false},
      {"missing.jpg", std::nullopt, false},
  };
  for (const auto& c : cases) {
    const auto t = plat::URL::FileURLWithPath((dir / c.name).string()).contentType();
    // This has to stop the test on a mismatch, since *c.type is read below whenever t is set.
    ASSERT_EQ(t.has_value(), c.type.has_value()) << c.name;
    if (t) {
      EXPECT_EQ(t->identifier, *c.type) << c.name;
      EXPECT_EQ(t->isDynamic, c.dynamic) << c.name;
    }
  }
  const auto cbz = plat::URL::FileURLWithPath((dir / "b.cbz").string()).contentType();
  ASSERT_TRUE(cbz);
  EXPECT_TRUE(cbz->isDynamic);
  EXPECT_FALSE(plat::URL::WithArgument("https://example.com/a.jpg").contentType());
}

class Named : public plat::ExtensionPrincipal {};

TEST(PrincipalClasses, RegisteredByNameOnce) {
  auto make = []() -> std::unique_ptr<plat::ExtensionPrincipal> { return std::make_unique<Named>(); };
  EXPECT_TRUE(plat::RegisterPrincipalClass("TestPrincipal", make));
  EXPECT_FALSE(plat::RegisterPrincipalClass("TestPrincipal", make));
  auto p = plat::InstantiatePrincipalClass("TestPrincipal");
  // The cast gives null for a null pointer too, so this line covers both a failed lookup and an
  // object of the wrong class.
  EXPECT_TRUE(dynamic_cast<Named*>(p.get()));
  EXPECT_FALSE(plat::InstantiatePrincipalClass("NoSuchPrincipal"));
}

// The callback must run again for each CreateData call: the first returns three bytes, the second
// fails with code 8. A reply that kept its first result would succeed twice and leave calls at 1.
TEST(Replies, DataIsMadeAtEveryRequest) {
  int calls = 0;
  auto reply = plat::PreviewReply::WithData("public.tiff", {3, 4}, [&](plat::PreviewReply&, plat::ErrorRef* e) {
    ++calls;
    if (calls == 2) {
      *e = plat::MakeError("d", 8, "TIFF finalize");
      return std::shared_ptr<const std::vector<uint8_t>>();
    }
    return std::make_shared<const std::vector<uint8_t>>(3, uint8_t(calls));
  });
  plat::ErrorRef error;
  ASSERT_TRUE(reply->CreateData(&error));
  EXPECT_FALSE(reply->CreateData(&error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, 8);
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(plat::PreviewReply::WithFileURL(plat::URL::FileURLWithPath("/x.png"))->CreateData(&error));
}

}  // namespace
