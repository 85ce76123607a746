// The JPEG XL module: libjxl and its thread runner, built into pellcore-jxl.so.
#include <cstring>

#include "core/decoders/DecoderModules.h"
#include "core/decoders/modules/DecoderFactoryTable.h"
#include "core/decoders/modules/jxl/JxlDecoder.h"

namespace {

pellcore::IDecoder* Build(pellcore::DecoderSlot& slot) { return slot.Emplace<pellcore::JxlImageDecoder>(); }

const pellcore::DecoderFactoryTable kJxlTable = {{plat::kModuleAbi, sizeof(pellcore::DecoderFactoryTable)}, Build};

}  // namespace

PELLORA_MODULE_ENTRY(const char* table, const void* hostAnchor) {
  if (!ModuleSharesHost(hostAnchor) || !table) return nullptr;
  if (std::strcmp(table, pellcore::kDecoderTableName) == 0) return &kJxlTable.head;
  return nullptr;
}
