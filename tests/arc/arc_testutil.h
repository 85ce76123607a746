// Helpers of the archive facade tests: fixtures made by the real tools, file names as the
// facade takes them.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "arc/Archive.h"
#include "tests/support/TestSupport.h"

namespace arctest {

std::wstring W(const std::filesystem::path& p);
// Runs "cd dir && command"; a failing command fails the test.
void MustRunIn(const testsupport::TempDir& dir, const std::string& command);
// A ZIP written by python's zipfile, names exactly as given (the zip tool cleans them).
struct ZipFile {
  std::string name;
  std::string content;
};
void PythonZip(const std::filesystem::path& out, const std::vector<ZipFile>& files, bool deflate = false);
std::string Bytes(const pellarc::Buffer& b);
// What was written to standard error while fn ran.
std::string CaptureStderr(const std::function<void()>& fn);
// The names of the listed entries, in list order.
std::vector<std::wstring> Names(const pellarc::Archive& a);

}  // namespace arctest
