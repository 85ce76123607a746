// Flattening of an XMP packet into (qualified name, value) rows of a tag dump.
#pragma once
#include <cstddef>
#include <cstdint>

namespace pellcore {

struct MetaDump;

void FlattenXmpPacket(const uint8_t* data, size_t size, MetaDump& dump);

}  // namespace pellcore
