#include "core/meta/IccSummary.h"

#include "core/meta/MetaDump.h"

namespace pellcore {

// The summary comes with the ICC reader of the tag dump.
void SummarizeIccProfile(const uint8_t* data, size_t size, MetaDump& dump) {}

}  // namespace pellcore
