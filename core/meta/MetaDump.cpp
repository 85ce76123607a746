#include "core/meta/MetaDump.h"

namespace pellcore {

// Rows come with the tag dump; the walkers already hand it every block they meet.
void EnumTiffBlockTags(const uint8_t* data, uint64_t size, MetaDump& dump) {}

void EnumIfdTags(const TiffBlock& block, uint64_t offset, int32_t group, MetaDump& dump,
                 uint32_t* exifOut, uint32_t* gpsOut, uint32_t* interopOut) {}

}  // namespace pellcore
