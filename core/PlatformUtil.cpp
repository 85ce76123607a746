#include "core/PlatformUtil.h"

#include <atomic>

#include "platform/time/Clock.h"
#include "platform/limits/ImageBudget.h"

namespace pellcore {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

const plat::Timebase& ClockTimebase() {
  static const plat::Timebase tb = [] {
    plat::Timebase t;
    if (!plat::QueryTimebase(t) || t.numer == 0 || t.denom == 0) t = plat::Timebase{};
    return t;
  }();
  return tb;
}

void AppendUtf8(std::string& out, uint32_t c) {
  if (c <= 0x7F) {
    out.push_back(static_cast<char>(c));
  } else if (c <= 0x7FF) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c <= 0xFFFF) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

uint64_t SafeCalcImageBuffer(uint32_t width, uint32_t height) { return plat::limits::BufferBytes(width, height); }

bool AvailablePhysicalMemory(uint64_t& bytes) { return plat::limits::AvailableMemory(bytes); }

uint64_t ImageDecodeBudgetBytes() { return plat::limits::DecodeBudgetBytes(); }

int64_t QpcNow() {
  const plat::Timebase& tb = ClockTimebase();
  uint64_t t = plat::AbsoluteTime();
  uint64_t divisor = static_cast<uint64_t>(tb.denom) * 100;
  // Split so that t * numer cannot overflow.
  uint64_t ticks = (t / divisor) * tb.numer + ((t % divisor) * tb.numer) / divisor;
  return static_cast<int64_t>(ticks);
}

double QpcToMs(int64_t ticks) { return static_cast<double>(ticks) * 1000.0 / 10000000.0; }

namespace {
std::atomic<double (*)()> g_clockMsForTesting{nullptr};
}  // namespace

double QpcNowMs() {
  if (double (*fake)() = g_clockMsForTesting.load(std::memory_order_acquire)) return fake();
  return QpcToMs(QpcNow());
}

void SetClockMsForTesting(double (*nowMs)()) { g_clockMsForTesting.store(nowMs, std::memory_order_release); }

std::string WideToUtf8(std::wstring_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  for (wchar_t wc : text) {
    uint32_t c = static_cast<uint32_t>(wc);
    if (c >= 0x110000 || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
    AppendUtf8(out, c);
  }
  return out;
}

std::wstring PathToWide(std::string_view bytes) {
  std::wstring out;
  out.reserve(bytes.size());
  const size_t n = bytes.size();
  for (size_t i = 0; i < n;) {
    const uint8_t b = static_cast<uint8_t>(bytes[i]);
    size_t len = 0;
    uint32_t value = 0, minimum = 0;
    if (b < 0x80) len = 1, value = b;
    else if ((b & 0xE0) == 0xC0) len = 2, value = b & 0x1F, minimum = 0x80;
    else if ((b & 0xF0) == 0xE0) len = 3, value = b & 0x0F, minimum = 0x800;
    else if ((b & 0xF8) == 0xF0) len = 4, value = b & 0x07, minimum = 0x10000;
    bool ok = len != 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) {
      const uint8_t c = static_cast<uint8_t>(bytes[i + k]);
      ok = (c & 0xC0) == 0x80;
      value = (value << 6) | (c & 0x3F);
    }
    ok = ok && value >= minimum && value < 0x110000 && (value & 0x1FF800) != 0xD800;
    if (!ok) {
      out.push_back(static_cast<wchar_t>(0xDC00 + b));  // b >= 0x80 here
      ++i;
      continue;
    }
    out.push_back(static_cast<wchar_t>(value));
    i += len;
  }
  return out;
}

std::string WideToPath(std::wstring_view path) {
  std::string out;
  out.reserve(path.size() + path.size() / 2);
  for (wchar_t wc : path) {
    uint32_t c = static_cast<uint32_t>(wc);
    if (c >= 0xDC80 && c <= 0xDCFF) {
      out.push_back(static_cast<char>(c - 0xDC00));
      continue;
    }
    if (c >= 0x110000 || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
    AppendUtf8(out, c);
  }
  return out;
}

std::wstring Utf8ToWide(std::string_view bytes) {
  std::wstring out;
  if (bytes.size() > 4) out.reserve(bytes.size());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    uint8_t b = static_cast<uint8_t>(bytes[i]);
    if (b < 0x80) {
      out.push_back(static_cast<wchar_t>(b));
      ++i;
      continue;
    }
    size_t len;
    uint32_t value;
    uint32_t minimum;
    if ((b & 0xE0) == 0xC0) {
      len = 2, value = b & 0x1F, minimum = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3, value = b & 0x0F, minimum = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4, value = b & 0x07, minimum = 0x10000;
    } else {
      out.push_back(static_cast<wchar_t>(kReplacement));
      ++i;
      continue;
    }
    size_t taken = 1;
    while (taken < len && i + taken < n &&
           (static_cast<uint8_t>(bytes[i + taken]) & 0xC0) == 0x80) {
      value = (value << 6) | (static_cast<uint8_t>(bytes[i + taken]) & 0x3F);
      ++taken;
    }
    if (taken < len) {
      // Truncated: one replacement for what was taken, resume at the breaking byte.
      out.push_back(static_cast<wchar_t>(kReplacement));
      i += taken;
      continue;
    }
    bool bad = (value & 0x1FF800) == 0xD800 || value >= 0x110000 || value < minimum;
    out.push_back(static_cast<wchar_t>(bad ? kReplacement : value));
    i += len;
  }
  return out;
}

}  // namespace pellcore
