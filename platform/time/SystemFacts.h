// Facts about the machine the engine sizes itself by: free memory and processor count.
#pragma once
#include <cstdint>
#include <functional>

namespace plat {

// Physical memory that can be handed out without swapping (free plus reclaimable);
// false and 0 when the host cannot tell.
bool AvailablePhysicalMemory(uint64_t& bytes);

// Test seam: while set, AvailablePhysicalMemory answers through this probe instead of the
// host. An empty function restores the host query.
using MemoryProbe = std::function<bool(uint64_t& bytes)>;
void SetMemoryProbeForTest(MemoryProbe probe);

// Processors currently online, at least 1.
unsigned ActiveCpuCount();

}  // namespace plat
