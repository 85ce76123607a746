#include <gtest/gtest.h>

#include "tests/ql/QlTestUtil.h"

namespace qltest {

void MustRunIn(const testsupport::TempDir& dir, const std::string& command) {
  const auto r = testsupport::Run("cd " + testsupport::Quote(dir.path().string()) + " && " + command);
  ASSERT_EQ(r.exitCode, 0) << command << "\n" << r.output;
}

std::filesystem::path Convert(const testsupport::TempDir& dir, const std::string& args, const std::string& name) {
  MustRunIn(dir, "/usr/bin/convert " + args + " " + testsupport::Quote(name));
  return dir / name;
}

Rendered Render(const std::filesystem::path& path, size_t box, PLQLPurpose purpose) {
  Rendered r;
  r.image = PLQLRender(plat::URL::FileURLWithPath(path.string()), box, purpose, &r.error);
  return r;
}

}  // namespace qltest
