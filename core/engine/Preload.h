// The viewer engine's decoded-image cache, keyed by navigation-list index, under a byte
// budget that follows free memory; and the test of whether a decoded image is good enough.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "core/Pellcore.h"

namespace pellcore {

// Whether image needs no better decode: 90 % of its source width (the only test when full90),
// or it fills the target (a fit box when fit, both sides otherwise).
bool QualifiesAsFull(const ImageData& image, bool full90, uint32_t targetWidth, uint32_t targetHeight, bool fit);

class ImageCache {
 public:
  struct Entry {
    ImageData image;
    double lastUseMs = 0.0;
  };
  struct Stats {
    uint64_t bytes = 0;
    uint64_t count = 0;
    uint64_t budgetBytes = 0;
    uint64_t hits = 0;
    uint64_t misses = 0;
    uint64_t evictions = 0;
  };
  struct BudgetReport {
    bool filled = false;
    uint64_t budget = 0, bytes = 0, count = 0, resident = 0, avail = 0, hits = 0, misses = 0, evictions = 0;
  };
  struct TrimReport {
    size_t erased = 0;
    uint64_t freed = 0, bytesAfter = 0, budget = 0;
    const char* dir = "idle";
  };

  ImageCache();
  ImageCache(const ImageCache&) = delete;
  ImageCache& operator=(const ImageCache&) = delete;

  bool TryGet(int32_t index, ImageData& out);
  bool TryPeek(int32_t index, ImageData& out) const;
  bool Put(int32_t index, const ImageData& image, uint64_t generation);
  void OnNavigate(int32_t index, int32_t dir);
  void InvalidateAll();
  uint64_t BeginRemap();
  bool ApplyRemovalRemap(uint64_t generation, const int32_t* removed, size_t count);
  void SetCapMB(uint32_t megabytes);
  Stats GetStats() const;

  // Consecutive images from `from` in direction dir (1..count steps) that qualify as full for
  // the target; hitEnd (may be null) tells whether the walk left 0..listCount-1.
  int CountReady(int from, int dir, int count, int listCount, bool full90, uint32_t targetWidth,
                 uint32_t targetHeight, bool fit, bool* hitEnd) const;

  uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }
  // Read without the lock by the preload planner.
  uint64_t StatBytes() const { return statBytes_.load(std::memory_order_relaxed); }
  uint64_t StatCount() const { return statCount_.load(std::memory_order_relaxed); }
  uint64_t BudgetBytes() const { return budgetBytes_.load(std::memory_order_relaxed); }
  uint32_t CapMB() const;
  // The ring of recently navigated indices, oldest first (-1 = empty); for tests and logs.
  void RecentIndices(int32_t out[8]) const;
  double Motion() const;
  int32_t CurrentIndex() const;
  uint64_t RejectedFrozen() const;
  uint64_t RejectedGeneration() const;

  static uint64_t EntrySize(const ImageData& image);

 private:
  void MaybeRecomputeBudgetLocked(double nowMs, BudgetReport* report);
  void TrimLocked(double nowMs, TrimReport* report);
  void EraseLocked(int32_t index);
  void RefreshStatsLocked();

  mutable std::mutex mutex_;
  std::unordered_map<int32_t, Entry> entries_;
  uint64_t bytes_ = 0;
  int32_t currentIndex_ = -1;
  double motion_ = 0.0;
  double lastNavigateMs_ = 0.0;
  int32_t recent_[8];
  int32_t recentHead_ = 0;
  bool frozen_ = false;
  uint64_t rejectFrozen_ = 0;
  uint64_t rejectGen_ = 0;
  double lastBudgetMs_ = 0.0;
  uint32_t capMB_ = 4096;
  uint64_t hits_ = 0, misses_ = 0, evictions_ = 0;
  std::atomic<uint64_t> generation_{1};
  std::atomic<uint64_t> budgetBytes_{0};
  std::atomic<uint64_t> statBytes_{0};
  std::atomic<uint64_t> statCount_{0};
};

}  // namespace pellcore
