// HDR through the platform codec: byte probes that say whether a JPEG or HEIF carries a gain
// map, and the side channel built from the codec's HDR rendition of the same bytes, drawn
// upright band by band.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/Pellcore.h"

namespace plat {
class ImageSource;
}

namespace pellcore {

namespace machdr {

// The platform decodes straight to HDR (the system version it stands in for is 14 or later).
bool HdrDecodeAvailable();
// A gain-map marker (UltraHDR XMP, the ISO URN near the start of an APP2) in the primary's
// segments or in those of the second image of its MPF index.
bool ProbeJpegGainMap(const uint8_t* data, size_t size);
// An ISOBMFF file naming a "tmap" item within its first 256 KiB.
bool ProbeHeifGainMap(const uint8_t* data, size_t size);
// The HDR rendition of the source's primary image, turned upright by orientation (EXIF
// 1..8, others count as 1), as image's side channel. name null = "imageio-hdr".
bool BuildSideChannelFromSource(const plat::ImageSource* source, ImageData& image, float displayBoost,
                                const char* name, const CancelToken* token, int orientation);
// The same over bytes wrapped without copying.
bool BuildSideChannelFromMemory(const uint8_t* data, size_t size, ImageData& image, float displayBoost,
                                const char* name, const CancelToken* token, int orientation);

namespace detail {
// Rows per band of an upright picture outWidth wide (at most outHeight).
uint32_t RowsPerBand(uint32_t outWidth, uint32_t outHeight);
// The upright HDR picture and the shown one lie on clearly different axes.
bool AxesContradict(uint64_t outWidth, uint64_t outHeight, uint64_t shownWidth, uint64_t shownHeight);
}  // namespace detail

}  // namespace machdr

inline bool IsUltraHdrJpeg(const uint8_t* data, size_t size) { return machdr::ProbeJpegGainMap(data, size); }
// image must hold pixels; the side channel comes from the platform's gain-map HDR decode.
bool DecodeUltraHdrLinear(const uint8_t* data, size_t size, ImageData& image, float displayBoost,
                          const CancelToken* token);
// A HEIF whose gain map is a "tmap" item.
bool DecodeGainMapContainerLinear(const uint8_t* data, size_t size, ImageData& image, float displayBoost,
                                  const CancelToken* token);

}  // namespace pellcore
