/*
 * Keeps decoded images in a map under one mutex and a byte budget, and decides which to give up
 * when the budget is passed. Put and OnNavigate drive the upkeep: each recomputes the budget if it
 * is due, trims, refreshes the atomic counters that readers take without the lock, and logs only
 * after the lock is released. Trimming is steered by the current index, the smoothed motion and a
 * ring of eight recent indices, which OnNavigate maintains. A generation number ties a decoded
 * image to the list it was made for. BeginRemap must precede ApplyRemovalRemap, and InvalidateAll
 * between them voids the remap.
 */
#include "core/engine/Preload.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "core/PerfLog.h"
#include "core/engine/LockOrder.h"
#include "core/PlatformUtil.h"
#include "platform/time/SystemFacts.h"

namespace pellcore {
namespace {

constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kFloorBudget = 200 * kMiB;
// A tenth of this equals kFloorBudget, so the two budget formulas meet at 200 MiB without a jump.
constexpr uint64_t kSmallPool = 2000 * kMiB;
constexpr double kBudgetPeriodMs = 5000.0;
constexpr double kIdleAfterMs = 500.0;

// Resident set of this process in bytes, 0 when it cannot be read.
uint64_t ResidentBytes() {
  FILE* f = std::fopen("/proc/self/statm", "re");
  if (!f) return 0;
  // The first two fields of statm are total and resident size, both in pages; 50000 resident pages
  // of 4096 bytes give 204800000 bytes.
  unsigned long long size = 0, resident = 0;
  int got = std::fscanf(f, "%llu %llu", &size, &resident);
  std::fclose(f);
  long page = sysconf(_SC_PAGESIZE);
  if (got != 2 || page <= 0) return 0;
  return static_cast<uint64_t>(resident) * static_cast<uint64_t>(page);
}

void LogBudget(const ImageCache::BudgetReport& r) {
  if (!r.filled) return;
  perf::Log("cache-stat", "budget=%zuMB cache=%zuMB n=%zu ws=%zuMB avail=%lluMB hit=%llu miss=%llu evict=%llu",
            static_cast<size_t>(r.budget >> 20), static_cast<size_t>(r.bytes >> 20), static_cast<size_t>(r.count),
            static_cast<size_t>(r.resident >> 20), static_cast<unsigned long long>(r.avail >> 20),
            static_cast<unsigned long long>(r.hits), static_cast<unsigned long long>(r.misses),
            static_cast<unsigned long long>(r.evictions));
}

void LogTrim(const ImageCache::TrimReport& r) {
  if (r.erased == 0) return;
  perf::Log("cache-evict", "trim %zu entries %zuMB -> %zuMB/%zuMB (dir=%s)", r.erased,
            static_cast<size_t>(r.freed >> 20), static_cast<size_t>(r.bytesAfter >> 20),
            static_cast<size_t>(r.budget >> 20), r.dir);
}

// Number of sorted removed indices below k.
size_t RemovedBelow(const int32_t* removed, size_t count, int32_t k) {
  // The list must be sorted ascending. With {2, 5}, k = 5 gives 1 and k = 6 gives 2, which is how
  // far an index slides down after the removal.
  return static_cast<size_t>(std::lower_bound(removed, removed + count, k) - removed);
}

bool IsRemoved(const int32_t* removed, size_t count, int32_t k) {
  return std::binary_search(removed, removed + count, k);
}

}  // namespace

// The tests run from cheapest to most specific, and an image whose source width is unknown passes
// at once because there is nothing to compare it with.
bool QualifiesAsFull(const ImageData& image, bool full90, uint32_t targetWidth, uint32_t targetHeight, bool fit) {
  if (!image.Valid()) return false;
  if (image.originalWidth == 0) return true;
  // Integer form of the 90 % test: a source 4000 wide needs at least 3600. Widening to 64 bits
  // keeps the products from overflowing.
  bool near = static_cast<uint64_t>(image.width) * 10 >= static_cast<uint64_t>(image.originalWidth) * 9;
  if (full90 || near) return near;
  if (targetWidth == 0 || targetHeight == 0) return false;
  if (!fit) return image.width >= targetWidth && image.height >= targetHeight;
  // Orientations 5 to 8 turn the image by a quarter, so its stored height is measured against the
  // box's width and its stored width against the box's height.
  bool swapped = image.orientation >= 5 && image.orientation <= 8;
  uint64_t a = swapped ? targetWidth : targetHeight;
  uint64_t b = swapped ? targetHeight : targetWidth;
  uint64_t h = image.originalHeight != 0 ? image.originalHeight : image.height;
  // Cross-multiplied aspect ratios find the side that limits the fit. For a 4000x3000 source in a
  // 1920x1080 box, 4320000 < 5760000, so height limits; the + 1 lets a height of 1079 pass after
  // rounding down.
  if (static_cast<uint64_t>(image.originalWidth) * a < h * b) return static_cast<uint64_t>(image.height) + 1 >= a;
  return static_cast<uint64_t>(image.width) + 1 >= b;
}

// The byte count is derived afresh from the image each time, so a stored image must keep its
// dimensions or bytes_ drifts. A 3000-row image with stride 16000 counts 48000000, and a 2000x1500
// side channel adds 24000000 at 8 bytes a pixel.
uint64_t ImageCache::EntrySize(const ImageData& image) {
  uint64_t size = static_cast<uint64_t>(image.height) * image.stride;
  if (image.hdrSide) size += static_cast<uint64_t>(image.hdrSideWidth) * image.hdrSideHeight * 8;
  return size;
}

ImageCache::ImageCache() { std::fill(std::begin(recent_), std::end(recent_), -1); }

// A hit refreshes the last-use time, which breaks ties in TrimLocked. TryPeek leaves both that
// time and the hit counters alone.
bool ImageCache::TryGet(int32_t index, ImageData& out) {
  lockorder::CacheLock lock(mutex_);
  auto it = entries_.find(index);
  if (it == entries_.end() || !it->second.image.Valid()) {
    ++misses_;
    return false;
  }
  out = it->second.image;
  it->second.lastUseMs = QpcNowMs();
  ++hits_;
  return true;
}

bool ImageCache::TryPeek(int32_t index, ImageData& out) const {
  lockorder::CacheLock lock(mutex_);
  auto it = entries_.find(index);
  if (it == entries_.end() || !it->second.image.Valid()) return false;
  out = it->second.image;
  return true;
}

// Returns true when the image was stored, though the trim that follows may already have evicted it
// if it lies far from the current index. generation must be the value of Generation() from when
// the decode's index was chosen.
bool ImageCache::Put(int32_t index, const ImageData& image, uint64_t generation) {
  if (index < 0 || !image.Valid()) return false;
  const uint64_t size = EntrySize(image);
  BudgetReport budget;
  TrimReport trim;
  bool fits = false;
  uint64_t budgetNow = 0;
  {
    lockorder::CacheLock lock(mutex_);
    const uint64_t current = generation_.load(std::memory_order_relaxed);
    if (frozen_ || generation != current) {
      const char* why = frozen_ ? "frozen" : "gen";
      if (frozen_)
        ++rejectFrozen_;
      else
        ++rejectGen_;
      // Logging happens outside the lock; the guard's destructor sees that it no longer owns the
      // mutex and does not unlock again.
      lock.unlock();
      perf::Log("cache-put", "reject why=%s idx=%d gen=%llu cur=%llu", why, index,
                static_cast<unsigned long long>(generation), static_cast<unsigned long long>(current));
      return false;
    }
    const double now = QpcNowMs();
    MaybeRecomputeBudgetLocked(now, &budget);
    budgetNow = budgetBytes_.load(std::memory_order_relaxed);
    // A budget of 0 means none has been computed yet, so any size is accepted. An image larger
    // than the whole budget is refused, and an older entry at that index stays.
    fits = budgetNow == 0 || size <= budgetNow;
    if (fits) {
      auto it = entries_.find(index);
      if (it != entries_.end()) {
        // The old size has to be subtracted before the image is overwritten, because it can only
        // be computed from that image.
        bytes_ -= EntrySize(it->second.image);
        it->second.image = image;
        it->second.lastUseMs = now;
      } else {
        entries_.emplace(index, Entry{image, now});
      }
      bytes_ += size;
      TrimLocked(now, &trim);
    }
    RefreshStatsLocked();
  }
  LogBudget(budget);
  LogTrim(trim);
  if (!fits)
    perf::Log("cache-put", "skip idx=%d %zuB > budget %zuB", index, static_cast<size_t>(size),
              static_cast<size_t>(budgetNow));
  return fits;
}

void ImageCache::OnNavigate(int32_t index, int32_t dir) {
  BudgetReport budget;
  TrimReport trim;
  {
    lockorder::CacheLock lock(mutex_);
    const double now = QpcNowMs();
    currentIndex_ = index;
    lastNavigateMs_ = now;
    // A decaying average that stays between -1 and 1: steps forward from rest give 0.3, 0.51,
    // 0.657, and one step back from 0.51 gives 0.057. A dir of 0 counts as forward.
    motion_ = motion_ * 0.7 + (dir < 0 ? -0.3 : 0.3);
    // recentHead_ is the next slot to write, so + 7 modulo 8 is the last one written; navigating
    // to the same index again must not push out older ones.
    if (recent_[(recentHead_ + 7) % 8] != index) {
      recent_[recentHead_] = index;
      recentHead_ = (recentHead_ + 1) % 8;
    }
    MaybeRecomputeBudgetLocked(now, &budget);
    TrimLocked(now, &trim);
    RefreshStatsLocked();
  }
  LogBudget(budget);
  LogTrim(trim);
}

void ImageCache::InvalidateAll() {
  uint64_t gen;
  {
    lockorder::CacheLock lock(mutex_);
    // Advancing the generation makes Put reject decodes begun for the old list, and makes a
    // pending ApplyRemovalRemap fail.
    gen = generation_.fetch_add(1, std::memory_order_acq_rel) + 1;
    entries_.clear();
    frozen_ = false;
    bytes_ = 0;
    currentIndex_ = -1;
    motion_ = 0.0;
    std::fill(std::begin(recent_), std::end(recent_), -1);
    recentHead_ = 0;
    statBytes_.store(0, std::memory_order_relaxed);
    statCount_.store(0, std::memory_order_relaxed);
  }
  perf::Log("cache-evict", "invalidate-all gen=%llu", static_cast<unsigned long long>(gen));
}

// From here until the remap ends, Put rejects everything while lookups still serve the old
// indices. The returned generation is the ticket ApplyRemovalRemap expects.
uint64_t ImageCache::BeginRemap() {
  lockorder::CacheLock lock(mutex_);
  frozen_ = true;
  return generation_.fetch_add(1, std::memory_order_acq_rel) + 1;
}

// removed must be sorted ascending and hold old indices. On a ticket mismatch the entries stay as
// they are and the call returns false.
bool ImageCache::ApplyRemovalRemap(uint64_t generation, const int32_t* removed, size_t count) {
  const double start = QpcNowMs();
  size_t kept = 0, dropped = 0;
  uint64_t droppedBytes = 0, newGen = 0, rejFrozen = 0, rejGen = 0;
  int32_t anchor = -1;
  {
    lockorder::CacheLock lock(mutex_);
    if (!frozen_ || generation != generation_.load(std::memory_order_relaxed)) {
      frozen_ = false;
      return false;
    }
    std::unordered_map<int32_t, Entry> remapped;
    remapped.reserve(entries_.size());
    for (auto& [key, entry] : entries_) {
      const uint64_t size = EntrySize(entry.image);
      bool drop = IsRemoved(removed, count, key);
      // With {2, 5} removed, key 3 becomes 2 and key 7 becomes 5, while key 5 itself is dropped.
      // These drops are not counted as evictions.
      int32_t newKey = key - static_cast<int32_t>(RemovedBelow(removed, count, key));
      if (!drop && remapped.count(newKey)) drop = true;
      if (drop) {
        bytes_ -= size;
        ++dropped;
        droppedBytes += size;
      } else {
        remapped.emplace(newKey, std::move(entry));
        ++kept;
      }
    }
    entries_ = std::move(remapped);
    if (count > 0) {
      for (int32_t& slot : recent_) {
        if (slot < 0) continue;
        slot = IsRemoved(removed, count, slot) ? -1
                                               : slot - static_cast<int32_t>(RemovedBelow(removed, count, slot));
      }
    }
    // If the current image was itself removed, the index stays at its slot: with {2, 5} removed, 5
    // becomes 4, the same place old index 6 moves to.
    if (currentIndex_ >= 0) currentIndex_ -= static_cast<int32_t>(RemovedBelow(removed, count, currentIndex_));
    // This second advance also shuts out decodes that read the generation while the cache was
    // frozen.
    newGen = generation_.fetch_add(1, std::memory_order_acq_rel) + 1;
    frozen_ = false;
    RefreshStatsLocked();
    anchor = currentIndex_;
    rejFrozen = rejectFrozen_;
    rejGen = rejectGen_;
  }
  perf::Log("cache-evict",
            "remap removed=%zu kept=%zu dropped=%zu %zuMB anchor=%d gen=%llu rejFrozen=%llu rejGen=%llu %.2fms", count,
            kept, dropped, static_cast<size_t>(droppedBytes >> 20), anchor, static_cast<unsigned long long>(newGen),
            static_cast<unsigned long long>(rejFrozen), static_cast<unsigned long long>(rejGen), QpcNowMs() - start);
  return true;
}

void ImageCache::SetCapMB(uint32_t megabytes) {
  lockorder::CacheLock lock(mutex_);
  capMB_ = std::clamp<uint32_t>(megabytes, 200, 16384);
  // Zero marks the budget as due, so the next Put or OnNavigate recomputes it without waiting out
  // the period.
  lastBudgetMs_ = 0.0;
}

uint32_t ImageCache::CapMB() const {
  lockorder::CacheLock lock(mutex_);
  return capMB_;
}

ImageCache::Stats ImageCache::GetStats() const {
  lockorder::CacheLock lock(mutex_);
  return Stats{bytes_, entries_.size(), budgetBytes_.load(std::memory_order_relaxed), hits_, misses_, evictions_};
}

void ImageCache::RecentIndices(int32_t out[8]) const {
  lockorder::CacheLock lock(mutex_);
  // The next slot to write holds the oldest index, so reading starts there; until the ring has
  // filled, the -1 entries come first.
  for (int i = 0; i < 8; ++i) out[i] = recent_[(recentHead_ + i) % 8];
}

double ImageCache::Motion() const {
  lockorder::CacheLock lock(mutex_);
  return motion_;
}

int32_t ImageCache::CurrentIndex() const {
  lockorder::CacheLock lock(mutex_);
  return currentIndex_;
}

uint64_t ImageCache::RejectedFrozen() const {
  lockorder::CacheLock lock(mutex_);
  return rejectFrozen_;
}

uint64_t ImageCache::RejectedGeneration() const {
  lockorder::CacheLock lock(mutex_);
  return rejectGen_;
}

// The walk excludes `from` and stops at the first gap. From 10 forward with count 4 and listCount
// 13, it checks 11 and 12, then sets hitEnd at 13; a gap at 11 would return 0 with hitEnd false.
int ImageCache::CountReady(int from, int dir, int count, int listCount, bool full90, uint32_t targetWidth,
                           uint32_t targetHeight, bool fit, bool* hitEnd) const {
  if (hitEnd) *hitEnd = false;
  lockorder::CacheLock lock(mutex_);
  int ready = 0;
  for (int k = 1; k <= count; ++k) {
    const int64_t i = dir < 0 ? static_cast<int64_t>(from) - k : static_cast<int64_t>(from) + k;
    if (i < 0 || i >= listCount) {
      if (hitEnd) *hitEnd = true;
      break;
    }
    auto it = entries_.find(static_cast<int32_t>(i));
    if (it == entries_.end() || !QualifiesAsFull(it->second.image, full90, targetWidth, targetHeight, fit)) break;
    ++ready;
  }
  return ready;
}

void ImageCache::RefreshStatsLocked() {
  statBytes_.store(bytes_, std::memory_order_relaxed);
  statCount_.store(entries_.size(), std::memory_order_relaxed);
}

// Erasing invalidates iterators to the entry, so TrimLocked gathers its candidates in a vector
// first and never erases while walking the map.
void ImageCache::EraseLocked(int32_t index) {
  auto it = entries_.find(index);
  if (it == entries_.end()) return;
  bytes_ -= EntrySize(it->second.image);
  entries_.erase(it);
  ++evictions_;
}

void ImageCache::MaybeRecomputeBudgetLocked(double nowMs, BudgetReport* report) {
  if (lastBudgetMs_ != 0.0 && nowMs - lastBudgetMs_ < kBudgetPeriodMs) return;
  // Set before the memory query, so a failed query keeps the old budget and is not repeated until
  // the next period.
  lastBudgetMs_ = nowMs;
  uint64_t avail = 0;
  if (!plat::AvailablePhysicalMemory(avail)) return;
  // The cache's own bytes are added to free memory, so filling the cache does not by itself shrink
  // its budget. With 8000 MiB in total, the pool is 24000 MiB and the candidate 2400 MiB, unless
  // the cap is lower.
  const uint64_t pool = 3 * (bytes_ + avail);
  uint64_t candidate = pool < kSmallPool ? kFloorBudget : std::min<uint64_t>(uint64_t{capMB_} * kMiB, pool / 10);
  const uint64_t inForce = budgetBytes_.load(std::memory_order_relaxed);
  const double c = static_cast<double>(candidate), b = static_cast<double>(inForce);
  // Changes within 10 % are ignored so that the budget does not wobble: with 1000 MiB in force,
  // 950 changes nothing and 890 is taken.
  if (inForce == 0 || c < 0.9 * b || c > 1.1 * b) budgetBytes_.store(candidate, std::memory_order_relaxed);
  if (report) {
    report->filled = true;
    report->budget = budgetBytes_.load(std::memory_order_relaxed);
    report->bytes = bytes_;
    report->count = entries_.size();
    report->resident = ResidentBytes();
    report->avail = avail;
    report->hits = hits_;
    report->misses = misses_;
    report->evictions = evictions_;
  }
}

void ImageCache::TrimLocked(double nowMs, TrimReport* report) {
  const uint64_t budget = budgetBytes_.load(std::memory_order_relaxed);
  if (budget == 0 || bytes_ <= budget) return;
  // Aiming an eighth below the budget leaves room, so the next Put need not trim again. For a
  // budget of 800 MiB and 850 in use, the target is 700 and minFree 200, and the first pass stops
  // after 150.
  const uint64_t target = budget - budget / 8;
  const uint64_t minFree = std::max<uint64_t>(bytes_ - budget, budget / 4);
  const double sinceNav = nowMs - lastNavigateMs_;
  const bool idle = !(sinceNav < kIdleAfterMs) || std::fabs(motion_) < 0.25;

  // The most recently shown images stay, up to a third of the budget.
  std::vector<int32_t> protectedSet;
  uint64_t sum = 0;
  for (int i = 1; i <= 8; ++i) {
    const int32_t idx = recent_[(recentHead_ - i + 8) % 8];
    if (idx < 0) continue;
    auto it = entries_.find(idx);
    sum += it == entries_.end() ? 0 : EntrySize(it->second.image);
    // The newest recent index is protected whatever its size; older ones join only while the
    // running sum stays within a third.
    if (!protectedSet.empty() && sum > budget / 3) break;
    protectedSet.push_back(idx);
  }
  auto isProtected = [&](int32_t idx) {
    return std::find(protectedSet.begin(), protectedSet.end(), idx) != protectedSet.end();
  };

  struct Cand {
    int64_t cost;
    double lastUseMs;
    int32_t index;
  };
  std::vector<Cand> cands;
  cands.reserve(entries_.size());
  for (const auto& [idx, entry] : entries_) {
    if (isProtected(idx)) continue;
    int64_t cost = std::llabs(static_cast<int64_t>(idx) - static_cast<int64_t>(currentIndex_));
    const bool behind = (motion_ >= 0 && idx < currentIndex_) || (motion_ < 0 && idx > currentIndex_);
    // While the user is moving, images behind count four times their distance: one 3 behind costs
    // 12 and goes before one 10 ahead.
    if (!idle && idx != currentIndex_ && behind) cost *= 4;
    cands.push_back(Cand{cost, entry.lastUseMs, idx});
  }
  std::sort(cands.begin(), cands.end(), [](const Cand& a, const Cand& b) {
    if (a.cost != b.cost) return a.cost > b.cost;
    return a.lastUseMs < b.lastUseMs;
  });
  const uint64_t before = bytes_;
  size_t erased = 0;
  uint64_t freed = 0;
  for (const Cand& c : cands) {
    if (!(bytes_ > target && freed < minFree)) break;
    auto it = entries_.find(c.index);
    const uint64_t size = EntrySize(it->second.image);
    EraseLocked(c.index);
    freed += size;
    ++erased;
  }
  // Still over budget means the protected images hold too much, so they are now given up too,
  // farthest first. The current image sorts last at distance 0 and is kept even if it alone
  // exceeds the budget.
  if (bytes_ > budget) {
    std::vector<std::pair<uint32_t, int32_t>> rest;
    rest.reserve(entries_.size());
    for (const auto& [idx, entry] : entries_)
      rest.emplace_back(
          static_cast<uint32_t>(std::llabs(static_cast<int64_t>(idx) - static_cast<int64_t>(currentIndex_))), idx);
    std::sort(rest.begin(), rest.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& [cost, idx] : rest) {
      if (bytes_ <= budget || idx == currentIndex_) break;
      EraseLocked(idx);
      ++erased;
    }
  }
  if (erased && report) {
    report->erased = erased;
    report->freed = before - bytes_;
    report->bytesAfter = bytes_;
    report->budget = budget;
    report->dir = idle ? "idle" : (motion_ >= 0 ? "fwd" : "bwd");
  }
}

}  // namespace pellcore
