// BPG still pictures: our own container reader (BpgFormat.h) over libde265, one HEVC stream
// for the colour planes and, with alpha, a second monochrome one; the first picture of an
// animation, at full size (a box of half the picture or less skips the in-loop filters).
// The container is read and its claims checked here; libde265 runs in the decode helper, a
// process of its own held to the decode budget and to 10 s (BpgRequest.h).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/Pellcore.h"
#include "core/decoders/IDecoder.h"
#include "core/decoders/modules/bpg/BpgFormat.h"
#include "core/decoders/modules/bpg/BpgRequest.h"

namespace pellcore {

class BpgDecoder final : public IDecoder {
 public:
  // A stale token stops the decode, not the file read before it.
  BpgDecoder() : IDecoder(false) {}
  bool DecodeMemory(const uint8_t* data, size_t size, uint32_t maxW, uint32_t maxH, ScaleMode mode,
                    ImageData& out, const CancelToken* token) override;
};

// What the decoder hands its helper for a file: the header read, the request, and both planes'
// streams rebuilt with their parameter sets. False for a file refused before any process starts
// (the container out of line, a claim past the decode budget, no NAL units). fields: the fixed
// fields the format table read for these bytes, or null.
struct BpgDecodeInput {
  bpg::Header header;
  bpgdecode::Request request;
  std::vector<uint8_t> streams;
  uint64_t held = 0;    // what the decode holds: the result and libde265's planes
  uint64_t budget = 0;  // the decode budget it was checked against
};
bool PrepareBpgDecode(const uint8_t* data, size_t size, const plat::formats::BpgClaim* fields, uint32_t maxW,
                      uint32_t maxH, BpgDecodeInput& in);

// Test seam: the decode helper's CPU seconds and wall milliseconds (0: the usual 10 s).
void SetBpgHelperLimitsForTest(uint32_t cpuSeconds, uint32_t wallMs);

}  // namespace pellcore
