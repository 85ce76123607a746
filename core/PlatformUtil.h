// Buffer sizing, the per-decode memory budget, the monotonic clock and the UTF-8 / wide
// conversions that every part of the engine shares. All calls are safe from any thread.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace pellcore {

// Byte size of a 4-byte-per-pixel buffer, or 0 when refused: each side 1..65536 and at most
// 2^29 pixels, so the largest accepted buffer is 2 GiB.
uint64_t SafeCalcImageBuffer(uint32_t width, uint32_t height);

// Free plus reclaimable physical memory; false (and 0) when the query fails.
bool AvailablePhysicalMemory(uint64_t& bytes);

// Bytes one decode may take: "PELLORA_IMAGE_BUDGET_MB" (read at every call, clamped to
// 64..16384 MiB), else half the available memory, at least 256 MiB, at most 2 GiB.
uint64_t ImageDecodeBudgetBytes();

// Monotonic clock in ticks of 100 ns.
int64_t QpcNow();
double QpcToMs(int64_t ticks);
double QpcNowMs();
// Test seam: while set, QpcNowMs answers through this function (null restores the clock).
void SetClockMsForTesting(double (*nowMs)());

// Wide strings hold one code point per element. Invalid code points and ill-formed UTF-8
// become U+FFFD; neither conversion fails.
std::string WideToUtf8(std::wstring_view text);
std::wstring Utf8ToWide(std::string_view bytes);

// File-system paths are bytes, not always UTF-8. These two round-trip any byte string: a
// byte that is not part of well-formed UTF-8 becomes U+DC80 + byte (a lone surrogate no
// UTF-8 text can hold) and goes back to that byte; everything else converts as above.
std::wstring PathToWide(std::string_view bytes);
std::string WideToPath(std::wstring_view path);

}  // namespace pellcore
