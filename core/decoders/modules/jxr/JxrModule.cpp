// The JPEG XR module: jxrlib, built into pellcore-jxr.so.
#include <cstring>

#include "core/decoders/DecoderModules.h"
#include "core/decoders/modules/jxr/JxrDecoder.h"
#include "core/decoders/modules/jxr/JxrTable.h"

namespace {
// The head is the first member, so the pointer returned below is also the address of the whole
// table, whose size it records.
const pellcore::JxrTable kJxrTable = {{plat::kModuleAbi, sizeof(pellcore::JxrTable)}, pellcore::macjxr::DecodeJxr};
}  // namespace

PELLORA_MODULE_ENTRY(const char* table, const void* hostAnchor) {
  // The null test must precede strcmp, which cannot take a null name.
  if (!ModuleSharesHost(hostAnchor) || !table) return nullptr;
  if (std::strcmp(table, pellcore::kDecoderTableName) == 0) return &kJxrTable.head;
  return nullptr;
}
