#include "tests/tq/sevenzip/archive_testutil.h"

#include "tq/sevenzip/backend.h"

namespace testsz {

testsupport::TempDir* ArchiveSuite::dir = nullptr;

void ArchiveSuite::SetUpTestSuite() {
  ASSERT_TRUE(tq::sz::lib().loaded) << tq::sz::lib().error;
  dir = new testsupport::TempDir;
}

void ArchiveSuite::TearDownTestSuite() {
  delete dir;
  dir = nullptr;
}

void Sh(const std::string& command) {
  auto r = testsupport::Run(command);
  ASSERT_EQ(r.exitCode, 0) << command << "\n" << r.output;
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
  return dynamic_cast<tq::SevenZipArchive&>(*archive);
}

}  // namespace testsz
