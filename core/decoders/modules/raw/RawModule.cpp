// The camera RAW module: LibRaw, built into pellcore-raw.so.
#include <cstring>

#include "core/decoders/DecoderModules.h"
#include "core/decoders/modules/raw/LibRawDecoder.h"
#include "core/decoders/modules/raw/RawTable.h"

namespace {

// The factory places the decoder in the slot the caller supplies, and hands back what Emplace
// returns.
pellcore::IDecoder* Build(pellcore::DecoderSlot& slot) { return slot.Emplace<pellcore::LibRawDecoder>(); }

// The values follow RawTable's member order, and the size in the head is that of the whole table,
// not of the head alone.
const pellcore::RawTable kRawTable = {{plat::kModuleAbi, sizeof(pellcore::RawTable)}, Build,
                                      pellcore::LibRawDecoder::LoadEmbeddedPreview,
                                      pellcore::LibRawDecoder::DecodeAcceptedPreviewFile};

}  // namespace

PELLORA_MODULE_ENTRY(const char* table, const void* hostAnchor) {
  if (!ModuleSharesHost(hostAnchor) || !table) return nullptr;
  if (std::strcmp(table, pellcore::kDecoderTableName) == 0) return &kRawTable.head;
  return nullptr;
}
