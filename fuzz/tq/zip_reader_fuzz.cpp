// The ZIP reader over a memory image: end record, ZIP64, the directory, names; then the
// spans, header tests and reads of the first items under a small limit.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tq/ops/op_env.h"
#include "tq/zip/zip_archive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tq::ZipArchive zip;
  tq::OpenParams params;
  params.memory = data;
  params.memory_size = size;
  if (zip.open(params) != TQ_OK) return 0;
  tq::OpEnv env(nullptr, nullptr, nullptr, 1, 0);
  for (size_t i = 0; i < zip.entries.size() && i < 8; ++i) {
    uint64_t start = 0, length = 0;
    (void)zip.entry_span(i, start, length);
    if (zip.entries[i].encrypted()) {
      (void)zip.password_matches(i, "pw");
      (void)zip.password_decodes(i, "pw");
      continue;
    }
    tq::ItemBytes bytes;
    bool truncated = false;
    (void)zip.read_item(i, 1 << 16, env, bytes, truncated);
  }
  (void)zip.set_codepage(949);
  return 0;
}
