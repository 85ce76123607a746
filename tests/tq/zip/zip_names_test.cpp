// Names of ZIPs made by Info-ZIP zip on Linux: a single name of bad bytes among UTF-8 ones
// is damage, not a sign of a legacy code page for the whole archive.
#include <gtest/gtest.h>

#include <set>

#include "tests/support/TestSupport.h"
#include "tq/tq.h"

namespace {

using testsupport::Quote;
using testsupport::TempDir;

std::set<std::string> Listed(const std::string& path, int32_t* codepage = nullptr) {
  std::set<std::string> out;
  tq_archive* a = nullptr;
  EXPECT_EQ(tq_archive_open(path.c_str(), nullptr, nullptr, &a), TQ_OK);
  if (!a) return out;
  for (uint64_t i = 0; i < tq_archive_count(a); ++i) {
    tq_item_info info;
    EXPECT_TRUE(tq_archive_item(a, i, &info));
    out.insert(info.path);
  }
  if (codepage) *codepage = tq_archive_codepage(a);
  tq_archive_close(a);
  return out;
}

TEST(ZipNames, OneBadNameAmongUtf8NamesKeepsUtf8) {
  ASSERT_TRUE(testsupport::HaveTool("zip"));
  TempDir dir;
  const std::string d = Quote(dir.path().string());
  ASSERT_EQ(testsupport::Run("cd " + d + " && mkdir src && cd src && printf 1 > bad-$(printf "
                             "'\\377\\376')-name.txt && printf 2 > caf\xc3\xa9.txt && printf 3 > "
                             "\xe6\x97\xa5\xe6\x9c\xac.txt && zip -q ../m.zip *")
                .exitCode,
            0);
  int32_t cp = -1;
  const std::set<std::string> got = Listed((dir / "m.zip").string(), &cp);
  // What unzip -l and 7z l show too: the two bytes are not characters of any code page here.
  const std::set<std::string> want = {"bad-\xef\xbf\xbd\xef\xbf\xbd-name.txt", "caf\xc3\xa9.txt",
                                      "\xe6\x97\xa5\xe6\x9c\xac.txt"};
  EXPECT_EQ(got, want);
  EXPECT_EQ(cp, 65001);
}

TEST(ZipNames, BadNamesThatWouldBecomeOneNameKeepAGuessedCodePage) {
  ASSERT_TRUE(testsupport::HaveTool("zip"));
  TempDir dir;
  const std::string d = Quote(dir.path().string());
  // Replacement characters would list both bad names as "x-\uFFFD.txt": a file lost on
  // extraction. A guessed code page keeps them apart.
  ASSERT_EQ(testsupport::Run("cd " + d + " && mkdir src && cd src && printf 1 > x-$(printf '\\377').txt "
                             "&& printf 2 > x-$(printf '\\376').txt && printf 3 > a\xc3\xa9.txt && "
                             "printf 4 > b\xc3\xa9.txt && printf 5 > \xe6\x97\xa5.txt && zip -q ../c.zip *")
                .exitCode,
            0);
  const std::set<std::string> got = Listed((dir / "c.zip").string());
  EXPECT_EQ(got.size(), 5u);
  for (const std::string& name : got)
    EXPECT_EQ(name.find("\xef\xbf\xbd"), std::string::npos) << name;
}

TEST(ZipNames, BadNamesThatOutnumberTheRestStillChooseACodePage) {
  ASSERT_TRUE(testsupport::HaveTool("zip"));
  TempDir dir;
  const std::string d = Quote(dir.path().string());
  // Two names in CP1251 ("привет", "мир") and one UTF-8 name.
  ASSERT_EQ(testsupport::Run("cd " + d + " && mkdir src && cd src && "
                             "printf 1 > $(printf '\\357\\360\\350\\342\\345\\362').txt && "
                             "printf 2 > $(printf '\\354\\350\\360').txt && "
                             "printf 3 > caf\xc3\xa9.txt && zip -q ../l.zip *")
                .exitCode,
            0);
  int32_t cp = -1;
  const std::set<std::string> got = Listed((dir / "l.zip").string(), &cp);
  EXPECT_NE(cp, 65001);
  for (const std::string& name : got)
    EXPECT_EQ(name.find("\xef\xbf\xbd"), std::string::npos) << name;
}

}  // namespace
