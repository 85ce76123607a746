// The table a decoder module answers for kDecoderTableName: the factory of its decoder.
// Families that later hand the roster more functions append them after build.
#pragma once
#include "core/decoders/DecoderRoster.h"
#include "platform/modules/Modules.h"

namespace pellcore {

struct DecoderFactoryTable {
  plat::ModuleTableHead head;
  // The module's decoder built into slot.
  IDecoder* (*build)(DecoderSlot& slot);
};

}  // namespace pellcore
