/*
 * Builds archive fixtures with command-line tools and turns paths, buffers and listings into
 * values a test can compare.
 */
#include "tests/arc/arc_testutil.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace arctest {

std::wstring W(const std::filesystem::path& p) {
  std::wstring out;
  for (unsigned char c : p.string()) out += static_cast<wchar_t>(c);  // the tests' names are ASCII
  return out;
}

void MustRunIn(const testsupport::TempDir& dir, const std::string& command) {
  // A failed assertion returns from this helper only; the calling test goes on unless it checks
  // for the failure.
  const auto r = testsupport::Run("cd " + testsupport::Quote(dir.path().string()) + " && " + command);
  ASSERT_EQ(r.exitCode, 0) << command << "\n" << r.output;
}

// Writes a script beside the archive and runs it. Content goes in as decimal byte values, so
// quotes, newlines and NUL bytes survive, and the fixed time stamp keeps fixtures repeatable.
void PythonZip(const std::filesystem::path& out, const std::vector<ZipFile>& files, bool deflate) {
  const auto script = out.string() + ".py";
  std::ofstream py(script);
  py << "import zipfile\n"
     << "z = zipfile.ZipFile(" << testsupport::Quote(out.string()) << ", 'w', "
     << (deflate ? "zipfile.ZIP_DEFLATED" : "zipfile.ZIP_STORED") << ")\n";
  for (const auto& f : files) {
    py << "z.writestr(zipfile.ZipInfo(" << testsupport::Quote(f.name) << ", (2020, 1, 2, 3, 4, 6)), bytes([";
    for (unsigned char c : f.content) py << int(c) << ",";
    py << "]))\n";
  }
  py << "z.close()\n";
  // Closing flushes the script before python reads it.
  py.close();
  const auto r = testsupport::Run("python3 " + testsupport::Quote(script));
  ASSERT_EQ(r.exitCode, 0) << r.output;
}

std::string Bytes(const pellarc::Buffer& b) {
  return b.data ? std::string(reinterpret_cast<const char*>(b.data.get()), b.size) : std::string();
}

std::string CaptureStderr(const std::function<void()>& fn) {
  std::fflush(stderr);
  char name[] = "/tmp/arc-stderr-XXXXXX";
  const int fd = mkstemp(name);
  const int saved = dup(2);
  dup2(fd, 2);
  fn();
  std::fflush(stderr);
  // Descriptor 2 is restored after the flush, so buffered text still lands in the file.
  dup2(saved, 2);
  close(saved);
  // Opened anew by name to read from the start, since fd stands at the end of what was written.
  std::ifstream in(name);
  std::stringstream text;
  text << in.rdbuf();
  close(fd);
  unlink(name);
  return text.str();
}

std::vector<std::wstring> Names(const pellarc::Archive& a) {
  std::vector<std::wstring> names;
  for (size_t i = 0; i < a.EntryCount(); ++i) names.push_back(a.Entry(i).name);
  return names;
}

}  // namespace arctest
