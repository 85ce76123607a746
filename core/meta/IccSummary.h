// Summary of an embedded ICC profile (description, version, class, spaces) for a tag dump.
#pragma once
#include <cstddef>
#include <cstdint>

namespace pellcore {

struct MetaDump;

void SummarizeIccProfile(const uint8_t* data, size_t size, MetaDump& dump);

}  // namespace pellcore
