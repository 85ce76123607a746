// Helpers of the Quick Look layer tests: fixtures made by the real tools, renders.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "ql/PLQLRender.h"
#include "tests/support/TestSupport.h"

namespace qltest {

// Runs "cd dir && command"; a failing command fails the test.
void MustRunIn(const testsupport::TempDir& dir, const std::string& command);
// Writes dir/name with "/usr/bin/convert ARGS name" and returns its path.
std::filesystem::path Convert(const testsupport::TempDir& dir, const std::string& args, const std::string& name);

// The shared objects an executable names in its dynamic section (readelf -d); a failing read
// fails the test.
std::vector<std::string> NeededLibraries(const std::filesystem::path& elf);

struct Rendered {
  PLQLImageRef image;
  plat::ErrorRef error;
};
Rendered Render(const std::filesystem::path& path, size_t box, PLQLPurpose purpose);

}  // namespace qltest
