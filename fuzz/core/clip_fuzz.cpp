// The CLIP Studio preview reader: the chunk walk, the signature search, SQLite over the
// database it finds and the PNG it takes from there.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/color/ColorManagement.h"
#include "core/decoders/modules/clip/ClipPreview.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pellfuzz::UseSmallDecodeBudget();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8 || std::memcmp(data, "CSFCHUNK", 8) != 0) return -1;
  size_t offset = 0, length = 0;
  if (pellcore::clip::LocateDatabase(data, size, offset, length) && (offset > size || length > size - offset))
    __builtin_trap();
  pellcore::ImageData out;
  if (pellcore::DecodeClipPreview(data, size, 64, 64, pellcore::ScaleMode::Thumbnail, out, nullptr) && !out.Valid())
    __builtin_trap();
  pellcore::ShutdownColorManagement();
  return 0;
}
