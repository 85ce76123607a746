// Extraction of a ZIP memory image into a temporary folder through the C interface; the
// folder beside the destination must stay empty whatever the names and links say.
#include <cstdint>

#include "fuzz/tq/ExtractFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto root = fuzztq::ScratchRoot("tq_zip_extract_fuzz");
  const fuzztq::ContainedExtraction run(root);
  tq_archive* archive = nullptr;
  if (tq_archive_open_memory(data, size, "f.zip", nullptr, nullptr, &archive) == TQ_OK) {
    run.Extract(archive);
    tq_archive_close(archive);
  }
  return 0;
}
