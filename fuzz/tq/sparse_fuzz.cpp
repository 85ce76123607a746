// Tar sparse members: the record text parsed, then the stored bytes expanded by the regions
// it gives (or by the map at the start of the data).
// Input: the record text, a NUL, then the stored bytes (their count is the stored size).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "tq/sevenzip/sparse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto* nul = static_cast<const uint8_t*>(std::memchr(data, 0, size));
  if (!nul) return 0;
  const std::string text(reinterpret_cast<const char*>(data), nul - data);
  const uint8_t* stored = nul + 1;
  const size_t storedSize = size - (nul - data) - 1;
  tq::SparseInfo info;
  if (!tq::parse_sparse_records(text, storedSize, info)) return 0;
  if (info.supported && info.segments.size() > tq::kMaxSparseRegions) __builtin_trap();
  uint64_t written = 0;
  tq::SparseExpander e(info, [&](uint64_t at, const uint8_t* b, size_t n) {
    // Every piece lies inside the expanded file and comes from the stored bytes.
    if (at > info.real_size || n > info.real_size - at) __builtin_trap();
    if (b < stored || b + n > stored + storedSize) __builtin_trap();
    written += n;
    return true;
  });
  for (size_t i = 0; i < storedSize; i += 61) e.feed(stored + i, std::min<size_t>(61, storedSize - i));
  if (written > storedSize) __builtin_trap();
  return 0;
}
