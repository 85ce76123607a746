// BPG still pictures: our own container reader (BpgFormat.h) over libde265, one HEVC stream
// for the colour planes and, with alpha, a second monochrome one; the first picture of an
// animation. Full size: the box and the mode are not used.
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

}  // namespace pellcore
