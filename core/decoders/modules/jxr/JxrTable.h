// What the roster takes from the JPEG XR module ("pellcore-jxr.so"): jxrlib's decode of a
// buffer with the JPEG XR signature.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/Pellcore.h"
#include "platform/modules/Modules.h"

namespace pellcore {

struct JxrTable {
  plat::ModuleTableHead head;
  bool (*decode)(const uint8_t* data, size_t size, uint32_t maxW, uint32_t maxH, ScaleMode mode, ImageData& out,
                 const CancelToken* token);
};

}  // namespace pellcore
