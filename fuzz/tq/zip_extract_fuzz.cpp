// Extraction of a ZIP memory image into a temporary folder through the C interface; the
// folder beside the destination must stay empty whatever the names and links say.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tq/tq.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fs::path root = [] {
    char pattern[] = "/tmp/tq_zip_extract_fuzz.XXXXXX";
    const char* made = mkdtemp(pattern);
    if (!made) abort();
    return fs::path(made);
  }();
  const fs::path dest = root / "d";
  fs::create_directory(dest);
  tq_archive* archive = nullptr;
  if (tq_archive_open_memory(data, size, "f.zip", nullptr, nullptr, &archive) == TQ_OK) {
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
