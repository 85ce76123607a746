// Edits of the navigation list: every engine cache is keyed by list index, so an edit either
// renumbers the decoded images (an announced removal) or drops every index-keyed result,
// and moves the counters so that work in flight is recognised as stale.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/PerfLog.h"
#include "core/browse/FileList.h"
#include "core/engine/Engine.h"
#include "core/engine/EngineText.h"

namespace pellcore {

// An announced removal takes two calls: BeginListRemoval checks the indexes and opens a cache
// remap while the list is still unchanged, and OnListMutated, after the edit, applies it or drops
// the cache. OnListMutated leaves the shown index at -1 until RebaseShownIndex or another call
// sets it. InvalidateDecodedCache keeps the list and its numbering but discards the pixels and
// decodes the shown page again. RemapHoldMsForVerify widens the gap between the two calls for
// tests; its variable is read once, and values outside 1 to 5000 count as 0.
uint32_t Engine::RemapHoldMsForVerify() {
  static const uint32_t hold = [] {
    uint64_t v = 0;
    if (!ParseWholeDecimal(std::getenv("PELLORA_REMAP_HOLD_MS"), v) || v < 1 || v > 5000) return 0u;
    return static_cast<uint32_t>(v);
  }();
  return hold;
}

void Engine::BeginListRemoval(const int32_t* removed, size_t n) {
  if (removalArmed_) {
    // Two announcements before one edit cannot be told apart: the edit drops everything.
    removalArmed_ = false;
    removalIndexes_.clear();
    perf::Log("nav", "list-removal remap off (nested) n=%zu count=%zu", n, list_ ? list_->Count() : size_t{0});
    return;
  }
  if (!started_ || n == 0 || removed == nullptr || list_ == nullptr) return;
  const size_t count = list_->Count();
  const char* refused = nullptr;
  // A refusal costs no correctness: the removal stays unarmed and OnListMutated then empties the
  // whole image cache.
  if (list_->IsArchive()) {
    refused = "archive";
  } else if (list_->IsExplicit()) {
    refused = "explicit";
  } else if (list_->EnumInProgress()) {
    refused = "enum";
  } else {
    // The indexes must lie inside the old list and rise strictly. With a count of 10, {2, 5, 9}
    // passes, while {5, 2}, {2, 2} and {10} are refused.
    for (size_t i = 0; i < n && !refused; ++i)
      if (removed[i] < 0 || static_cast<size_t>(removed[i]) >= count || (i > 0 && removed[i] <= removed[i - 1]))
        refused = "index";
  }
  if (refused) {
    perf::Log("nav", "list-removal remap off (%s) n=%zu count=%zu", refused, n, count);
    return;
  }
  removalIndexes_.assign(removed, removed + n);
  removalCountBefore_ = count;
  // The number identifies this remap and is handed back to ApplyRemovalRemap; if that returns
  // false, everything is dropped.
  removalGeneration_ = cache_.BeginRemap();
  removalArmed_ = true;
  perf::Log("nav", "list-removal armed n=%zu count=%zu gen=%llu", n, count,
            static_cast<unsigned long long>(removalGeneration_));
}

void Engine::OnListMutated() {
  const uint32_t hold = RemapHoldMsForVerify();
  if (removalArmed_ && hold != 0) {
    perf::Log("nav", "test remap hold %ums (puts frozen, list already changed)", hold);
    std::this_thread::sleep_for(std::chrono::milliseconds(hold));
  }
  // Both counters are compared to learn whether a request was still unhandled when the list
  // changed.
  const uint64_t requested = requestEpoch_.load(std::memory_order_acquire);
  const uint64_t handled = handledEpoch_.load(std::memory_order_acquire);
  bool unfinished;
  {
    std::lock_guard<std::mutex> lock(publishMutex_);
    unfinished = shownValid_ && (shownDemoted_ || shownHdrOwed_);
  }
  // The old number may now belong to another file, so nothing counts as shown for the moment.
  const int32_t shown = currentIndex_.exchange(-1, std::memory_order_acq_rel);
  if (requested > handled) unfinished = true;
  // Remembers the target the shown image was made for, or that it was still unfinished. With
  // nothing shown and nothing owed, the earlier value stays.
  if (unfinished)
    enumTargetKey_.store(kEnumTargetUnfinished, std::memory_order_relaxed);
  else if (shown >= 0)
    enumTargetKey_.store(decodeTarget_.load(std::memory_order_acquire), std::memory_order_relaxed);
  enumCacheDirty_.store(true, std::memory_order_release);
  // The counters move before the caches are touched, so that running work is already stale when
  // the indexes change their meaning.
  epoch_.fetch_add(1, std::memory_order_acq_rel);
  listGeneration_.fetch_add(1, std::memory_order_acq_rel);
  PreloadReset();

  const size_t count = list_ ? list_->Count() : 0;
  if (removalArmed_) {
    removalArmed_ = false;
    const size_t n = removalIndexes_.size();
    // Checks that the announced removal is the whole edit: 100 entries less 3 must leave 97. At 98
    // the list changed in some other way and renumbering would attach images to the wrong files.
    if (count + n != removalCountBefore_) {
      perf::Log("nav", "list-removal remap fallback (%s) n=%zu count=%zu before=%zu", "count", n, count,
                static_cast<size_t>(removalCountBefore_));
      cache_.InvalidateAll();
    } else if (!cache_.ApplyRemovalRemap(removalGeneration_, removalIndexes_.data(), n)) {
      perf::Log("nav", "list-removal remap fallback (%s) n=%zu count=%zu before=%zu", "gen", n, count,
                static_cast<size_t>(removalCountBefore_));
      cache_.InvalidateAll();
    }
    removalIndexes_.clear();
  } else {
    cache_.InvalidateAll();
  }
  {
    std::lock_guard<std::mutex> lock(publishMutex_);
    shownReusable_ = false;
  }
  if (thumbPoolView_) {
    thumbPoolView_->CancelAll();
    thumbPoolView_->ClearMemCache();
  }
  {
    std::lock_guard<std::mutex> lock(fileDimsMutex_);
    fileDims_.clear();
  }
  // A waiting right-page request is dropped because its index is outdated, whereas the published
  // EXIF record survives.
  ClearDualResult(true);
  ClearExifCache(false);
  ConfigureRingForList(static_cast<int>(std::min<size_t>(count, INT32_MAX)));
  perf::Log("nav", "list-mutated — index caches invalidated (count=%zu shown=%d unfinished=%d)", count, shown,
            unfinished ? 1 : 0);
}

void Engine::InvalidateDecodedCache() {
  epoch_.fetch_add(1, std::memory_order_acq_rel);
  listGeneration_.fetch_add(1, std::memory_order_acq_rel);
  cache_.InvalidateAll();
  {
    std::lock_guard<std::mutex> lock(publishMutex_);
    shownReusable_ = false;
  }
  // Comes after the cache is emptied, so that the workers find the neighbours missing and decode
  // them again.
  PreloadOnTargetChange();
  if (thumbPoolView_) thumbPoolView_->ClearMemCache();
  const int32_t current = currentIndex_.load(std::memory_order_acquire);
  if (started_ && current >= 0) {
    Navigate(current, navDirection_);
  } else if (started_) {
    enumTargetKey_.store(kEnumTargetCacheDropped, std::memory_order_relaxed);
    perf::Log("nav", "decoded-cache invalidated while shown index unset — anchor refresh armed");
  }
  perf::Log("nav", "decoded-cache invalidated (color profile change)");
}

void Engine::RebaseShownIndex(int32_t index) {
  const int32_t old = currentIndex_.exchange(index, std::memory_order_acq_rel);
  if (old != index) perf::Log("nav", "engine shown index %d -> %d (rebase)", old, index);
}

void Engine::InvalidatePublishReuse() {
  std::lock_guard<std::mutex> lock(publishMutex_);
  shownReusable_ = false;
}

}  // namespace pellcore
