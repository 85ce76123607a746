// Gain-map JPEGs (UltraHDR XMP and ISO 21496-1 metadata): the map is found through the MPF
// index and applied to the SDR base to rebuild the HDR rendition in linear floats.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/graphics/Image.h"

namespace plat::formats {
struct JpegMarkers;
}

namespace plat::imageio {

using formats::JpegMarkers;

struct GainMapInfo {
  bool present = false;
  // log2 values, per channel
  float gainMapMin[3] = {0, 0, 0};
  float gainMapMax[3] = {1, 1, 1};
  float gamma[3] = {1, 1, 1};
  float offsetSdr[3] = {1 / 64.f, 1 / 64.f, 1 / 64.f};
  float offsetHdr[3] = {1 / 64.f, 1 / 64.f, 1 / 64.f};
  float hdrCapacityMin = 0;
  float hdrCapacityMax = 1;
  const uint8_t* map = nullptr;  // the gain-map JPEG
  size_t mapSize = 0;
  double Headroom() const;
};

GainMapInfo ReadGainMapInfo(const uint8_t* data, size_t size, const JpegMarkers& primary);
// Parses one hdrgm value (attribute, element or rdf:Seq of three); returns how many were read.
int ReadXmpFloats(std::string_view xmp, std::string_view name, float out[3]);
// The fields of an ISO 21496-1 binary gain-map metadata block, each numerator / denominator
// in double precision, before any policy on their values.
struct IsoGainMapFields {
  uint16_t writerVersion = 0;
  uint8_t flags = 0;  // bit 7 multichannel, bit 6 base colour space, bit 3 common denominator
  int channels = 1;
  double baseHeadroom = 0, alternateHeadroom = 0;
  double gainMapMin[3] = {}, gainMapMax[3] = {}, gamma[3] = {}, baseOffset[3] = {}, alternateOffset[3] = {};
};
// False when the block is cut short, its minimum version is not 0 or a denominator is 0.
// A single-channel block fills channel 0 only.
bool ReadIsoGainMapFields(std::string_view bytes, IsoGainMapFields& out);
// Parses ISO 21496-1 binary gain-map metadata (the bytes after the URN). False when malformed.
bool ReadIsoGainMapMetadata(std::string_view bytes, GainMapInfo& info);
// The gain of every map code: 2 to the power of logMin + (logMax - logMin) * (code / (entries - 1))
// ^ invGamma, negated towards SDR. Both gain-map readers apply their maps through it.
void FillGainTable(float* table, uint32_t entries, float logMin, float logMax, float invGamma, bool towardsHdr);
// HDR rendition: float RGBA premultiplied, extended linear sRGB, with content headroom set.
ImageRef ApplyGainMap(const Image& base, const GainMapInfo& info);

}  // namespace plat::imageio
