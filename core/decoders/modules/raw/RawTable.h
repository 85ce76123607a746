// The table pellcore-raw.so answers for kDecoderTableName: the factory table's members, then
// the preview-only road, and the preview the full decode would take, read from an open file.
#pragma once
#include "core/decoders/DecoderRoster.h"
#include "platform/modules/Modules.h"

namespace pellcore {

struct RawTable {
  plat::ModuleTableHead head;
  IDecoder* (*build)(DecoderSlot& slot);
  bool (*loadEmbeddedPreview)(const uint8_t* data, size_t size, uint32_t maxW, uint32_t maxH, ImageData& out,
                              const CancelToken* token);
  bool (*decodeAcceptedPreviewFile)(int fd, uint64_t size, uint32_t maxW, uint32_t maxH, ScaleMode mode,
                                    ImageData& out, const CancelToken* token);
};

}  // namespace pellcore
