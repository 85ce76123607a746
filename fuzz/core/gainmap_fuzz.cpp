// Gain-map JPEGs: the marker walk, then the gain-map facts (MPF index, UltraHDR XMP, ISO
// 21496-1 metadata) read from the primary image's segments.
#include <cstddef>
#include <cstdint>

#include "platform/imageio/GainMap.h"
#include "platform/formats/JpegMarkers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  plat::formats::JpegMarkers markers;
  if (!plat::formats::ReadJpegMarkers(data, size, markers)) return 0;
  const plat::imageio::GainMapInfo info = plat::imageio::ReadGainMapInfo(data, size, markers);
  if (info.map && (info.map < data || info.map > data + size || info.mapSize > size_t(data + size - info.map)))
    __builtin_trap();
  (void)info.Headroom();
  return 0;
}
