// The HEIF module: libheif and its codecs, built into pellcore-heif.so.
#include <cstring>

#include "core/decoders/DecoderModules.h"
#include "core/decoders/modules/DecoderFactoryTable.h"
#include "core/decoders/modules/heif/HeifDecoder.h"

namespace {

pellcore::IDecoder* Build(pellcore::DecoderSlot& slot) { return slot.Emplace<pellcore::HeifDecoder>(); }

const pellcore::DecoderFactoryTable kHeifTable = {{plat::kModuleAbi, sizeof(pellcore::DecoderFactoryTable)}, Build};

}  // namespace

PELLORA_MODULE_ENTRY(const char* table, const void* hostAnchor) {
  if (!ModuleSharesHost(hostAnchor) || !table) return nullptr;
  if (std::strcmp(table, pellcore::kDecoderTableName) == 0) return &kHeifTable.head;
  return nullptr;
}
