// JPEG XL through libjxl and its thread-pool runner: bare codestreams and containers, at
// full size and upright (libjxl applies the stored orientation), the first frame of an
// animation. A picture whose full-size copy would not fit the decode budget comes out
// reduced into the box instead, in this process or in the decode helper. The main pass is
// 8-bit RGB(A); PQ and HLG files get a second, float pass that tone-maps the SDR picture and
// gives the HDR side channel.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/Pellcore.h"
#include "core/decoders/IDecoder.h"

namespace pellcore {

class JxlImageDecoder final : public IDecoder {
 public:
  // The box is used only for a picture too large for the budget at full size; the mode is
  // not used.
  bool DecodeMemory(const uint8_t* data, size_t size, uint32_t maxW, uint32_t maxH, ScaleMode mode,
                    ImageData& out, const CancelToken* token) override;
};

// The ISO 21496-1 gain map of a "jhgm" box: metadata and gain-map codestream, pointing into
// the file's bytes.
struct JhgmRef {
  const uint8_t* metadata = nullptr;
  size_t metadataSize = 0;
  const uint8_t* codestream = nullptr;
  size_t codestreamSize = 0;
};

// Walks the file's boxes to the first "jhgm" box; true when it holds a usable gain map.
bool FindJhgmBox(const uint8_t* data, size_t size, JhgmRef& out);

// Test seam: called with each libjxl event of the main pass, as it arrives.
void SetJxlEventHookForTesting(void (*hook)(int status));

}  // namespace pellcore
