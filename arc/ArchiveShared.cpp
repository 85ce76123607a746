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

namespace pellarc::detail {
namespace {

void AppendUtf8(std::string& out, uint32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// A number from the environment: absent, empty, over 15 characters or outside lo..hi is 0.
int EnvNumber(const char* name, long lo, long hi) {
  const char* text = std::getenv(name);
  if (!text || !*text || std::strlen(text) > 15) return 0;
  const long v = std::strtol(text, nullptr, 10);
  return v >= lo && v <= hi ? static_cast<int>(v) : 0;
}

}  // namespace

std::string ArcWideToUtf8(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (wchar_t c : text) AppendUtf8(out, static_cast<uint32_t>(c));
  return out;
}

std::string ToUtf8(std::wstring_view text) { return ArcWideToUtf8(text); }

std::wstring Utf8ToWide(std::string_view s) {
  std::wstring out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    const uint8_t b = p[i];
    if (b < 0x80) {
      out += static_cast<wchar_t>(b);
      ++i;
      continue;
    }
    size_t len = 0;
    uint32_t c = 0, min = 0;
    if (b >= 0xC2 && b <= 0xDF) len = 2, c = b & 0x1F, min = 0x80;
    else if (b >= 0xE0 && b <= 0xEF) len = 3, c = b & 0x0F, min = 0x800;
    else if (b >= 0xF0 && b <= 0xF7) len = 4, c = b & 0x07, min = 0x10000;
    bool ok = len != 0 && len <= n - i;
    for (size_t k = 1; ok && k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) ok = false;
      else c = (c << 6) | (p[i + k] & 0x3F);
    }
    if (ok && (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))) ok = false;
    if (ok) {
      out += static_cast<wchar_t>(c);
      i += len;
    } else {
      out += L'\xFFFD';
      ++i;
    }
  }
  return out;
}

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
  int v = remaining.load();
  while (v > 0)
    if (remaining.compare_exchange_weak(v, v - 1)) return true;
  return false;
}

}  // namespace pellarc::detail
