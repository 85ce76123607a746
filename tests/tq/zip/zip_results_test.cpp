// What a ZIP extraction leaves and counts when an entry cannot be extracted, on ZIPs made by
// zip and then damaged by the test.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/support/TestSupport.h"
#include "tests/tq/zip/zip_builder_testutil.h"
#include "tq/tq.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Quote;
using testsupport::TempDir;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void WriteAll(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Sets the central record's size of `name` to `size`; the local header keeps the truth.
void LieInCentral(const fs::path& zip, const std::string& name, uint32_t size) {
  std::string b = ReadAll(zip);
  const size_t at = b.find("PK\x01\x02");
  ASSERT_NE(at, std::string::npos);
  size_t pos = at;
  for (; pos != std::string::npos; pos = b.find("PK\x01\x02", pos + 4))
    if (b.compare(pos + 46, name.size(), name) == 0) break;
  ASSERT_NE(pos, std::string::npos);
  for (int i = 0; i < 4; ++i) b[pos + 24 + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
  WriteAll(zip, b);
}

struct Problem {
  std::string path;
  int32_t kind;
};

// Sets the first deflate block of `name` to the reserved block type, so nothing decodes.
void BreakFirstBlock(const fs::path& zip, const std::string& name) {
  std::string b = ReadAll(zip);
  const size_t at = b.find("PK\x03\x04");
  ASSERT_NE(at, std::string::npos);
  ASSERT_EQ(b.compare(at + 30, name.size(), name), 0);
  const size_t extra = static_cast<uint8_t>(b[at + 28]) | (static_cast<uint8_t>(b[at + 29]) << 8);
  b[at + 30 + name.size() + extra] |= 0x06;  // BTYPE 11
  WriteAll(zip, b);
}

tq_result ExtractAll(const fs::path& zip, const fs::path& out, std::vector<Problem>& problems,
                     uint64_t& files);

// An entry that yields no byte leaves nothing and is not counted; one whose bytes were
// decoded before its problem showed keeps them, reported, as unzip and 7z x keep them.
TEST(ZipResults, NotExtractedLeavesNothingButDecodedBytesStay) {
  ASSERT_TRUE(testsupport::HaveTool("zip"));
  ASSERT_TRUE(testsupport::HaveTool("unzip"));
  struct Case {
    const char* damage;
    bool kept;
  };
  for (const Case c : {Case{"central size lies", true}, Case{"first block broken", false}}) {
    SCOPED_TRACE(c.damage);
    TempDir dir;
    const std::string d = Quote(dir.path().string());
    ASSERT_EQ(testsupport::Run("cd " + d + " && mkdir src && yes lie | head -c 3000 > src/lie.txt && "
                               "printf good > src/good.txt && cd src && zip -q -9 ../z.zip lie.txt "
                               "good.txt")
                  .exitCode,
              0);
    if (c.kept) LieInCentral(dir / "z.zip", "lie.txt", 5000);
    else BreakFirstBlock(dir / "z.zip", "lie.txt");
    std::vector<Problem> problems;
    uint64_t files = 0;
    EXPECT_EQ(ExtractAll(dir / "z.zip", dir / "out", problems, files), TQ_FINISHED_WITH_ERRORS);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].path, "lie.txt");
    EXPECT_EQ(ReadAll(dir / "out" / "good.txt"), "good");
    if (c.kept) {
      EXPECT_EQ(problems[0].kind, TQ_PROBLEM_NOT_EXTRACTED);
      testsupport::Run("cd " + d + " && mkdir peer && cd peer && unzip -q ../z.zip");
      EXPECT_EQ(ReadAll(dir / "out" / "lie.txt"), ReadAll(dir / "src" / "lie.txt"));
      EXPECT_EQ(ReadAll(dir / "out" / "lie.txt"), ReadAll(dir / "peer" / "lie.txt"));
      EXPECT_EQ(files, 2u);
    } else {
      EXPECT_EQ(problems[0].kind, TQ_PROBLEM_NOT_EXTRACTED);
      EXPECT_FALSE(fs::exists(dir / "out" / "lie.txt"));
      EXPECT_EQ(files, 1u);
    }
  }
}

// Extracts everything into `out` (made here); the report's entries come back.
tq_result ExtractAll(const fs::path& zip, const fs::path& out, std::vector<Problem>& problems,
                     uint64_t& files) {
  tq_archive* a = nullptr;
  const tq_result opened = tq_archive_open(zip.c_str(), nullptr, nullptr, &a);
  if (opened != TQ_OK) return opened;
  fs::create_directories(out);
  const std::string dest = out.string();
  tq_extract_options o;
  tq_extract_options_default(&o);
  o.destination = dest.c_str();
  tq_report* report = tq_report_new();
  const tq_result r = tq_archive_extract(a, &o, nullptr, 0, nullptr, nullptr, report);
  for (uint64_t i = 0; i < tq_report_count(report); ++i) {
    const char* path = nullptr;
    const char* detail = nullptr;
    int32_t kind = 0;
    tq_report_get(report, i, &path, &kind, &detail);
    problems.push_back({path, kind});
  }
  files = tq_report_files(report);
  tq_report_free(report);
  tq_archive_close(a);
  return r;
}

// Linux limits a path below the destination folder to PATH_MAX and each component to
// NAME_MAX; a path of 1,105 bytes is ordinary there, as unzip shows.
TEST(ZipResults, LongPathsUpToTheLinuxLimitExtract) {
  ASSERT_TRUE(testsupport::HaveTool("zip"));
  ASSERT_TRUE(testsupport::HaveTool("unzip"));
  TempDir dir;
  const std::string d = Quote(dir.path().string());
  const std::string part(200, 'd');
  std::string folder;
  for (int i = 0; i < 5; ++i) folder += part + std::to_string(i) + "/";
  const std::string name = folder + std::string(91, 'f') + ".txt";  // 1,105 bytes
  ASSERT_EQ(name.size(), 1105u);
  ASSERT_EQ(testsupport::Run("cd " + d + " && mkdir -p src/" + folder + " && printf deep > src/" +
                             name + " && cd src && zip -q -r ../long.zip " + part + "0")
                .exitCode,
            0);
  ASSERT_EQ(testsupport::Run("cd " + d + " && mkdir peer && cd peer && unzip -q ../long.zip")
                .exitCode,
            0);
  ASSERT_EQ(ReadAll(dir / "peer" / name), "deep");

  std::vector<Problem> problems;
  uint64_t files = 0;
  EXPECT_EQ(ExtractAll(dir / "long.zip", dir / "out", problems, files), TQ_OK);
  EXPECT_TRUE(problems.empty());
  EXPECT_EQ(files, 1u);
  EXPECT_EQ(ReadAll(dir / "out" / name), "deep");
}

TEST(ZipResults, PathsBeyondPathMaxAreRefusedOneByOne) {
  using namespace ziptest;
  TempDir dir;
  std::string deep;
  while (deep.size() < 4200) deep += std::string(250, 'p') + "/";
  Layout layout;
  for (const std::string& n : {deep + "far.txt", std::string("near.txt")}) {
    Entry e;
    e.name = n;
    e.data = FromString("x");
    e.crc = Crc(e.data);
    layout.entries.push_back(e);
  }
  const Bytes bytes = Build(layout);
  WriteAll(dir / "far.zip", std::string(bytes.begin(), bytes.end()));
  std::vector<Problem> problems;
  uint64_t files = 0;
  EXPECT_EQ(ExtractAll(dir / "far.zip", dir / "out", problems, files), TQ_FINISHED_WITH_ERRORS);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].path, deep + "far.txt");
  EXPECT_EQ(problems[0].kind, TQ_PROBLEM_WRITE);
  EXPECT_EQ(files, 1u);
  EXPECT_EQ(ReadAll(dir / "out" / "near.txt"), "x");
}

}  // namespace
