/*
 * Gives tests scratch folders, file and shell access, scoped environment variables, PNG chunks and
 * forked children. TempDir and ScopedEnv undo their work on destruction. For a test under another
 * user, ReachableCopyOfSelf has to run in the parent while it still has its rights, and
 * DropToNobody then serves as the prepare step of InChild.
 */
#include "tests/support/TestSupport.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the X characters in place, so tmpl holds the
  // real name afterwards.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/pellora-test-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may leave read-only folders behind; open them up so removal succeeds.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The folder is opened before the iterator advances, because advancing is what descends into
    // it. Links are left out so that permissions outside the scratch folder stay as they are.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

// A file that cannot be opened reads as empty rather than throwing.
std::vector<uint8_t> ReadBytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::filesystem::path& p, const void* data, size_t size) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

void WriteBytes(const std::filesystem::path& p, const std::vector<uint8_t>& bytes) {
  WriteBytes(p, bytes.data(), bytes.size());
}

void WriteText(const std::filesystem::path& p, const std::string& text) {
  WriteBytes(p, text.data(), text.size());
}

CommandResult Run(const std::string& commandLine) {
  CommandResult r;
  // popen reads standard output alone, so standard error is joined to it.
  std::string cmd = commandLine + " 2>&1";
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) r.output.append(buf, n);
  int status = pclose(f);
  if (status != -1 && WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  return r;
}

std::string Quote(const std::string& arg) {
  std::string q = "'";
  for (char c : arg) {
    // A quote cannot be escaped inside single quotes, so the string is closed, an escaped quote
    // added and the string reopened: it's becomes 'it'\''s'.
    if (c == '\'') q += "'\\''";
    else q += c;
  }
  return q + "'";
}

bool HaveTool(const std::string& name) {
  if (!name.empty() && name[0] == '/') return access(name.c_str(), X_OK) == 0;
  return Run("command -v " + Quote(name) + " >/dev/null").exitCode == 0;
}

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  // old_ stays empty when the variable was unset, which lets the destructor tell that from an
  // empty value. Nested guards on one name must end in reverse order.
  if (const char* v = std::getenv(name)) old_ = v;
  if (value) setenv(name, value->c_str(), 1);
  else unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (old_) setenv(name_.c_str(), old_->c_str(), 1);
  else unsetenv(name_.c_str());
}

std::filesystem::path ReachableCopyOfSelf(const TempDir& dir) {
  namespace fs = std::filesystem;
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const fs::path copy = dir.path() / self.filename();
  fs::copy_file(self, copy, fs::copy_options::overwrite_existing);
  // This is mode 0755. The folder needs it as well, since mkdtemp makes it for its owner alone.
  const auto open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                    fs::perms::others_read | fs::perms::others_exec;
  fs::permissions(copy, open);
  fs::permissions(dir.path(), open);
  return copy;
}

std::filesystem::path SourceDir() { return PELLORA_SOURCE_DIR; }
std::filesystem::path BinaryDir() { return PELLORA_BINARY_DIR; }

void AppendBe32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (24 - 8 * i)));
}

void AppendPngChunk(std::vector<uint8_t>& b, const char* type, const std::vector<uint8_t>& data) {
  AppendBe32(b, uint32_t(data.size()));
  // Taken after the length is written, because the CRC covers the type and data but not the
  // length.
  const size_t start = b.size();
  b.insert(b.end(), type, type + 4);
  b.insert(b.end(), data.begin(), data.end());
  AppendBe32(b, uint32_t(crc32(0, b.data() + start, uInt(b.size() - start))));
}

std::string InChild(const std::function<void()>& prepare, const std::function<std::string()>& fn) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    prepare();
    const std::string out = fn();
    (void)!write(fds[1], out.data(), out.size());
    // Leaves without running the exit handlers and static destructors copied from the parent.
    _exit(0);
  }
  // While the parent holds a write end open, the read loop would never see the end of the stream.
  close(fds[1]);
  std::string out;
  char buffer[4096];
  // Reading comes before waiting: a child with more output than the pipe holds would otherwise
  // block while the parent waits for it. A child that exits during prepare yields an empty string.
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return out;
}

void DropToNobody() {
  // The user id goes last, since without root the groups can no longer be changed. On failure the
  // child exits, so fn never runs with the old rights.
  if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
      setresuid(65534, 65534, 65534) != 0)
    _exit(10);
}

}  // namespace testsupport
