/*
 * Passes size limits and text conversion on to the platform layer and turns its clock into 100 ns
 * ticks and milliseconds. QpcNowMs is where a test clock, while set, replaces the real one; QpcNow
 * itself ignores it.
 */
#include "core/PlatformUtil.h"

#include <atomic>

#include "platform/time/Clock.h"
#include "platform/limits/ImageBudget.h"
#include "platform/unicode/Utf8.h"

namespace pellcore {
namespace {

const plat::Timebase& ClockTimebase() {
  static const plat::Timebase tb = [] {
    plat::Timebase t;
    // A zero denom would make QpcNow divide by zero, so a failed or zero answer gives way to the
    // default timebase.
    if (!plat::QueryTimebase(t) || t.numer == 0 || t.denom == 0) t = plat::Timebase{};
    return t;
  }();
  return tb;
}

}  // namespace

uint64_t SafeCalcImageBuffer(uint32_t width, uint32_t height) { return plat::limits::BufferBytes(width, height); }

bool AvailablePhysicalMemory(uint64_t& bytes) { return plat::limits::AvailableMemory(bytes); }

uint64_t ImageDecodeBudgetBytes() { return plat::limits::DecodeBudgetBytes(); }

int64_t QpcNow() {
  const plat::Timebase& tb = ClockTimebase();
  uint64_t t = plat::AbsoluteTime();
  // The factor 100 turns nanoseconds into ticks: with numer 125 and denom 3, t = 1000 gives 3 *
  // 125 + 100 * 125 / 300 = 416.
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

using plat::unicode::BadUtf8;

std::string WideToUtf8(std::wstring_view text) { return plat::unicode::WideToUtf8(text); }

// Asks for a different treatment of malformed bytes than Utf8ToWide does, so the two are not
// interchangeable for file names.
std::wstring PathToWide(std::string_view bytes) { return plat::unicode::Utf8ToWide(bytes, BadUtf8::EscapeByte); }

std::string WideToPath(std::wstring_view path) { return plat::unicode::WideToUtf8(path, true); }

std::wstring Utf8ToWide(std::string_view bytes) { return plat::unicode::Utf8ToWide(bytes, BadUtf8::ReplacePiece); }

}  // namespace pellcore
