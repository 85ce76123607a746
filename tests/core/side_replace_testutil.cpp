/*
 * Gives tests control over what side-information code sees and a way to read back what it left
 * behind. The log helpers chain: StartLog opens a session in a scratch home, SideLines pulls out
 * the tagged messages, and FindLine or HasLine searches them. Attributes go through the Linux
 * xattr calls, ACLs through the setfacl and getfacl tools. SetAttr and SetAcl throw on failure,
 * while GetAttr and AclText return a marker or an empty string that a test can compare.
 */
#include "tests/core/side_replace_testutil.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <sys/xattr.h>

#include "core/PerfLog.h"
#include "core/PlatformUtil.h"
#include "platform/fs/FileSystemType.h"

namespace sidetest {

bool StartLog(const testsupport::TempDir& home) {
  // Both variables are set before the session starts, so that a log path derived from them falls
  // in the scratch home.
  setenv("HOME", home.path().c_str(), 1);
  setenv("XDG_STATE_HOME", (home.path() / "state").c_str(), 1);
  pellcore::perf::ResetForTesting();  // each fixture starts its own session
  pellcore::perf::StartSession(L"test", L"perf.log", true);
  return pellcore::perf::IsActive();
}

std::vector<std::string> SideLines() {
  std::vector<std::string> all, out;
  pellcore::perf::SnapshotRecent(all, 512);
  const std::string tag = "[sideinfo] ";
  for (const std::string& l : all) {
    size_t at = l.find(tag);
    if (at != std::string::npos) out.push_back(l.substr(at + tag.size()));
  }
  return out;
}

bool HasLine(const std::vector<std::string>& lines, const std::string& prefix) {
  // An empty line counts as not found, because FindLine answers "" for no match too.
  return !FindLine(lines, prefix).empty();
}

std::string FindLine(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const std::string& l : lines)
    if (l.compare(0, prefix.size(), prefix) == 0) return l;
  return "";
}

std::string MissingSideFeatures() {
  // The probe runs once per process, as the static keeps its answer for later calls.
  static const std::string why = [] {
    testsupport::TempDir dir;
    auto p = dir / "probe";
    testsupport::WriteText(p, "p");
    if (setxattr(p.c_str(), "user.probe", "1", 1, 0) != 0) return std::string("no user attributes in ") + dir.path().string();
    if (testsupport::Run("setfacl -m u:65534:r " + testsupport::Quote(p.string())).exitCode != 0)
      return std::string("no ACLs (or no setfacl) in ") + dir.path().string();
    return std::string();
  }();
  return why;
}

void ForceFileSystem(const std::string& type) {
  if (type.empty()) {
    plat::SetFileSystemTypeProbeForTest(nullptr);
    return;
  }
  // The name is captured by value because the probe outlives this call.
  plat::SetFileSystemTypeProbeForTest([type](const std::string&) { return std::optional<std::string>(type); });
}

void SetAttr(const std::filesystem::path& p, const std::string& name, const std::string& value) {
  if (setxattr(p.c_str(), name.c_str(), value.data(), value.size(), 0) != 0)
    throw std::runtime_error("setxattr " + name + " on " + p.string());
}

std::string GetAttr(const std::filesystem::path& p, const std::string& name) {
  char buf[65536];
  // Linux caps an attribute value at 64 KiB, so the buffer holds any value; every error, not just
  // an absent name, reads as "<missing>".
  ssize_t n = lgetxattr(p.c_str(), name.c_str(), buf, sizeof buf);
  return n < 0 ? "<missing>" : std::string(buf, static_cast<size_t>(n));
}

std::vector<std::string> UserAttrs(const std::filesystem::path& p) {
  char buf[65536];
  ssize_t n = llistxattr(p.c_str(), buf, sizeof buf);
  std::vector<std::string> out;
  // Names lie end to end, each closed by a NUL: for "user.a" and "user.bc" i goes 0, 7, 15. An
  // error gives n = -1, which skips the loop.
  for (ssize_t i = 0; i < n;) {
    std::string name(buf + i);
    if (name.rfind("user.", 0) == 0) out.push_back(name);
    i += static_cast<ssize_t>(name.size()) + 1;
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string AclText(const std::filesystem::path& p) {
  auto r = testsupport::Run("getfacl -c -n " + testsupport::Quote(p.string()));
  return r.exitCode == 0 ? r.output : "";
}

void SetAcl(const std::filesystem::path& p, const std::string& entries) {
  auto r = testsupport::Run("setfacl -m " + testsupport::Quote(entries) + " " + testsupport::Quote(p.string()));
  if (r.exitCode != 0) throw std::runtime_error("setfacl: " + r.output);
}

std::string ReadText(const std::filesystem::path& p) {
  auto b = testsupport::ReadBytes(p);
  return std::string(b.begin(), b.end());
}

std::wstring W(const std::filesystem::path& p) { return pellcore::Utf8ToWide(p.string()); }

std::vector<std::string> FolderNames(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace sidetest
