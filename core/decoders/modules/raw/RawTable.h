// The table pellcore-raw.so answers for kDecoderTableName: the factory table's members, then
// the preview-only road.
#pragma once
#include "core/decoders/DecoderRoster.h"
#include "platform/modules/Modules.h"

namespace pellcore {

struct RawTable {
  plat::ModuleTableHead head;
  IDecoder* (*build)(DecoderSlot& slot);
  bool (*loadEmbeddedPreview)(const uint8_t* data, size_t size, uint32_t maxW, uint32_t maxH, ImageData& out,
                              const CancelToken* token);
};

}  // namespace pellcore
