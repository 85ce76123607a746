// The table pellcore-svg.so answers for kDecoderTableName.
#pragma once
#include "core/decoders/DecoderRoster.h"
#include "platform/modules/Modules.h"

namespace pellcore {

struct SvgTable {
  plat::ModuleTableHead head;
  IDecoder* (*build)(DecoderSlot& slot);
};

}  // namespace pellcore
