// Functions the facade's backends share: files, text and the test hooks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "arc/ArchiveBackend.h"
#include "platform/fs/RegularFile.h"
#include "platform/unicode/Utf8.h"

namespace pellarc::detail {
namespace {

// A number from the environment: absent, empty, over 15 characters or outside lo..hi is 0.
int EnvNumber(const char* name, long lo, long hi) {
  const char* text = std::getenv(name);
  if (!text || !*text || std::strlen(text) > 15) return 0;
  // With lo at 1, as both callers pass it, text that is no number parses as 0 and counts as
  // absent; "12x" gives 12, since strtol stops at the first other character.
  const long v = std::strtol(text, nullptr, 10);
  return v >= lo && v <= hi ? static_cast<int>(v) : 0;
}

}  // namespace

std::string ArcWideToUtf8(std::wstring_view text) { return plat::unicode::WideToUtf8(text); }

std::string ToUtf8(std::wstring_view text) { return ArcWideToUtf8(text); }

std::wstring Utf8ToWide(std::string_view s) { return plat::unicode::Utf8ToWide(s, plat::unicode::BadUtf8::ReplaceByte); }

// Tests whole segments between backslashes only, so callers turn '/' into '\' first. For "a\..\b"
// the segments are "a" and then "..", which answers true; "a..b" and "..." pass.
bool HasDotDotSegment(std::wstring_view name) {
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find(L'\\', start);
    if (end == std::wstring_view::npos) end = name.size();
    if (name.substr(start, end - start) == L"..") return true;
    start = end + 1;
  }
  return false;
}

// The caller owns the descriptor and closes it. On failure the result is negative and size keeps
// its old value.
int OpenRegularFileRead(const std::wstring& path, uint64_t* size) {
  struct stat st {};
  const int fd = plat::OpenRegularFile(ArcWideToUtf8(path), st);
  if (fd >= 0 && size) *size = static_cast<uint64_t>(st.st_size);
  return fd;
}

double NowMs() {
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

// Writing through a volatile pointer keeps the compiler from dropping stores to text that is about
// to be cleared. The zeroing has to come before clear(), which sets the size to 0.
void Wipe(std::wstring& text) {
  volatile wchar_t* p = text.data();
  for (size_t i = 0; i < text.size(); ++i) p[i] = 0;
  text.clear();
}

void Wipe(std::string& text) {
  volatile char* p = text.data();
  for (size_t i = 0; i < text.size(); ++i) p[i] = 0;
  text.clear();
}

int InjectedStallMs() {
  static const int ms = EnvNumber("PELLORA_ARC_STALL_MS", 1, 600000);
  return ms;
}

bool TakeInjectedPoolFailure() {
  static std::atomic<int> remaining{EnvNumber("PELLORA_ARCPOOL_THROW", 1, 999)};
  // A failed exchange reloads v, so with a count of 3 exactly three calls get true, however many
  // threads ask.
  int v = remaining.load();
  while (v > 0)
    if (remaining.compare_exchange_weak(v, v - 1)) return true;
  return false;
}

}  // namespace pellarc::detail
