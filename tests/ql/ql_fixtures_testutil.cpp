/*
 * Shell and render helpers shared by these tests: commands run inside a temporary directory, and a
 * failed command is recorded as a test failure with its output.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "tests/ql/QlTestUtil.h"

namespace qltest {

void MustRunIn(const testsupport::TempDir& dir, const std::string& command) {
  const auto r = testsupport::Run("cd " + testsupport::Quote(dir.path().string()) + " && " + command);
  ASSERT_EQ(r.exitCode, 0) << command << "\n" << r.output;
}

std::filesystem::path Convert(const testsupport::TempDir& dir, const std::string& args, const std::string& name) {
  // A fatal assertion leaves only MustRunIn, so after a failed command this still returns the
  // path, to a file that may not exist.
  MustRunIn(dir, "/usr/bin/convert " + args + " " + testsupport::Quote(name));
  return dir / name;
}

Rendered Render(const std::filesystem::path& path, size_t box, PLQLPurpose purpose) {
  Rendered r;
  r.image = PLQLRender(plat::URL::FileURLWithPath(path.string()), box, purpose, &r.error);
  return r;
}

std::vector<std::string> NeededLibraries(const std::filesystem::path& elf) {
  const auto r = testsupport::Run("readelf -d " + testsupport::Quote(elf.string()));
  EXPECT_EQ(r.exitCode, 0) << r.output;
  std::vector<std::string> needed;
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find("(NEEDED)");
    // When "(NEEDED)" is absent, the search starts at npos and finds nothing. From "[libm.so.6]"
    // the substring keeps "libm.so.6".
    const size_t open = line.find('[', at);
    if (at != std::string::npos && open != std::string::npos) needed.push_back(line.substr(open + 1, line.find(']', open) - open - 1));
  }
  EXPECT_FALSE(needed.empty()) << r.output;
  return needed;
}

}  // namespace qltest
