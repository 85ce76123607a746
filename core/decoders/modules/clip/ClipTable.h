// The table pellcore-clip.so answers for kDecoderTableName.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/Pellcore.h"
#include "platform/modules/Modules.h"

namespace pellcore {

struct ClipTable {
  plat::ModuleTableHead head;
  bool (*decodePreview)(const uint8_t* data, size_t size, uint32_t maxW, uint32_t maxH, ScaleMode mode,
                        ImageData& out, const CancelToken* token);
};

}  // namespace pellcore
