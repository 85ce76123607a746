// Small helpers shared by the tests: scratch folders, files, tools and environment.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

std::vector<uint8_t> ReadBytes(const std::filesystem::path& p);
void WriteBytes(const std::filesystem::path& p, const void* data, size_t size);
void WriteBytes(const std::filesystem::path& p, const std::vector<uint8_t>& bytes);
void WriteText(const std::filesystem::path& p, const std::string& text);

struct CommandResult {
  int exitCode = -1;   // -1 when the command could not be started or was killed
  std::string output;  // standard output and standard error together
};
// Runs a shell command line (/bin/sh -c) and captures its output.
CommandResult Run(const std::string& commandLine);
// Quotes one argument for a shell command line.
std::string Quote(const std::string& arg);
// True when an executable of that name is on PATH or an absolute path that exists.
bool HaveTool(const std::string& name);

// Sets (or with nullopt unsets) an environment variable for the guard's lifetime.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Copies the running test executable into the folder and opens both to every user, so a
// child dropped to another uid can run it wherever the build tree lies (CI may build under
// a folder only root can enter). Answers the copy's path.
std::filesystem::path ReachableCopyOfSelf(const TempDir& dir);

// Runs fn in a forked child after prepare, which may change root or drop privileges without
// touching this process, and answers what fn returned.
std::string InChild(const std::function<void()>& prepare, const std::function<std::string()>& fn);
// For InChild: become user and group nobody (65534) without supplementary groups.
void DropToNobody();

// Byte layouts no tool writes, built by the tests: a big-endian u32, and a PNG chunk
// (length, type, data, CRC) appended to b.
void AppendBe32(std::vector<uint8_t>& b, uint32_t v);
void AppendPngChunk(std::vector<uint8_t>& b, const char* type, const std::vector<uint8_t>& data);

// The repository's source folder and the build folder the tests were built in.
std::filesystem::path SourceDir();
std::filesystem::path BinaryDir();

}  // namespace testsupport
