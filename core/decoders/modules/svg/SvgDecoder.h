// SVG and gzip-compressed SVG drawn with librsvg and cairo into premultiplied BGRA8, scaled
// to fit the box (enlarging a small drawing). The markup is screened first (SvgScan.h), then
// drawn in the render helper, a process of its own held to the decode budget and to 10 s
// (SvgRequest.h): a crash, an overrun or a cancel there fails this decode only.
// References to other files or URLs are never followed: the document has no base location,
// so librsvg refuses every external load.
#pragma once
#include <vector>

#include "core/decoders/IDecoder.h"

namespace pellcore {

class SvgDecoder final : public IDecoder {
 public:
  bool DecodeMemory(const uint8_t* data, size_t size, uint32_t maxW, uint32_t maxH, ScaleMode mode,
                    ImageData& out, const CancelToken* token) override;
};

// Test seams: the render helper's CPU seconds and wall milliseconds (0: the usual 10 s), and
// whether the markup screen's refusals apply (off: only the helper's limits hold a document).
void SetSvgHelperLimitsForTest(uint32_t cpuSeconds, uint32_t wallMs);
void SetSvgPrescanForTest(bool on);

// Inflates a gzip stream whole (at most 256 MiB); false on any error or an empty result.
bool InflateSvgz(const uint8_t* data, size_t size, std::vector<uint8_t>& out);

}  // namespace pellcore
