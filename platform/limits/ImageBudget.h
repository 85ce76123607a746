// The pixel-buffer rule, the per-decode memory budget and the memory probe. A leaf below the
// codec and the engine, so both apply one rule before they allocate. Safe from any thread.
#pragma once
#include <cstdint>

namespace plat::limits {

// Byte size of a 4-byte-per-pixel buffer, or 0 when refused: each side 1..65536 and at most
// 2^29 pixels, so the largest accepted buffer is 2 GiB.
uint64_t BufferBytes(uint32_t width, uint32_t height);

// The same rule for sides read from a file in 64 bits.
bool WithinBufferRule(uint64_t width, uint64_t height);

// Free plus reclaimable physical memory; false (and 0) when the query fails.
bool AvailableMemory(uint64_t& bytes);

// Bytes one decode may take: "PELLORA_IMAGE_BUDGET_MB" (read at every call, clamped to
// 64..16384 MiB), else half the available memory, at least 256 MiB, at most 2 GiB.
uint64_t DecodeBudgetBytes();

// bytes fit the decode budget.
bool BytesWithinBudget(uint64_t bytes);

// A w x h buffer passes the buffer rule and, at bytesPerPixel, fits the decode budget.
bool WithinBudget(uint64_t width, uint64_t height, uint32_t bytesPerPixel = 4);

}  // namespace plat::limits
