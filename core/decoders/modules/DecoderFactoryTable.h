// The table a decoder module answers for kDecoderTableName: the factory of its decoder.
// Families that later hand the roster more functions append them after build.
#pragma once
#include <cstring>

#include "core/decoders/DecoderModules.h"
#include "core/decoders/DecoderRoster.h"
#include "platform/modules/Modules.h"

namespace pellcore {

struct DecoderFactoryTable {
  plat::ModuleTableHead head;
  // The module's decoder built into slot.
  IDecoder* (*build)(DecoderSlot& slot);
};

template <class Decoder>
IDecoder* BuildInSlot(DecoderSlot& slot) {
  return slot.Emplace<Decoder>();
}

}  // namespace pellcore

// The entry of a module whose only table is the factory of Decoder.
#define PELLORA_DECODER_MODULE(Decoder)                                                                \
  namespace {                                                                                          \
  const pellcore::DecoderFactoryTable kFactoryTable = {                                                \
      {plat::kModuleAbi, sizeof(pellcore::DecoderFactoryTable)}, pellcore::BuildInSlot<Decoder>};      \
  }                                                                                                    \
  PELLORA_MODULE_ENTRY(const char* table, const void* hostAnchor) {                                    \
    if (!ModuleSharesHost(hostAnchor) || !table) return nullptr;                                       \
    if (std::strcmp(table, pellcore::kDecoderTableName) == 0) return &kFactoryTable.head;              \
    return nullptr;                                                                                    \
  }
