// Delivering item data of a ZIP archive.
#include "tq/zip/zip_archive.h"

namespace tq {

tq_result ZipArchive::extract(const std::vector<uint32_t>&, ExtractSink&, OpEnv&) {
  return TQ_UNSUPPORTED;
}

tq_result ZipArchive::read_item(uint64_t, uint64_t, OpEnv&, std::vector<uint8_t>& bytes,
                                bool& truncated) {
  bytes.clear();
  truncated = false;
  return TQ_UNSUPPORTED;
}

}  // namespace tq
