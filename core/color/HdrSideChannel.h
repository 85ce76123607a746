// The HDR gate and the half-float side channel that travels beside the SDR bitmap: the
// process-wide switches that say whether side channels are wanted and how bright they may
// be, and the builders every producer goes through.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/Pellcore.h"

namespace pellcore::hdr {

// Sample format of CICP rows: unsigned 16-bit integers scaled by 2^bitDepth - 1, or floats.
enum class CicpSample : uint8_t { Uint16 = 0, Float32 = 1 };

inline constexpr uint32_t kMaxSideChannelSide = 16384;

void SetGate(bool enabled, float maxBoost);
// The gate is open and no side-channel-off scope is open on the calling thread.
bool GateEnabled();
float MaxDisplayBoost();
void SetPqAbsolute(float boost);
float PqAbsoluteBoost();

class ScopedSideChannelOff {
 public:
  ScopedSideChannelOff();
  ~ScopedSideChannelOff();
  ScopedSideChannelOff(const ScopedSideChannelOff&) = delete;
  ScopedSideChannelOff& operator=(const ScopedSideChannelOff&) = delete;
};
void EnterSideChannelOff();
void LeaveSideChannelOff();

// 65536 floats indexed by the raw half pattern; infinities read as +-65504, NaN as zero.
const float* HalfToFloatTable();
// Round to nearest even; no subnormals (below 2^-14 is zero); non-finite and >= 65536 clamp
// to +-65504.
uint16_t FloatToHalf(float value);

// Returns a pointer to `channels` floats per pixel of row `row`, or null when it cannot.
using SideRowFn = const float* (*)(void* context, uint32_t row);

// Converts rows to halves (through matrix when given), rolls highlights off to headroom and
// attaches the result when it exceeds SDR by more than 2 %.
bool BuildSideChannel(ImageData& image, uint32_t width, uint32_t height, uint32_t channels,
                      SideRowFn row, void* context, const float* matrix, float headroom,
                      bool premultiply, const char* tag, const CancelToken* token);

// Side channel from PQ (16), HLG (18) or linear (8) rows described by CICP code points.
bool BuildCicpSideChannel(ImageData& image, const uint8_t* data, size_t rowStride,
                          uint32_t width, uint32_t height, uint32_t channels, CicpSample sample,
                          int bitDepth, uint16_t transfer, uint16_t primaries, const char* tag,
                          const CancelToken* token);

}  // namespace pellcore::hdr
