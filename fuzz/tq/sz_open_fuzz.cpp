// Opening and listing an archive from memory through the 7-Zip plug-in (loaded once per
// process): format detection, the 7z pre-check, nesting and compressed tar, the listing.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz/tq/SzFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::unique_ptr<tq::Archive> a = fuzztq::OpenSevenZip(data, size);
  if (!a) return 0;
  uint64_t sum = 0;
  for (const tq::Item& it : a->items) sum += it.path.size() + it.size;
  (void)a->format();
  (void)a->format_name();
  (void)a->set_codepage(932);
  return sum == 1 ? 1 : 0;
}
