// The camera RAW decoder: LibRaw's parsers over the file, the embedded preview through the
// JPEG decoder, and the development at half size into a small box.
#include <cstddef>
#include <cstdint>

#include "core/color/ColorManagement.h"
#include "core/decoders/modules/raw/LibRawDecoder.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pellfuzz::UseSmallDecodeBudget();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return -1;
  {
    pellcore::LibRawDecoder decoder;
    pellcore::ImageData out;
    if (decoder.DecodeMemory(data, size, 64, 64, pellcore::ScaleMode::Thumbnail, out, nullptr) &&
        (!out.Valid() || out.stride < out.width * 4))
      __builtin_trap();
  }
  {
    pellcore::ImageData out;
    if (pellcore::LibRawDecoder::LoadEmbeddedPreview(data, size, 64, 64, out, nullptr) && !out.Valid())
      __builtin_trap();
  }
  pellcore::ShutdownColorManagement();
  return 0;
}
