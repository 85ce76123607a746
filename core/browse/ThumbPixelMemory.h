// Pixel memory for thumbnails. Thousands of them are decoded at once by several workers and
// kept; a mapping of its own for each (their size is above malloc's mapping threshold) takes
// the process's address-space lock for writing every time and stalls the other workers'
// page faults. Slots of 256 x 256 BGRA are carved from blocks of 16 instead, and a freed slot
// is reused before a new block is mapped. Safe from any thread.
#pragma once
#include <cstddef>

#include "core/Pellcore.h"

namespace pellcore::thumbmem {

// Bytes of one slot: a 256 x 256 BGRA picture.
inline constexpr size_t kSlotBytes = 256 * 256 * 4;
inline constexpr unsigned kSlotsPerBlock = 16;

// Zeroed memory of the given size: a slot when it fits one, else the heap; null when memory
// is short or the size is 0.
SharedBytes AllocateZeroed(size_t bytes);

// Mapped blocks and slots in use, for tests.
size_t BlockCountForTesting();
size_t SlotsInUseForTesting();

}  // namespace pellcore::thumbmem
