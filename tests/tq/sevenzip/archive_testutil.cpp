/*
 * Gives the archive tests a temporary folder per suite, shell steps that record a test failure on
 * a non-zero exit, and two routes into an archive: the backend's own C++ object, or one call that
 * opens, extracts and closes through the C interface. The folder pointer is static, so P and D
 * work only between SetUpTestSuite and TearDownTestSuite. A suite with its own setup has to call
 * this one first.
 */
#include "tests/tq/sevenzip/archive_testutil.h"

#include <algorithm>

#include "tq/sevenzip/backend.h"
#include "tq/tq.h"

namespace testsz {

testsupport::TempDir* ArchiveSuite::dir = nullptr;

void ArchiveSuite::SetUpTestSuite() {
  // The assertion returns from this function, so dir stays null when the library did not load.
  ASSERT_TRUE(tq::sz::lib().loaded) << tq::sz::lib().error;
  dir = new testsupport::TempDir;
}

void ArchiveSuite::TearDownTestSuite() {
  delete dir;
  dir = nullptr;
}

void Sh(const std::string& command) {
  auto r = testsupport::Run(command);
  // A failed assertion leaves Sh only; the calling test goes on with the failure recorded.
  ASSERT_EQ(r.exitCode, 0) << command << "\n" << r.output;
}

std::string Out(const std::string& command) {
  auto r = testsupport::Run(command);
  EXPECT_EQ(r.exitCode, 0) << command << "\n" << r.output;
  return r.output;
}

tq_result OpenFile(const std::string& path, std::unique_ptr<tq::Archive>& out,
                   const std::string& password, const tq_callbacks* callbacks,
                   tq_progress* progress) {
  tq::OpenParams p;
  p.path = path;
  p.password = password;
  p.callbacks = callbacks;
  p.progress = progress;
  return tq::open_sevenzip(p, out);
}

tq::SevenZipArchive& Sz(std::unique_ptr<tq::Archive>& archive) {
  // The cast to a reference throws std::bad_cast for another archive class.
  return dynamic_cast<tq::SevenZipArchive&>(*archive);
}

std::vector<std::string> Names(tq_archive* a) {
  std::vector<std::string> out;
  for (uint64_t i = 0; i < tq_archive_count(a); ++i) {
    tq_item_info info;
    EXPECT_TRUE(tq_archive_item(a, i, &info));
    out.push_back(info.path);
  }
  std::sort(out.begin(), out.end());
  return out;
}

tq_result ExtractC(const std::string& archive, const std::string& dest, const CExtract& how) {
  tq_archive* a = nullptr;
  tq_result r = tq_archive_open(archive.c_str(), nullptr, nullptr, &a);
  if (r != TQ_OK) return r;
  tq_extract_options o;
  tq_extract_options_default(&o);
  o.destination = dest.c_str();
  o.download_mark = 0;
  o.threads = how.threads;
  o.password = how.password;
  tq_report* report = tq_report_new();
  r = tq_archive_extract(a, &o, nullptr, 0, how.callbacks, nullptr, report);
  // Without a problems vector the loop never runs. The strings are copied, since the report is
  // freed below.
  for (uint64_t i = 0; how.problems && i < tq_report_count(report); ++i) {
    const char* path = nullptr;
    const char* detail = nullptr;
    int32_t kind = 0;
    int32_t flags = 0;
    tq_report_get(report, i, &path, &kind, &detail);
    tq_report_get_flags(report, i, &flags);
    how.problems->push_back({path ? path : "", kind, detail ? detail : "", flags});
  }
  tq_report_free(report);
  tq_archive_close(a);
  return r;
}

}  // namespace testsz
