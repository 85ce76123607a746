// The ALZ or EGG reader (PELLFUZZ_EGG) over a memory image: open, list every item, read each
// under a small limit and extract all into a temporary folder through the C interface.
// Nothing may land beside the destination, and a read never hands back more than its limit.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "tq/tq.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
#if PELLFUZZ_EGG
  static const char kMagic[4] = {'E', 'G', 'G', 'A'};
  const char* const name = "f.egg";
#else
  static const char kMagic[4] = {'A', 'L', 'Z', 1};
  const char* const name = "f.alz";
#endif
  if (size < 4 || std::memcmp(data, kMagic, 4) != 0) return -1;
  static const fs::path root = [] {
    char pattern[] = "/tmp/tq_alzegg_fuzz.XXXXXX";
    const char* made = mkdtemp(pattern);
    if (!made) abort();
    return fs::path(made);
  }();
  const fs::path dest = root / "d";
  fs::create_directory(dest);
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
    tq_extract_options options;
    tq_extract_options_default(&options);
    const std::string d = dest.string();
    options.destination = d.c_str();
    options.threads = 2;
    options.download_mark = 0;
    (void)tq_archive_extract(archive, &options, nullptr, 0, nullptr, nullptr, nullptr);
    tq_archive_close(archive);
  }
  for (const auto& e : fs::directory_iterator(root))
    if (e.path() != dest) abort();  // something landed outside the destination
  fs::remove_all(dest);
  return 0;
}
