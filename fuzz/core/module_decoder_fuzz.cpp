// A decoder of a module (HEIF, AVIF, JPEG XL; FreeImage's formats and QOI through the QOI
// row's detecting decoder), reached through the roster as the loader reaches it, with the HDR gate open so the 16-bit and float roads run too
// (and, for HEIF, the tmap gain map the loader reads next).
#include <cstddef>
#include <cstdint>

#include "core/color/ColorManagement.h"
#include "core/color/HdrSideChannel.h"
#include "core/loader/ImageFormats.h"
#include "core/decoders/PlatformHdr.h"
#include "fuzz/FuzzSupport.h"

// The module carries its own copy of the engine, bound to this executable's; ASan would take
// the second registration of each engine global for an ODR clash (also when a finding is
// replayed by hand).
extern "C" const char* __asan_default_options() { return "detect_odr_violation=0"; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pellfuzz::UseSmallDecodeBudget();
  pellcore::hdr::SetGate(true, 4.0f);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pellcore::DecoderSlot slot;
  pellcore::IDecoder* decoder = nullptr;
  for (const pellcore::ImageFormat& row : pellcore::ImageFormats())
    if (row.sniff && row.code == PELLFUZZ_FORMAT) decoder = pellcore::BuildDecoder(row, slot);
  if (!decoder) __builtin_trap();  // the module must load
  pellcore::ImageData out;
  if (decoder->DecodeMemory(data, size, 64, 64, pellcore::ScaleMode::Thumbnail, out, nullptr)) {
    if (!out.Valid() || out.stride < out.width * 4) __builtin_trap();
    volatile uint8_t last = out.pixels[size_t(out.stride) * (out.height - 1) + size_t(out.width) * 4 - 1];
    (void)last;
    if (out.hdrSide && (out.hdrSideWidth == 0 || out.hdrSideHeight == 0)) __builtin_trap();
    // The loader's next step on a HEIF: the gain map of a tmap item.
    if (PELLFUZZ_FORMAT == pellcore::kFormatHeif && !out.hdrSide &&
        pellcore::DecodeGainMapContainerLinear(data, size, out, 4.0f, nullptr) &&
        (!out.hdrSide || out.hdrSideWidth == 0 || out.hdrSideHeight == 0))
      __builtin_trap();
  }
  pellcore::ShutdownColorManagement();
  return 0;
}
