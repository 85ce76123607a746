// The ALZ or EGG reader (PELLFUZZ_EGG) over a memory image: open, list every item, read each
// under a small limit and extract all into a temporary folder through the C interface.
// Nothing may land beside the destination, and a read never hands back more than its limit.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/tq/ExtractFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
#if PELLFUZZ_EGG
  static const char kMagic[4] = {'E', 'G', 'G', 'A'};
  const char* const name = "f.egg";
#else
  static const char kMagic[4] = {'A', 'L', 'Z', 1};
  const char* const name = "f.alz";
#endif
  if (size < 4 || std::memcmp(data, kMagic, 4) != 0) return -1;
  static const auto root = fuzztq::ScratchRoot("tq_alzegg_fuzz");
  const fuzztq::ContainedExtraction run(root);
  tq_open_options open{};
  open.password = "pw";
  tq_archive* archive = nullptr;
  if (tq_archive_open_memory(data, size, name, &open, nullptr, &archive) == TQ_OK) {
    const uint64_t count = tq_archive_count(archive);
    for (uint64_t i = 0; i < count && i < 64; ++i) {
      tq_item_info info;
      if (!tq_archive_item(archive, i, &info)) __builtin_trap();
      uint8_t* bytes = nullptr;
      uint64_t got = 0;
      bool cut = false;
      const uint64_t limit = 1 + (i % 3) * 4096;
      if (tq_archive_read_item(archive, i, limit, nullptr, nullptr, &bytes, &got, &cut) == TQ_OK && got > limit)
        __builtin_trap();
      tq_free(bytes);
    }
    run.Extract(archive);
    tq_archive_close(archive);
  }
  return 0;
}
