// Creating 7z and tar archives from Linux file names that are not UTF-8: the peers read back
// every byte, and a name that the plug-in cannot keep is reported, never renamed.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "tests/support/TestSupport.h"
#include "tests/tq/sevenzip/archive_testutil.h"
#include "tq/ops/report.h"
#include "tq/sevenzip/sz_values.h"
#include "tq/tq.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Quote;
using testsz::Out;
using testsz::Sh;

// The names in a folder, as bytes.
std::set<std::string> Listed(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

struct Made {
  tq_result result = -1;
  std::vector<tq_report::Entry> problems;
  uint64_t files = 0;
};

Made Create(const fs::path& target, const fs::path& input, tq_format format) {
  tq_create_options o;
  tq_create_options_default(&o);
  o.format = format;
  const std::string in = input.string();
  const char* argv[] = {in.c_str()};
  tq_report* report = tq_report_new();
  Made m;
  m.result = tq_create(target.c_str(), argv, 1, &o, nullptr, nullptr, report);
  m.problems = report->entries;
  m.files = report->files;
  tq_report_free(report);
  return m;
}

class NameBytes : public testsz::ArchiveSuite {};

TEST(NameEscapes, AnEscapeCharacterInTheNameCannotSurvive) {
  EXPECT_TRUE(tq::sz::name_survives("\xff.txt"));
  EXPECT_TRUE(tq::sz::name_survives("\xee\xbd\xbf.txt"));  // U+EF7F, outside the range
  EXPECT_FALSE(tq::sz::name_survives("a/\xee\xbe\x80.txt"));   // U+EF80
  EXPECT_FALSE(tq::sz::name_survives("\xee\xbf\xbf"));         // U+EFFF
}

struct Road {
  tq_format format;
  const char* file;
  const char* peer;  // extracts the archive in the current folder
};

TEST_F(NameBytes, EveryNameComesBackFromThePeer) {
  Sh("cd " + D() + " && mkdir -p src && printf 1 > src/$(printf '\\377').txt && "
     "printf 2 > src/$(printf '\\376').txt && printf 3 > src/$(printf '\\375').txt");
  const std::set<std::string> want = {"\xff.txt", "\xfe.txt", "\xfd.txt"};
  ASSERT_EQ(Listed(P("src")), want);
  const Road roads[] = {
      {TQ_FORMAT_7Z, "n.7z", "7z x -bd -y ../n.7z >/dev/null"},
      {TQ_FORMAT_TAR, "n.tar", "tar -xf ../n.tar"},
      {TQ_FORMAT_TAR_GZIP, "n.tar.gz", "tar -xzf ../n.tar.gz"},
  };
  for (const Road& r : roads) {
    SCOPED_TRACE(r.file);
    Made m = Create(P(r.file), P("src"), r.format);
    ASSERT_EQ(m.result, TQ_OK);
    EXPECT_TRUE(m.problems.empty());
    EXPECT_EQ(m.files, 3u);
    const std::string out = std::string("out-") + r.file;
    Sh("cd " + D() + " && rm -rf " + out + " && mkdir " + out + " && cd " + out + " && " +
       r.peer);
    EXPECT_EQ(Listed(P(out) / "src"), want);
    EXPECT_EQ(Out("cat " + Quote((P(out) / "src" / "\xfe.txt").string())), "2");
    // The archiver's own listing keeps three names apart as well.
    tq_archive* a = nullptr;
    ASSERT_EQ(tq_archive_open(P(r.file).c_str(), nullptr, nullptr, &a), TQ_OK);
    std::vector<std::string> names = testsz::Names(a);
    tq_archive_close(a);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 4u);  // with "src"
  }
}

TEST_F(NameBytes, ANameThePluginWouldChangeIsReported) {
  // U+EF80 written as UTF-8: the plug-in would store the byte 0x80 in its place.
  Sh("cd " + D() + " && mkdir -p esc && printf 1 > esc/$(printf '\\356\\276\\200').txt && "
     "printf 2 > esc/plain.txt");
  for (tq_format f : {TQ_FORMAT_7Z, TQ_FORMAT_TAR}) {
    SCOPED_TRACE(f);
    const fs::path target = P(f == TQ_FORMAT_7Z ? "esc.7z" : "esc.tar");
    Made m = Create(target, P("esc"), f);
    EXPECT_EQ(m.result, TQ_FINISHED_WITH_ERRORS);
    ASSERT_EQ(m.problems.size(), 1u);
    EXPECT_EQ(m.problems[0].kind, TQ_PROBLEM_INPUT);
    EXPECT_EQ(m.problems[0].path, "esc/\xee\xbe\x80.txt");
    EXPECT_EQ(m.files, 1u);
    const std::string listed = Out("7z l -ba -slt " + Quote(target.string()) + " | grep '^Path'");
    EXPECT_EQ(listed.find("\x80.txt"), std::string::npos) << listed;
    EXPECT_NE(listed.find("esc/plain.txt"), std::string::npos) << listed;
  }
}

}  // namespace
