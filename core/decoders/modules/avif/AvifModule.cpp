// The AVIF module: libavif and dav1d, built into pellcore-avif.so.
#include <cstring>

#include "core/decoders/DecoderModules.h"
#include "core/decoders/modules/DecoderFactoryTable.h"
#include "core/decoders/modules/avif/AvifDecoder.h"

namespace {

pellcore::IDecoder* Build(pellcore::DecoderSlot& slot) { return slot.Emplace<pellcore::AvifDecoder>(); }

const pellcore::DecoderFactoryTable kAvifTable = {{plat::kModuleAbi, sizeof(pellcore::DecoderFactoryTable)}, Build};

}  // namespace

PELLORA_MODULE_ENTRY(const char* table, const void* hostAnchor) {
  if (!ModuleSharesHost(hostAnchor) || !table) return nullptr;
  if (std::strcmp(table, pellcore::kDecoderTableName) == 0) return &kAvifTable.head;
  return nullptr;
}
