// The JPEG XR decoder (jxrlib behind our header checks), with the HDR gate open so the float
// formats build their side channels too; linked from the module's source.
#include <cstddef>
#include <cstdint>

#include "core/color/HdrSideChannel.h"
#include "core/decoders/modules/jxr/JxrDecoder.h"
#include "fuzz/FuzzSupport.h"
#include "platform/formats/Signatures.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pellfuzz::UseSmallDecodeBudget();
  pellcore::hdr::SetGate(true, 4.0f);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!plat::formats::sig::IsJpegXr(data, size)) return -1;
  pellcore::ImageData out;
  if (pellcore::macjxr::DecodeJxr(data, size, 64, 64, pellcore::ScaleMode::FullQuality, out, nullptr)) {
    if (!out.Valid() || out.stride < out.width * 4) __builtin_trap();
    volatile uint8_t last = out.pixels[size_t(out.stride) * (out.height - 1) + size_t(out.width) * 4 - 1];
    (void)last;
    if (out.hdrSide && (out.hdrSideWidth == 0 || out.hdrSideHeight == 0)) __builtin_trap();
  }
  return 0;
}
