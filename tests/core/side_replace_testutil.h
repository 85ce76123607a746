// Helpers shared by the replacement and side-information tests: the diagnostic log,
// files with attributes, and the file-system class seam.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/SideInfo.h"
#include "tests/support/TestSupport.h"

namespace sidetest {

// A side-information variable set for the guard's life; the configuration is read again
// after it is set and after it is restored, as a process of its own would read it.
class SideEnv {
 public:
  SideEnv(const char* name, const char* value) : env_(name, std::string(value)) { pellcore::RereadSideConfigForTesting(); }
  ~SideEnv() { pellcore::RereadSideConfigForTesting(); }
  SideEnv(const SideEnv&) = delete;
  SideEnv& operator=(const SideEnv&) = delete;

 private:
  testsupport::ScopedEnv env_;
};

// Starts the diagnostic log into a scratch home; false while the log cannot run.
bool StartLog(const testsupport::TempDir& home);
// Messages of the "sideinfo" lines logged so far (without the time prefix).
std::vector<std::string> SideLines();
// True when some line starts with the prefix.
bool HasLine(const std::vector<std::string>& lines, const std::string& prefix);
// The first line starting with the prefix, or "".
std::string FindLine(const std::vector<std::string>& lines, const std::string& prefix);

// Why scratch folders here cannot hold ACLs or user attributes, or "" when they can.
std::string MissingSideFeatures();
#define SKIP_WITHOUT_SIDE_FEATURES()                                                   \
  if (std::string why_ = sidetest::MissingSideFeatures(); !why_.empty()) GTEST_SKIP() << why_

// Makes the type queries name this file system class ("" restores the real one).
void ForceFileSystem(const std::string& type);

void SetAttr(const std::filesystem::path& p, const std::string& name, const std::string& value);
// The value, or "<missing>".
std::string GetAttr(const std::filesystem::path& p, const std::string& name);
// The user attribute names of a file, sorted.
std::vector<std::string> UserAttrs(const std::filesystem::path& p);

// getfacl's entries without the header, one per line ("" when the tool is missing).
std::string AclText(const std::filesystem::path& p);
void SetAcl(const std::filesystem::path& p, const std::string& entries);

std::string ReadText(const std::filesystem::path& p);
std::wstring W(const std::filesystem::path& p);
// Names in a folder, sorted.
std::vector<std::string> FolderNames(const std::filesystem::path& dir);

}  // namespace sidetest
