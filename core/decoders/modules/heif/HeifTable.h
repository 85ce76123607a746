// The table pellcore-heif.so answers for kDecoderTableName: the factory table's members, then
// the ISO 21496-1 gain maps that HEIF and AVIF files carry as a "tmap" item.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/Pellcore.h"
#include "core/decoders/DecoderRoster.h"
#include "platform/modules/Modules.h"

namespace pellcore {

// An SDR base the caller decoded, BGRA8 rows, and how to take it to linear light.
struct TmapBase {
  const uint8_t* pixels = nullptr;
  uint32_t width = 0, height = 0, stride = 0;
  bool hasAlpha = false, premultiplied = false;
  const float* linearLut = nullptr;  // 256 entries
  const float* gamutMatrix = nullptr;  // 3 x 3 into BT.709, or null
  uint32_t coverWidth = 0, coverHeight = 0;  // the area the map spans (0: the base's)
};

struct HeifTable {
  plat::ModuleTableHead head;
  IDecoder* (*build)(DecoderSlot& slot);
  // A HEIF whose primary is the base of a "tmap" item: the HDR side channel of image (the
  // shown, upright picture), the gain map turned by the primary's rotation and mirror.
  bool (*heifTmapSideChannel)(const uint8_t* data, size_t size, ImageData& image, float displayBoost,
                              const CancelToken* token);
  // An AVIF's "tmap" item read through libheif, applied to the base its own decoder made (as
  // stored: no transformation is applied to either).
  bool (*avifTmapSideChannel)(const uint8_t* data, size_t size, const TmapBase& base, ImageData& image,
                              float displayBoost, const CancelToken* token);
  // An AVIF whose PQ base (16-bit RGB or RGBA rows) points through its "tmap" item towards
  // SDR: the SDR rendition into out (BGRA8); false when there is none to render.
  bool (*avifTmapRendition)(const uint8_t* data, size_t size, uint8_t* out, size_t outStride, const uint8_t* base,
                            size_t baseStride, uint32_t width, uint32_t height, uint32_t channels, uint16_t primaries,
                            uint32_t coverWidth, uint32_t coverHeight, const CancelToken* token);
};

}  // namespace pellcore
