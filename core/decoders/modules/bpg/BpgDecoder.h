// BPG still pictures: our own container reader (BpgFormat.h) over libde265, one HEVC stream
// for the colour planes and, with alpha, a second monochrome one; the first picture of an
// animation, at full size (a box of half the picture or less skips the in-loop filters).
// The container is read and its claims checked here; libde265 runs in the decode helper, a
// process of its own held to the decode budget and to 10 s (BpgRequest.h).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/Pellcore.h"
#include "core/decoders/IDecoder.h"

namespace pellcore {

class BpgDecoder final : public IDecoder {
 public:
  // A stale token stops the decode, not the file read before it.
  BpgDecoder() : IDecoder(false) {}
  bool DecodeMemory(const uint8_t* data, size_t size, uint32_t maxW, uint32_t maxH, ScaleMode mode,
                    ImageData& out, const CancelToken* token) override;
};

// Test seam: the decode helper's CPU seconds and wall milliseconds (0: the usual 10 s).
void SetBpgHelperLimitsForTest(uint32_t cpuSeconds, uint32_t wallMs);

}  // namespace pellcore
