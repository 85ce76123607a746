// The tag dump: every container walker with a dump, the directory rows, XMP flattening, the
// ICC summary and the AI-generation stages with their JSON readers.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/meta/MetaDump.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pellcore::MetaDump dump;
  if (!pellcore::ParseMetaDump(data, size, L"heic", dump)) return 0;
  // The dump stays bounded whatever the input claims.
  if (dump.rows.size() > 1024 || dump.xmp.size() > 256) __builtin_trap();
  for (const auto& row : dump.xmp)
    if (row.second.size() > 8192) __builtin_trap();
  for (const auto& row : dump.ai)
    if (row.second.size() > 1048576 + 16) __builtin_trap();
  return 0;
}
