/*
 * Pins down how a photo's rating and label are found in, and put into, the XMP sidecar beside it.
 * Read derives the sidecar's name from the image path, so the tests write an .xmp file and ask for
 * the .jpg of the same stem; the image itself need not exist. The text helpers are tested on plain
 * strings: EscapeValue makes a label fit for a quoted attribute, UpsertValue puts it into the text
 * and ParseValues reads it back. A rating of -1 and an empty label stand for no value.
 */
#include "core/meta/RatingSidecar.h"

#include <gtest/gtest.h>

#include <string>

#include "core/PlatformUtil.h"
#include "tests/support/TestSupport.h"

using namespace pellcore::rating;
using testsupport::Quote;
using testsupport::TempDir;
using testsupport::WriteText;

namespace {

std::wstring W(const std::filesystem::path& p) { return pellcore::Utf8ToWide(p.string()); }

// Only what follows the last dot of the file name is replaced, so a.b.c gives a.b.xmp. A dot in a
// folder name does not count: /p/dir.old/photo has no extension and gains one. In .hidden the
// leading dot counts as that last dot, which leaves just .xmp.
TEST(SidecarPath, Table) {
  const struct {
    const wchar_t* image;
    const wchar_t* sidecar;
  } cases[] = {
      {L"/p/a.jpg", L"/p/a.xmp"},
      {L"/p/a.b.c", L"/p/a.b.xmp"},
      {L"/p/dir.old/photo", L"/p/dir.old/photo.xmp"},
      {L"photo", L"photo.xmp"},
      {L"photo.jpeg", L"photo.xmp"},
      {L"/p/photo.", L"/p/photo.xmp"},
      {L"/p/.hidden", L"/p/.xmp"},
  };
  for (const auto& c : cases) EXPECT_EQ(SidecarPath(c.image), c.sidecar) << testing::PrintToString(std::wstring(c.image));
}

// Read returns true for each of these texts, even without a usable value: the result tells whether
// the sidecar could be read, not whether it held a rating. A rating out of range is dropped, not
// clamped (7 gives -1), while 4.5 is cut to 4.
TEST(SidecarRead, ValuesTable) {
  const struct {
    const char* text;
    int rating;
    const wchar_t* label;
  } cases[] = {
      {"<d xmp:Rating=\"7\"/>", -1, L""},
      {"<d xmp:Rating=\"-1\"/>", -1, L""},
      {"<d xmp:Rating=\"x\"/>", -1, L""},
      {"<d xmp:Rating=\"-0\"/>", 0, L""},
      {"<d xmp:Rating=\"4.5\"/>", 4, L""},
      {"<d xmp:Rating=\" 4\"/>", 4, L""},
      {"<d xmp:Rating=\"0\" xmp:Label=\"Red\"/>", 0, L"Red"},
      {"<xmp:Rating>2</xmp:Rating><xmp:Label>Blue</xmp:Label>", 2, L"Blue"},
      // The attribute wins over the element.
      {"<xmp:Rating>2</xmp:Rating><d xmp:Rating=\"5\"/>", 5, L""},
      {"<d xmp:Label=\"\xC3\xA9t\xC3\xA9\"/>", -1, L"\u00E9t\u00E9"},
      {"<d xmp:Label=\"a&amp;b&lt;c&quot;d&gt;&#34;\"/>", -1, L"a&b<c\"d&gt;&#34;"},
      {"no values here", -1, L""},
      {"<d xmp:Rating=\"3/>", -1, L""},  // unclosed quote
  };
  TempDir dir;
  for (const auto& c : cases) {
    WriteText(dir / "i.xmp", c.text);
    // Starting values that no row expects, so a row wanting -1 and an empty label proves that Read
    // overwrote both.
    int r = 9;
    std::wstring label = L"old";
    EXPECT_TRUE(Read(W(dir / "i.jpg"), r, label)) << c.text;
    EXPECT_EQ(r, c.rating) << c.text;
    EXPECT_EQ(label, c.label) << c.text;
  }
}

TEST(SidecarRead, AbsentOrUnreadable) {
  TempDir dir;
  int r = 3;
  std::wstring label = L"x";
  EXPECT_FALSE(Read(W(dir / "none.jpg"), r, label));
  // A failed Read resets both outputs too, so a caller does not go on with the values of the photo
  // before.
  EXPECT_EQ(r, -1);
  EXPECT_TRUE(label.empty());
  std::filesystem::create_directory(dir / "folder.xmp");
  EXPECT_FALSE(Read(W(dir / "folder.jpg"), r, label));
  // The tag is 19 bytes, so the file starts 19 bytes over the limit and the two resizes cut off
  // spaces only. One byte over is refused; exactly kMaxSidecarBytes is still read.
  WriteText(dir / "big.xmp", "<d xmp:Rating=\"3\"/>" + std::string(detail::kMaxSidecarBytes, ' '));
  std::filesystem::resize_file(dir / "big.xmp", detail::kMaxSidecarBytes + 1);
  EXPECT_FALSE(Read(W(dir / "big.jpg"), r, label));
  std::filesystem::resize_file(dir / "big.xmp", detail::kMaxSidecarBytes);
  EXPECT_TRUE(Read(W(dir / "big.jpg"), r, label));
  EXPECT_EQ(r, 3);
}

// On success only the value, or one added attribute, changes and the rest of the text stays byte
// for byte. The rows with ok false expect the text back unchanged, so a caller can give up without
// having damaged it.
TEST(UpsertValue, Table) {
  const std::string ns = " xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\"";
  const struct {
    std::string in;
    const char* name;
    const char* value;
    bool ok;
    std::string out;
  } cases[] = {
      {"<rdf:Description rdf:about=\"\" xmlns:xmp=\"u\" xmp:Rating=\"1\"/>", "xmp:Rating", "4", true,
       "<rdf:Description rdf:about=\"\" xmlns:xmp=\"u\" xmp:Rating=\"4\"/>"},
      {"<rdf:Description rdf:about=\"\" xmlns:xmp=\"u\"/>", "xmp:Rating", "3", true,
       "<rdf:Description rdf:about=\"\" xmlns:xmp=\"u\" xmp:Rating=\"3\"/>"},
      // No declaration anywhere: it goes just before the new attribute.
      {"<rdf:Description rdf:about=\"\"></rdf:Description>", "xmp:Rating", "3", true,
       "<rdf:Description rdf:about=\"\"" + ns + " xmp:Rating=\"3\"></rdf:Description>"},
      // Declared elsewhere in the text: none added.
      {"<x xmlns:xmp=\"u\"><rdf:Description a=\"\"/></x>", "xmp:Label", "L", true,
       "<x xmlns:xmp=\"u\"><rdf:Description a=\"\" xmp:Label=\"L\"/></x>"},
      // A '>' inside quotes does not end the tag.
      {"<rdf:Description a=\"x>y\" xmlns:xmp=\"u\">", "xmp:Rating", "2", true,
       "<rdf:Description a=\"x>y\" xmlns:xmp=\"u\" xmp:Rating=\"2\">"},
      {"<xmp:Label>old</xmp:Label> padding....", "xmp:Label", "new", true,
       "<xmp:Label>new</xmp:Label> padding...."},
      {"<rdf:Descr>", "xmp:Rating", "1", false, "<rdf:Descr>"},
      {"<x>no description at all</x>", "xmp:Rating", "1", false, "<x>no description at all</x>"},
      {"<rdf:Description a=\"never closed", "xmp:Rating", "1", false, "<rdf:Description a=\"never closed"},
  };
  for (const auto& c : cases) {
    std::string text = c.in;
    EXPECT_EQ(detail::UpsertValue(text, c.name, c.value), c.ok) << c.in;
    EXPECT_EQ(text, c.out) << c.in;
  }
}

// A label that would otherwise close its quotes and add a rating of its own.
TEST(SidecarLabel, EscapedAndReadBack) {
  const std::string hostile = "x\" xmp:Rating=\"5";
  const std::string stored = detail::EscapeValue(hostile);
  EXPECT_EQ(stored, "x&quot; xmp:Rating=&quot;5");
  std::string text = "<rdf:Description rdf:about=\"\" xmlns:xmp=\"u\"/>";
  // UpsertValue is handed the escaped form, since it has to stand between double quotes as it is.
  ASSERT_TRUE(detail::UpsertValue(text, "xmp:Label", stored));
  int r = 0;
  std::wstring label;
  detail::ParseValues(text, r, label);
  EXPECT_EQ(r, -1);
  EXPECT_EQ(label, L"x\" xmp:Rating=\"5");
  // The label "&amp;" is the telling one: its '&' must be escaped as well, or reading it back
  // would give a bare "&".
  for (const char* plain : {"Red", "\xE7\xB4\x85", "a>b", "&", "&amp;"})
    EXPECT_EQ(detail::UnescapeValue(detail::EscapeValue(plain)), plain);
  EXPECT_EQ(detail::EscapeValue("Red > Blue"), "Red > Blue");
}

// exiftool writes the sidecar; we read what it wrote.
TEST(SidecarRead, ExiftoolSidecar) {
  if (!testsupport::HaveTool("exiftool")) GTEST_SKIP() << "exiftool missing";
  TempDir dir;
  // The single quotes keep the shell from taking '&' and '<' in the label as its own operators.
  const auto r = testsupport::Run("cd " + Quote(dir.path().string()) +
                     " && exiftool -q -o x.xmp -xmp:Rating=3 '-xmp:Label=Red & <Blue'");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  int rating = -1;
  std::wstring label;
  ASSERT_TRUE(Read(W(dir / "x.jpg"), rating, label));
  EXPECT_EQ(rating, 3);
  EXPECT_EQ(label, L"Red & <Blue");
}

}  // namespace
