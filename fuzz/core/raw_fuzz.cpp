// The camera RAW decoder: LibRaw's parsers over the file, the embedded preview through the
// JPEG decoder, and the development at half size into a small box. The same bytes as a file
// go through the road that reads only the header and the preview, which must agree with the
// decode in memory whenever it answers.
#include <sys/mman.h>
#include <unistd.h>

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
  pellcore::ImageData whole;
  {
    pellcore::LibRawDecoder decoder;
    if (decoder.DecodeMemory(data, size, 64, 64, pellcore::ScaleMode::Thumbnail, whole, nullptr) &&
        (!whole.Valid() || whole.stride < whole.width * 4))
      __builtin_trap();
  }
  const int fd = memfd_create("raw", MFD_CLOEXEC);
  if (fd >= 0) {
    pellcore::ImageData out;
    if (write(fd, data, size) == ssize_t(size) &&
        pellcore::LibRawDecoder::DecodeAcceptedPreviewFile(fd, size, 64, 64, pellcore::ScaleMode::Thumbnail, out,
                                                           nullptr) &&
        (!out.Valid() || out.width != whole.width || out.height != whole.height))
      __builtin_trap();
    close(fd);
  }
  {
    pellcore::ImageData out;
    if (pellcore::LibRawDecoder::LoadEmbeddedPreview(data, size, 64, 64, out, nullptr) && !out.Valid())
      __builtin_trap();
  }
  pellcore::ShutdownColorManagement();
  return 0;
}
