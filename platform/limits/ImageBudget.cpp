#include "platform/limits/ImageBudget.h"

#include <cstdlib>
#include <cstring>

#include "platform/time/SystemFacts.h"

namespace plat::limits {
namespace {

constexpr uint64_t kMiB = 1024ull * 1024ull;
constexpr uint64_t kMaxPixels = 1ull << 29;
constexpr uint64_t kFloorBytes = 256 * kMiB;  // the least budget the memory figures give
constexpr uint32_t kMaxSide = 65536;

// The budget variable in MiB, or 0 when it is absent, empty, too long, zero or unparsable.
uint64_t BudgetFromEnvironmentMiB() {
  const char* value = std::getenv("PELLORA_IMAGE_BUDGET_MB");
  if (!value) return 0;
  size_t len = std::strlen(value);
  if (len < 1 || len > 31) return 0;
  unsigned long long n = std::strtoull(value, nullptr, 10);
  if (n == 0) return 0;
  if (n < 64) n = 64;
  if (n > 16384) n = 16384;
  return n;
}

}  // namespace

uint64_t BufferBytes(uint32_t width, uint32_t height) {
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) return 0;
  uint64_t pixels = static_cast<uint64_t>(width) * height;
  if (pixels > kMaxPixels) return 0;
  return pixels * 4;
}

bool WithinBufferRule(uint64_t width, uint64_t height) {
  return width <= UINT32_MAX && height <= UINT32_MAX && BufferBytes(uint32_t(width), uint32_t(height)) != 0;
}

bool AvailableMemory(uint64_t& bytes) {
  if (plat::AvailablePhysicalMemory(bytes)) return true;
  bytes = 0;
  return false;
}

uint64_t DecodeBudgetBytes() {
  if (uint64_t mib = BudgetFromEnvironmentMiB()) return mib * kMiB;
  uint64_t avail = 0;
  if (!AvailableMemory(avail)) return 2048 * kMiB;
  if (avail < 2 * kFloorBytes) return kFloorBytes;
  uint64_t half = avail / 2;
  return half > 2048 * kMiB ? 2048 * kMiB : half;
}

bool BytesWithinBudget(uint64_t bytes) {
  // Without the variable the budget never falls below the floor, so a small picture is answered
  // without reading the system's memory figures (a file read in every thumbnail process).
  if (bytes <= kFloorBytes && BudgetFromEnvironmentMiB() == 0) return true;
  const uint64_t budget = DecodeBudgetBytes();
  return budget == 0 || bytes <= budget;
}

bool WithinBudget(uint64_t width, uint64_t height, uint32_t bytesPerPixel) {
  return WithinBufferRule(width, height) && BytesWithinBudget(width * height * bytesPerPixel);
}

}  // namespace plat::limits
