#include "core/meta/XmpFlatten.h"

#include "core/meta/MetaDump.h"

namespace pellcore {

// Properties come with the XMP reader of the tag dump.
void FlattenXmpPacket(const uint8_t* data, size_t size, MetaDump& dump) {}

}  // namespace pellcore
