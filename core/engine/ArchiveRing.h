// The viewer engine's read-ahead store of archive entries, keyed by navigation-list index.
// One thread extracts the entries around the shown index ahead of the user, under a byte
// budget; readers get a resident entry at once, wait for one being extracted, or extract it
// themselves.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "arc/Archive.h"
#include "core/ArchiveReadAhead.h"
#include "core/Pellcore.h"

namespace pellarc {
class ArchivePool;
}

namespace pellcore {

// Source reads reach it as the engine's ArchiveReadAhead (ArchiveSource::ring).
class ArchiveRing final : public ArchiveReadAhead {
 public:
  // One list item's entry: its index in the archive and its unpacked size (0 = unknown).
  struct EntryRef {
    uint32_t index = 0;
    uint64_t size = 0;
  };
  struct Victim {
    int64_t cost = 0;
    uint64_t size = 0;
    int32_t index = 0;
  };
  struct Stats {
    uint64_t residentBytes = 0;
    uint64_t residentCount = 0;
    uint64_t hits = 0;
    uint64_t misses = 0;
    uint64_t extractions = 0;
    uint64_t batchExtractions = 0;
    uint64_t evictions = 0;
  };
  // Tells whether the owner already holds what it needs for a list index. Called with the
  // ring's lock held: it must not call back into the ring.
  using ReadyProbe = bool (*)(void* user, int32_t index);

  ArchiveRing();
  ~ArchiveRing();
  ArchiveRing(const ArchiveRing&) = delete;
  ArchiveRing& operator=(const ArchiveRing&) = delete;

  void Start(pellarc::ArchivePool* pool);
  void Stop();
  void Configure(const std::wstring& archivePath, std::vector<EntryRef> entries, bool solid);
  void Clear();
  void OnNavigate(int32_t index, int32_t dir);
  void SetSuppressed(bool suppressed);
  void SetBudgetBytes(uint64_t bytes);
  uint64_t BudgetBytes() const;
  void SetReadyProbe(ReadyProbe probe, void* user);

  // The ring is configured and its archive path equals path exactly.
  bool Matches(const std::wstring& path) override;
  // The entry of a list index: resident, waited for, or extracted at once. waitMs (may be
  // null) is set to 0 first, then to the milliseconds spent.
  bool Get(int index, pellarc::Buffer& out, double* waitMs, const CancelToken* token) override;
  // Wakes every thread waiting in Get, so that it re-checks its token.
  void WakeConsumers() override;
  Stats GetStats();

  // The read-ahead window at the current anchor, budget and speed.
  void WindowForTesting(int32_t& ahead, int32_t& behind);
  // The next index the ring thread would extract (-1 none).
  int32_t PickTargetForTesting();
  // How many callers wait in Get for a list index.
  int WaitersForTesting(int32_t index);
  // Runs on the extracting thread, without the lock, before every extraction starts.
  void SetExtractHookForTesting(void (*hook)(void* ctx, int32_t listIndex), void* ctx);

 private:
  struct ExtractRound;
  void ThreadMain();
  // The ring thread's steps: claim work under the lock, extract without it, record under it.
  bool ClaimRoundLocked(std::unique_lock<std::mutex>& lock, ExtractRound& round);
  void ExtractOne(ExtractRound& round);
  void FinishOneLocked(ExtractRound& round);
  void ExtractBatch(ExtractRound& round);
  bool DeliverBatchEntry(ExtractRound& round, unsigned entry, const pellarc::Buffer& bytes);
  void FinishBatchLocked(ExtractRound& round);
  void ForwardWindowLocked(int32_t& ahead, int32_t& behind) const;
  int32_t PickTargetLocked();
  void CollectVictimsLocked(int32_t exclude, std::vector<Victim>& out);
  void EvictForLocked(uint64_t need, int32_t keep);
  void InsertLocked(int32_t index, pellarc::Buffer buffer);
  bool WantedLocked(int32_t index) const;
  int64_t DistanceCostLocked(int32_t index) const;
  bool ReadyLocked(int32_t index) const;
  bool CandidateLocked(int32_t index) const;
  bool WaitAsDelegateLocked(std::unique_lock<std::mutex>& lock, int32_t index, pellarc::Buffer& out,
                            const CancelToken* token, double start, double* waitMs);
  void DropResidentLocked();
  void RunHook(int32_t index);
  void MaybeLogStatsLocked();

  mutable std::mutex mutex_;
  std::condition_variable consumerCv_;
  std::condition_variable workCv_;
  std::thread thread_;
  bool started_ = false;
  bool quit_ = false;
  pellarc::ArchivePool* pool_ = nullptr;
  ReadyProbe readyProbe_ = nullptr;
  void* readyProbeUser_ = nullptr;
  uint64_t configGeneration_ = 0;
  std::wstring archivePath_;
  std::vector<EntryRef> entries_;
  bool solid_ = false;
  bool active_ = false;
  bool suppressed_ = false;
  std::unordered_map<int32_t, pellarc::Buffer> resident_;
  std::unordered_set<int32_t> extracting_;
  std::unordered_set<int32_t> failed_;
  std::unordered_map<int32_t, int32_t> waiters_;
  std::vector<int32_t> demand_;
  uint64_t bytes_ = 0;
  uint64_t budgetBytes_ = 268435456;
  int32_t anchor_ = -1;
  int32_t dir_ = 1;
  double speed_ = 4.0;
  double lastNavMs_ = 0.0;
  uint64_t hits_ = 0, misses_ = 0, extractions_ = 0, batchExtractions_ = 0, evictions_ = 0;
  double lastStatLogMs_ = 0.0;
  void (*extractHook_)(void*, int32_t) = nullptr;
  void* extractHookCtx_ = nullptr;
};

}  // namespace pellcore
