// What a ZIP extraction leaves and counts when an entry cannot be extracted, on ZIPs made by
// zip and then damaged by the test.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/support/TestSupport.h"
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

TEST(ZipResults, NotExtractedLeavesNothingAndIsNotCounted) {
  ASSERT_TRUE(testsupport::HaveTool("zip"));
  TempDir dir;
  const std::string d = Quote(dir.path().string());
  ASSERT_EQ(testsupport::Run("cd " + d + " && mkdir src && yes lie | head -c 3000 > src/lie.txt && "
                             "printf good > src/good.txt && cd src && zip -q -9 ../z.zip lie.txt "
                             "good.txt")
                .exitCode,
            0);
  LieInCentral(dir / "z.zip", "lie.txt", 5000);
  tq_archive* a = nullptr;
  ASSERT_EQ(tq_archive_open((dir / "z.zip").c_str(), nullptr, nullptr, &a), TQ_OK);
  const fs::path out = dir / "out";
  fs::create_directory(out);
  const std::string dest = out.string();
  tq_extract_options o;
  tq_extract_options_default(&o);
  o.destination = dest.c_str();
  tq_report* report = tq_report_new();
  EXPECT_EQ(tq_archive_extract(a, &o, nullptr, 0, nullptr, nullptr, report),
            TQ_FINISHED_WITH_ERRORS);
  std::vector<Problem> problems;
  for (uint64_t i = 0; i < tq_report_count(report); ++i) {
    const char* path = nullptr;
    const char* detail = nullptr;
    int32_t kind = 0;
    ASSERT_TRUE(tq_report_get(report, i, &path, &kind, &detail));
    problems.push_back({path, kind});
  }
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].path, "lie.txt");
  EXPECT_EQ(problems[0].kind, TQ_PROBLEM_NOT_EXTRACTED);
  EXPECT_FALSE(fs::exists(out / "lie.txt"));
  EXPECT_EQ(ReadAll(out / "good.txt"), "good");
  EXPECT_EQ(tq_report_files(report), 1u);
  tq_report_free(report);
  tq_archive_close(a);
}

}  // namespace
