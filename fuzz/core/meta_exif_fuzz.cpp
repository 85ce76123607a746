// The display-metadata reader: container dispatch with every walker, the ISO base media walk
// from memory (no path, so no file is opened), the raw Exif extractors and the date taken.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/meta/DateTaken.h"
#include "core/meta/Isobmff.h"
#include "core/meta/MetaContainers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pellcore::ExifInfo info;
  const bool recognised = pellcore::ParseExifFull(data, size, nullptr, info);
  pellcore::ExifInfo iso;
  (void)pellcore::ParseExifIsobmff(data, size, std::wstring(), iso);
  uint64_t ticks = 0;
  // A date is only ever found in a recognised container, and always after 1800.
  if (pellcore::ParseExifDateTaken(data, size, ticks) && (!recognised || ticks == 0)) __builtin_trap();

  std::vector<uint8_t> raw, cmt1, cmt2, cmt4;
  if (pellcore::ExtractIsobmffExifTiff(data, size, raw) && raw.size() > size) __builtin_trap();
  if (pellcore::ExtractCr3ExifTiff(data, size, cmt1, cmt2, cmt4) &&
      (cmt1.size() > size || cmt2.size() > size || cmt4.size() > size))
    __builtin_trap();
  return 0;
}
