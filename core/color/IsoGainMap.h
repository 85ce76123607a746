// ISO 21496-1 gain maps: the metadata block, an HDR side channel from an SDR base and its
// map, and an SDR rendition from a PQ base and its map.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/Pellcore.h"

namespace pellcore::iso21496 {

struct Params {
  float gainMapMin[3] = {0, 0, 0};
  float gainMapMax[3] = {1, 1, 1};
  float gamma[3] = {1, 1, 1};
  float baseOffset[3] = {0, 0, 0};
  float alternateOffset[3] = {0, 0, 0};
  float baseHdrHeadroom = 0;
  float alternateHdrHeadroom = 0;
  bool useBaseColourSpace = false;
};

// Decoded gain-map samples; the cover size is that of the base the map spans (0 = the base's).
struct GainPlane {
  const uint8_t* data = nullptr;
  uint64_t rowBytes = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t channels = 0;  // 1 or 3
  uint32_t bitsPerSample = 8;  // 8 or 16; 16-bit samples are native-endian
  uint32_t coverWidth = 0;
  uint32_t coverHeight = 0;
};

// 0: unsigned 16-bit PQ samples; otherwise 32-bit float PQ samples.
enum class BaseSample : uint8_t { Uint16 = 0, Float32 = 1 };

bool ParseMetadata(const uint8_t* data, size_t size, Params& params);
bool BuildIsoGainMapSideChannel(ImageData& image, const uint8_t* base, uint32_t width, uint32_t height,
                                uint32_t baseStride, const float* linearLut, const float* gamutMatrix, bool hasAlpha,
                                bool alphaPremultiplied, const GainPlane& plane, const Params& params,
                                float displayBoost, const char* name, const CancelToken* token);
bool RenderSdrRendition(uint8_t* out, size_t outStride, const uint8_t* base, size_t baseStride, uint32_t width,
                        uint32_t height, uint32_t baseChannels, BaseSample sample, uint16_t transfer,
                        const float* gamutMatrix, const GainPlane& plane, const Params& params, const char* name,
                        const CancelToken* token);

}  // namespace pellcore::iso21496
