// The DDS decoder: the DXGI, FourCC and cube-map road and the bit-mask road, with the HDR
// gate open so the float roads build their side channels too.
#include <cstddef>
#include <cstdint>

#include "core/color/HdrSideChannel.h"
#include "core/decoders/DdsDecoder.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pellfuzz::UseSmallDecodeBudget();
  pellcore::hdr::SetGate(true, 4.0f);
  return 0;
}

namespace {
void Check(const pellcore::ImageData& out) {
  if (!out.Valid() || out.stride < out.width * 4) __builtin_trap();
  volatile uint8_t last = out.pixels[size_t(out.stride) * (out.height - 1) + size_t(out.width) * 4 - 1];
  (void)last;
  if (out.hdrSide && (out.hdrSideWidth == 0 || out.hdrSideHeight == 0)) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4 || data[0] != 'D' || data[1] != 'D' || data[2] != 'S' || data[3] != ' ') return -1;
  pellcore::DdsDecoder dds;
  pellcore::ImageData out;
  if (dds.DecodeMemory(data, size, 64, 64, pellcore::ScaleMode::Thumbnail, out, nullptr)) Check(out);
  pellcore::ImageData masked;
  if (dds.DecodeLegacyMasked(data, size, masked, nullptr)) Check(masked);
  return 0;
}
