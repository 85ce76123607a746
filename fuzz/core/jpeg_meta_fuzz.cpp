// The byte-level JPEG readers: the engine's EXIF summary, ICC assembly and frame size, and
// the platform codec's marker walk with its EXIF reader.
#include <cstddef>
#include <cstdint>

#include "core/decoders/JpegDecoder.h"
#include "platform/formats/ExifReader.h"
#include "platform/formats/JpegMarkers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const pellcore::JpegExifSummary exif = pellcore::ParseJpegExif(data, size);
  // The thumbnail the summary points at must lie inside the data.
  if (exif.thumbnailLength != 0 &&
      (exif.thumbnailOffset > size || exif.thumbnailLength > size - exif.thumbnailOffset))
    __builtin_trap();
  (void)pellcore::ExtractJpegIcc(data, size);
  uint32_t w = 0, h = 0;
  (void)pellcore::ReadJpegDimensions(data, size, w, h);

  plat::formats::JpegMarkers markers;
  if (plat::formats::ReadJpegMarkers(data, size, markers) && markers.exif) {
    const plat::formats::ExifFacts facts = plat::formats::ReadExif(markers.exif, markers.exifSize);
    if (facts.thumbLength != 0 &&
        (facts.thumbOffset > markers.exifSize || facts.thumbLength > markers.exifSize - facts.thumbOffset))
      __builtin_trap();
  }
  // The reader on its own, over the whole input as a TIFF block.
  (void)plat::formats::ReadExif(data, size);
  return 0;
}
