// ISO 21496-1 gain maps stored as a "tmap" derived item: its metadata is the item's data (a
// version byte, then the ISO block), its first "dimg" reference the base (the primary), its
// second the gain-map image.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/Pellcore.h"
#include "core/decoders/modules/heif/HeifTable.h"

namespace pellcore {

bool HeifTmapSideChannel(const uint8_t* data, size_t size, ImageData& image, float displayBoost,
                         const CancelToken* token);
bool AvifTmapSideChannel(const uint8_t* data, size_t size, const TmapBase& base, ImageData& image,
                         float displayBoost, const CancelToken* token);
bool AvifTmapRendition(const uint8_t* data, size_t size, uint8_t* out, size_t outStride, const uint8_t* base,
                       size_t baseStride, uint32_t width, uint32_t height, uint32_t channels, uint16_t primaries,
                       uint32_t coverWidth, uint32_t coverHeight, const CancelToken* token);

}  // namespace pellcore
