// SVG and gzip-compressed SVG drawn with librsvg and cairo into premultiplied BGRA8, scaled
// to fit the box (enlarging a small drawing). The markup is screened first (SvgScan.h).
// References to other files or URLs are never followed: the document has no base location,
// so librsvg refuses every external load.
#pragma once
#include <vector>

#include "core/decoders/IDecoder.h"

namespace pellcore {

class SvgDecoder final : public IDecoder {
 public:
  bool Decode(const std::wstring& path, uint32_t maxW, uint32_t maxH, ScaleMode mode, ImageData& out,
              const CancelToken* token) override;
  bool DecodeMemory(const uint8_t* data, size_t size, uint32_t maxW, uint32_t maxH, ScaleMode mode,
                    ImageData& out, const CancelToken* token) override;
};

// Inflates a gzip stream whole (at most 256 MiB); false on any error or an empty result.
bool InflateSvgz(const uint8_t* data, size_t size, std::vector<uint8_t>& out);

}  // namespace pellcore
