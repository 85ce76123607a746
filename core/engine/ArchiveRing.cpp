/*
 * Keeps extracted archive entries in memory around the current list position, within a byte
 * budget, so that readers seldom wait for extraction. One background thread claims targets under
 * the mutex, extracts without it and takes it again to record the results, while readers are
 * served from memory, wait for an extraction under way or, in a non-solid archive, extract
 * themselves. Indices marked as being extracted keep two threads off the same entry. A generation
 * number, raised by each reconfiguration, keeps results of an earlier archive out of the current
 * cache.
 */
#include "core/engine/ArchiveRing.h"

#include <algorithm>
#include <cmath>

#include "arc/ArchivePool.h"
#include "core/PerfLog.h"
#include "core/engine/LockOrder.h"
#include "core/PlatformUtil.h"

namespace pellcore {
namespace {

constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kMinBudget = 33554432;  // 32 MiB
constexpr size_t kBatchMax = 64;
// Far above any distance cost, which stays below 2^34 for 32-bit indices, so entries the probe
// calls ready are evicted before all others.
constexpr int64_t kReadyPenalty = int64_t{1} << 40;

// The context must be a non-null token; Get passes the probe on only when it has one.
bool TokenStale(const void* ctx) { return static_cast<const CancelToken*>(ctx)->StaleNoEngage(); }

}  // namespace

ArchiveRing::ArchiveRing() = default;

ArchiveRing::~ArchiveRing() { Stop(); }

void ArchiveRing::Start(pellarc::ArchivePool* pool) {
  lockorder::CheckRingLock();
  std::lock_guard<std::mutex> lock(mutex_);
  if (started_) return;
  pool_ = pool;
  quit_ = false;
  started_ = true;
  thread_ = std::thread([this] { ThreadMain(); });
}

// The lock is given up before the join because the ring thread needs it to finish its round. The
// raised generation makes results still under way count as outdated, and the resident entries are
// dropped only after the thread has ended.
void ArchiveRing::Stop() {
  lockorder::CheckRingLock();
  std::unique_lock<std::mutex> lock(mutex_);
  if (!started_) return;
  quit_ = true;
  ++configGeneration_;
  active_ = false;
  lock.unlock();
  workCv_.notify_all();
  consumerCv_.notify_all();
  if (thread_.joinable()) thread_.join();
  lockorder::CheckRingLock();
  lock.lock();
  started_ = false;
  DropResidentLocked();
}

void ArchiveRing::DropResidentLocked() {
  resident_.clear();
  bytes_ = 0;
}

// Replaces the archive and its list and starts the statistics and navigation state afresh. The
// marks in extracting_ and the counts in waiters_ are left alone: whoever set them takes them
// back, even after the generation has changed.
void ArchiveRing::Configure(const std::wstring& archivePath, std::vector<EntryRef> entries, bool solid) {
  size_t count = entries.size();
  uint64_t budget;
  {
    lockorder::CheckRingLock();
    std::lock_guard<std::mutex> lock(mutex_);
    ++configGeneration_;
    archivePath_ = archivePath;
    entries_ = std::move(entries);
    solid_ = solid;
    active_ = !entries_.empty();
    DropResidentLocked();
    failed_.clear();
    demand_.clear();
    anchor_ = 0;
    dir_ = 1;
    speed_ = 4.0;
    lastNavMs_ = 0.0;
    hits_ = misses_ = extractions_ = batchExtractions_ = evictions_ = 0;
    budget = budgetBytes_;
  }
  // Waiters of the previous generation must wake to notice the change and give up.
  consumerCv_.notify_all();
  workCv_.notify_all();
  perf::Log("extract", "ring configure entries=%zu solid=%d budget=%zuMB", count, solid ? 1 : 0,
            static_cast<size_t>(budget / kMiB));
}

void ArchiveRing::Clear() {
  {
    lockorder::CheckRingLock();
    std::lock_guard<std::mutex> lock(mutex_);
    // Raised even when nothing is active.
    ++configGeneration_;
    if (active_ || !resident_.empty()) {
      active_ = false;
      archivePath_.clear();
      entries_.clear();
      DropResidentLocked();
      failed_.clear();
      demand_.clear();
    }
  }
  consumerCv_.notify_all();
  workCv_.notify_all();
}

void ArchiveRing::OnNavigate(int32_t index, int32_t dir) {
  {
    lockorder::CheckRingLock();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!active_) return;
    double now = QpcNowMs();
    if (lastNavMs_ > 0.0) {
      double dt = now - lastNavMs_;
      // A pause of two seconds resets the speed to 4 items a second; steps less than 20 ms apart
      // leave it unchanged. Otherwise the new rate counts for 30 percent: at speed 4, a step after
      // 100 ms is 10 a second, giving (4 * 7 + 10 * 3) / 10 = 5.8.
      if (dt >= 2000.0) speed_ = 4.0;
      else if (dt >= 20.0) speed_ = (speed_ * 7.0 + (1000.0 / dt) * 3.0) / 10.0;
    }
    speed_ = std::clamp(speed_, 1.0, 60.0);
    lastNavMs_ = now;
    anchor_ = index;
    dir_ = dir < 0 ? -1 : 1;
  }
  workCv_.notify_all();
}

// Suppression stops only the prefetching around the anchor; entries that readers have put in
// demand_ are still extracted.
void ArchiveRing::SetSuppressed(bool suppressed) {
  {
    lockorder::CheckRingLock();
    std::lock_guard<std::mutex> lock(mutex_);
    if (suppressed_ == suppressed) return;
    suppressed_ = suppressed;
  }
  if (!suppressed) workCv_.notify_all();
  perf::Log("extract", "ring suppress=%d (webtoon bulk load)", suppressed ? 1 : 0);
}

// Waiters sleep without a timeout, so one whose token has gone stale notices it only when woken.
// Token state is not guarded by mutex_; taking the lock here keeps the wakeup from falling between
// a waiter's check and its sleep.
void ArchiveRing::WakeConsumers() {
  lockorder::CheckRingLock();
  std::lock_guard<std::mutex> lock(mutex_);
  consumerCv_.notify_all();
}

// Values below 32 MiB are raised to it. A smaller budget evicts nothing by itself; the next
// insertion does.
void ArchiveRing::SetBudgetBytes(uint64_t bytes) {
  lockorder::CheckRingLock();
  std::lock_guard<std::mutex> lock(mutex_);
  budgetBytes_ = bytes <= kMinBudget ? kMinBudget : bytes;
}

uint64_t ArchiveRing::BudgetBytes() const {
  lockorder::CheckRingLock();
  std::lock_guard<std::mutex> lock(mutex_);
  return budgetBytes_;
}

// The probe is called with mutex_ held, so it must not call back into the ring, which would lock
// the same mutex again.
void ArchiveRing::SetReadyProbe(ReadyProbe probe, void* user) {
  lockorder::CheckRingLock();
  std::lock_guard<std::mutex> lock(mutex_);
  readyProbe_ = probe;
  readyProbeUser_ = user;
}

bool ArchiveRing::Matches(const std::wstring& path) {
  lockorder::CheckRingLock();
  std::lock_guard<std::mutex> lock(mutex_);
  return active_ && archivePath_ == path;
}

ArchiveRing::Stats ArchiveRing::GetStats() {
  lockorder::CheckRingLock();
  std::lock_guard<std::mutex> lock(mutex_);
  return Stats{bytes_, resident_.size(), hits_, misses_, extractions_, batchExtractions_, evictions_};
}

void ArchiveRing::WindowForTesting(int32_t& ahead, int32_t& behind) {
  lockorder::CheckRingLock();
  std::lock_guard<std::mutex> lock(mutex_);
  ForwardWindowLocked(ahead, behind);
}

int32_t ArchiveRing::PickTargetForTesting() {
  lockorder::CheckRingLock();
  std::lock_guard<std::mutex> lock(mutex_);
  return PickTargetLocked();
}

int ArchiveRing::WaitersForTesting(int32_t index) {
  lockorder::CheckRingLock();
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = waiters_.find(index);
  return it == waiters_.end() ? 0 : it->second;
}

void ArchiveRing::SetExtractHookForTesting(void (*hook)(void*, int32_t), void* ctx) {
  lockorder::CheckRingLock();
  std::lock_guard<std::mutex> lock(mutex_);
  extractHook_ = hook;
  extractHookCtx_ = ctx;
}

// The hook is copied under the lock and called without it, so it may use the ring itself.
void ArchiveRing::RunHook(int32_t index) {
  void (*hook)(void*, int32_t);
  void* ctx;
  {
    lockorder::CheckRingLock();
    std::lock_guard<std::mutex> lock(mutex_);
    hook = extractHook_;
    ctx = extractHookCtx_;
  }
  if (hook) hook(ctx, index);
}

// Distance from the anchor in the direction of travel, with entries behind costing double. With
// anchor 10 and dir 1, index 13 costs 3 and index 8 costs 4; with dir -1, index 8 costs 2.
int64_t ArchiveRing::DistanceCostLocked(int32_t index) const {
  int64_t d = (int64_t{index} - anchor_) * dir_;
  return d >= 0 ? d : -2 * d;
}

bool ArchiveRing::ReadyLocked(int32_t index) const {
  if (!readyProbe_) return false;
  lockorder::ReadyProbeScope scope;
  return readyProbe_(readyProbeUser_, index);
}

bool ArchiveRing::WantedLocked(int32_t index) const {
  if (anchor_ < 0) return true;
  int32_t ahead = 0, behind = 0;
  ForwardWindowLocked(ahead, behind);
  int64_t d = (int64_t{index} - anchor_) * dir_;
  return d >= 0 ? d <= ahead : -d <= behind;
}

// A failed entry stays excluded until the ring is reconfigured or cleared, or the entry is
// inserted after all.
bool ArchiveRing::CandidateLocked(int32_t index) const {
  return index >= 0 && static_cast<size_t>(index) < entries_.size() && !resident_.count(index) &&
         !extracting_.count(index) && !failed_.count(index);
}

// Sizes the prefetch window from the budget, the mean entry size near the anchor and the
// navigation speed. With 256 MiB and a mean of 4 MiB, five eighths of the budget hold 40 entries.
// At speed 20 the wish is 40 ahead, capped at 25; behind are 10, the smaller of 40 / 4 and 25, or
// of 10 and 12 within 500 ms of a step.
void ArchiveRing::ForwardWindowLocked(int32_t& ahead, int32_t& behind) const {
  double average = 4194304.0;
  // The sample is up to 64 entries, starting 32 before the anchor; anchors below 33 start at 0. An
  // empty list keeps the 4 MiB default.
  size_t s = anchor_ < 33 ? 0 : static_cast<size_t>(anchor_ - 32);
  if (s < entries_.size()) {
    size_t end = std::min(entries_.size(), s + 64);
    uint64_t sum = 0;
    for (size_t i = s; i < end; ++i) sum += entries_[i].size;
    // The 64 KiB floor also covers entries whose size is recorded as 0, which would otherwise lead
    // to a division by zero.
    average = std::max(static_cast<double>(sum) / static_cast<double>(end - s), 65536.0);
  }
  double fitD = static_cast<double>(budgetBytes_) * 5.0 * 0.125 / average;
  fitD = std::min(fitD, 512.0);
  if (fitD < 4.0) fitD = 4.0;
  int64_t fit = static_cast<int64_t>(fitD);
  int64_t e = std::lround(2.0 * speed_);
  int64_t cap = fit < 13 ? 8 : fit * 5 / 8;
  int64_t a = e < 8 ? 8 : std::min(e, cap);
  int64_t v = a;
  // While the user is moving, half of the forward count is taken as the limit behind; it never
  // falls under 4.
  if (lastNavMs_ > 0.0 && QpcNowMs() - lastNavMs_ < 500.0) v /= 2;
  int64_t l = fit < 16 ? 4 : fit / 4;
  int64_t b = v < 4 ? 4 : std::min(l, v);
  ahead = static_cast<int32_t>(a);
  behind = static_cast<int32_t>(b);
}

// Readers' demands come first, without regard to suppression or budget. Then the neighbours of the
// anchor are tried, nearest first; the anchor itself is not among them. Returns -1 when there is
// nothing to extract, which puts the ring thread to sleep.
int32_t ArchiveRing::PickTargetLocked() {
  if (!active_) return -1;
  for (int32_t i : demand_)
    if (CandidateLocked(i)) return i;
  if (suppressed_ || anchor_ < 0) return -1;

  int32_t ahead = 0, behind = 0;
  ForwardWindowLocked(ahead, behind);
  uint64_t avg = resident_.empty() ? 0 : bytes_ / resident_.size();
  std::vector<Victim> victims;
  bool victimsCollected = false;

  // An entry fits if there is room or if evicting entries of strictly higher cost would make
  // enough. A prefetch therefore never pushes out something nearer, and two entries cannot keep
  // displacing each other. With a budget of 100, 90 in use and a size of 30, costlier victims must
  // free 20.
  auto fits = [&](int32_t index) {
    uint64_t size = entries_[static_cast<size_t>(index)].size;
    // An unknown size is taken as the mean of the resident entries, or 0 when there are none.
    if (size == 0) size = avg;
    if (bytes_ + size <= budgetBytes_) return true;
    // Collected at most once for each pick, and only when something does not fit outright, because
    // it asks the ready probe about many entries and sorts them.
    if (!victimsCollected) {
      CollectVictimsLocked(-1, victims);
      victimsCollected = true;
    }
    uint64_t need = bytes_ + size - budgetBytes_;
    int64_t own = DistanceCostLocked(index);
    uint64_t freed = 0;
    for (const Victim& v : victims) {
      // The victims are sorted by falling cost, so the rest are no better.
      if (v.cost <= own) break;
      freed += v.size;
      if (freed >= need) return true;
    }
    return false;
  };
  auto target = [&](int64_t index) {
    if (index < 0 || index > INT32_MAX) return false;
    int32_t i = static_cast<int32_t>(index);
    return CandidateLocked(i) && !ReadyLocked(i) && fits(i);
  };

  int64_t f = 1, b = 1;
  // Four steps ahead alternate with one behind. With anchor 10 and dir 1 the order is 11, 12, 13,
  // 14, 9, 15, and so on until both windows are used up.
  while (f <= ahead || b <= behind) {
    for (int k = 0; k < 4 && f <= ahead; ++k, ++f) {
      int64_t index = int64_t{anchor_} + int64_t{dir_} * f;
      if (target(index)) return static_cast<int32_t>(index);
    }
    if (b <= behind) {
      int64_t index = int64_t{anchor_} - int64_t{dir_} * b;
      ++b;
      if (target(index)) return static_cast<int32_t>(index);
    }
  }
  return -1;
}

// Leaves out the anchor and each entry somebody waits for, so that a waiter just notified still
// finds its bytes when it gets the lock.
void ArchiveRing::CollectVictimsLocked(int32_t exclude, std::vector<Victim>& out) {
  out.clear();
  for (const auto& [index, buffer] : resident_) {
    if (index == exclude || index == anchor_ || waiters_.count(index)) continue;
    int64_t cost = DistanceCostLocked(index);
    if (ReadyLocked(index)) cost += kReadyPenalty;
    out.push_back(Victim{cost, buffer.size, index});
  }
  std::sort(out.begin(), out.end(), [](const Victim& a, const Victim& b) { return a.cost > b.cost; });
}

// Evicts the costliest entries until need fits. The budget can still be exceeded when the
// remaining entries are protected or the new one is larger than the budget, and the insertion goes
// ahead all the same.
void ArchiveRing::EvictForLocked(uint64_t need, int32_t keep) {
  if (bytes_ + need <= budgetBytes_ || resident_.empty()) return;
  std::vector<Victim> victims;
  CollectVictimsLocked(keep, victims);
  for (const Victim& v : victims) {
    if (bytes_ + need <= budgetBytes_) break;
    resident_.erase(v.index);
    bytes_ -= v.size;
    ++evictions_;
  }
}

void ArchiveRing::InsertLocked(int32_t index, pellarc::Buffer buffer) {
  auto old = resident_.find(index);
  if (old != resident_.end()) {  // never counted twice
    bytes_ -= old->second.size;
    resident_.erase(old);
  }
  EvictForLocked(buffer.size, index);
  const uint64_t size = buffer.size;
  resident_[index] = std::move(buffer);  // counted once it is in: the insertion may throw
  bytes_ += size;
  failed_.erase(index);
}

void ArchiveRing::MaybeLogStatsLocked() {
  double now = QpcNowMs();
  if (lastStatLogMs_ > 0.0 && now - lastStatLogMs_ < 1000.0) return;
  lastStatLogMs_ = now;
  perf::Log("cache-stat", "ring anchor=%d dir=%d speed=%.1f/s cache=%zu(%zuMB/%zuMB) hit=%llu miss=%llu evict=%llu",
            anchor_, dir_, speed_, resident_.size(), static_cast<size_t>(bytes_ / kMiB),
            static_cast<size_t>(budgetBytes_ / kMiB), static_cast<unsigned long long>(hits_),
            static_cast<unsigned long long>(misses_), static_cast<unsigned long long>(evictions_));
}

// One round of the ring thread: what it claimed under the lock, and what the extraction
// without the lock brought back.
struct ArchiveRing::ExtractRound {
  uint64_t generation = 0;
  std::wstring path;
  pellarc::ArchivePool* pool = nullptr;
  bool solid = false;
  std::vector<std::pair<int32_t, unsigned>> batch;  // (list index, entry index) in pick order
  bool ok = false;                                  // one entry: extracted
  pellarc::Buffer buffer;                           // one entry: its bytes
  pellarc::ArcResult result = pellarc::ArcResult::Failed;  // a batch's result
  size_t delivered = 0;                                    // a batch's entries kept
  double start = 0;
};

void ArchiveRing::ThreadMain() {
  for (;;) {
    ExtractRound round;
    {
      lockorder::CheckRingLock();
      std::unique_lock<std::mutex> lock(mutex_);
      if (!ClaimRoundLocked(lock, round)) return;
    }
    if (round.batch.empty()) continue;
    // Without the lock from here until the round's results are recorded.
    if (round.solid) ExtractBatch(round);
    else ExtractOne(round);
    {
      lockorder::CheckRingLock();
      std::lock_guard<std::mutex> lock(mutex_);
      if (round.solid) FinishBatchLocked(round);
      else FinishOneLocked(round);
      MaybeLogStatsLocked();
    }
  }
}

// Sleeps until there is a target and copies what the round needs, since the members may change
// once the lock is released. Answers false only on shutdown.
bool ArchiveRing::ClaimRoundLocked(std::unique_lock<std::mutex>& lock, ExtractRound& round) {
  int32_t target = -1;
  // The predicate also stores the pick in target, so the choice and the claim below happen under
  // one hold of the lock.
  workCv_.wait(lock, [&] { return quit_ || (active_ && (target = PickTargetLocked()) >= 0); });
  if (quit_) return false;
  round.generation = configGeneration_;
  round.path = archivePath_;
  round.pool = pool_;
  round.solid = solid_;
  if (!round.solid) {
    round.batch.emplace_back(target, entries_[static_cast<size_t>(target)].index);
    extracting_.insert(target);
    return true;
  }
  // In a solid archive up to 64 picks go into one batch. Each is marked at once, so the next
  // PickTargetLocked call passes over it and finds another.
  for (int32_t t = target; t >= 0 && round.batch.size() < kBatchMax; t = PickTargetLocked()) {
    extracting_.insert(t);
    demand_.erase(std::remove(demand_.begin(), demand_.end(), t), demand_.end());
    round.batch.emplace_back(t, entries_[static_cast<size_t>(t)].index);
  }
  // Demands already met, failed or under way need no later round.
  demand_.erase(std::remove_if(demand_.begin(), demand_.end(),
                               [&](int32_t i) { return resident_.count(i) || failed_.count(i) || extracting_.count(i); }),
                demand_.end());
  return true;
}

void ArchiveRing::ExtractOne(ExtractRound& round) {
  const auto [target, entry] = round.batch.front();
  // An extraction that throws (no memory) fails as a broken entry does, and the
  // thread goes on; with the lock given up, nothing may leave this block.
  try {
    RunHook(target);
    pellarc::ArchivePool::Lease lease;
    // No cancel probe is passed, unlike in Get, so changing the page does not interrupt a
    // prefetch.
    if (round.pool) lease = round.pool->Acquire(round.path, nullptr, nullptr, nullptr);
    pellarc::ExtractStats stats;
    if (lease) round.ok = lease->Extract(entry, round.buffer, &stats) == pellarc::ArcResult::Ok;
  } catch (...) {
    round.ok = false;
    round.buffer = pellarc::Buffer();
  }
}

// The mark goes even when the result is outdated, or the index would stay blocked for good. The
// bytes or the failure are recorded only for the generation that claimed them.
void ArchiveRing::FinishOneLocked(ExtractRound& round) {
  const int32_t target = round.batch.front().first;
  extracting_.erase(target);
  if (round.generation == configGeneration_ && !quit_) {
    if (round.ok) {
      ++extractions_;
      InsertLocked(target, std::move(round.buffer));
    } else {
      failed_.insert(target);
    }
  }
  consumerCv_.notify_all();
}

void ArchiveRing::ExtractBatch(ExtractRound& round) {
  round.start = QpcNowMs();
  // As for one entry: what throws fails the entries not delivered yet.
  try {
    RunHook(round.batch.front().first);
    std::vector<unsigned> indices;
    indices.reserve(round.batch.size());
    for (const auto& p : round.batch) indices.push_back(p.second);
    pellarc::ArchivePool::Lease lease;
    if (round.pool) lease = round.pool->Acquire(round.path, nullptr, nullptr, nullptr);
    // The result keeps its initial Failed, so FinishBatchLocked marks the whole batch as failed.
    if (!lease) return;
    auto deliver = [&](unsigned entry, pellarc::Buffer&& bytes) { return DeliverBatchEntry(round, entry, bytes); };
    pellarc::ExtractStats stats;
    round.result = lease->ExtractBatch(indices, deliver, &stats);
  } catch (...) {
    round.result = pellarc::ArcResult::Failed;
  }
}

// Stores entries while the batch is still running, so a reader waiting for an early one need not
// sit out the rest. Answers false once the ring is stopping or has been reconfigured.
bool ArchiveRing::DeliverBatchEntry(ExtractRound& round, unsigned entry, const pellarc::Buffer& bytes) {
  lockorder::CheckRingLock();
  std::lock_guard<std::mutex> lock(mutex_);
  if (quit_ || round.generation != configGeneration_) return false;
  for (const auto& [listIndex, entryIndex] : round.batch) {
    // Several list items may name one entry: each one still waiting gets the bytes.
    if (entryIndex != entry || !extracting_.count(listIndex)) continue;
    try {
      InsertLocked(listIndex, bytes);
    } catch (...) {
      continue;  // not kept: marked failed with the others left once the batch ends
    }
    extracting_.erase(listIndex);
    ++batchExtractions_;
    ++round.delivered;
  }
  consumerCv_.notify_all();
  return true;
}

// Indices still marked here were not delivered. They become failures unless the batch was
// cancelled or is outdated; after a cancellation they can be picked again.
void ArchiveRing::FinishBatchLocked(ExtractRound& round) {
  for (const auto& p : round.batch) {
    if (!extracting_.erase(p.first)) continue;
    if (round.generation == configGeneration_ && round.result != pellarc::ArcResult::Cancelled)
      failed_.insert(p.first);
  }
  consumerCv_.notify_all();
  if (round.delivered > 0)
    perf::Log("extract", "ring-batch n=%zu/%zu %.1fms bytes=%zuMB", round.delivered, round.batch.size(),
              QpcNowMs() - round.start, static_cast<size_t>(bytes_ / kMiB));
}

// Waits for an index that another thread extracts or is going to extract. False covers failure, a
// stale token, shutdown and reconfiguration alike. The count in waiters_ protects the entry from
// eviction until this reader has taken it.
bool ArchiveRing::WaitAsDelegateLocked(std::unique_lock<std::mutex>& lock, int32_t index,
                                       pellarc::Buffer& out, const CancelToken* token, double start,
                                       double* waitMs) {
  uint64_t generation = configGeneration_;
  ++waiters_[index];
  for (;;) {
    // Nobody will extract it (a solid batch may end cancelled without a failure mark): the
    // caller reads by name instead of waiting for ever.
    if (!extracting_.count(index) && !resident_.count(index) &&
        (!solid_ || std::find(demand_.begin(), demand_.end(), index) == demand_.end()))
      break;
    if (quit_ || generation != configGeneration_) break;
    if (resident_.count(index) || failed_.count(index)) break;
    if (token && token->StaleNoEngage()) break;
    consumerCv_.wait(lock);
  }
  auto w = waiters_.find(index);
  if (w != waiters_.end() && --w->second <= 0) waiters_.erase(w);
  // After a reconfiguration the same index can name an entry of another archive, so its bytes must
  // not be returned.
  if (quit_ || generation != configGeneration_) return false;
  auto it = resident_.find(index);
  if (it == resident_.end()) return false;
  out = it->second;
  double ms = QpcNowMs() - start;
  if (waitMs) *waitMs = ms;
  perf::Log("extract", "ring-wait idx=%d %.1fms (delegate)", index, ms);
  return true;
}

// Serves an entry from memory, by waiting or by extracting it on the calling thread. In a solid
// archive the caller never extracts but queues the index for the ring thread, which collects such
// demands into a batch. A miss is counted even if the wait then succeeds.
bool ArchiveRing::Get(int index, pellarc::Buffer& out, double* waitMs, const CancelToken* token) {
  double start = QpcNowMs();
  if (waitMs) *waitMs = 0.0;
  lockorder::CheckRingLock();
  std::unique_lock<std::mutex> lock(mutex_);
  // Without the thread nothing would ever serve a wait; the caller reads by name instead.
  if (index < 0 || !active_ || !started_ || static_cast<size_t>(index) >= entries_.size()) return false;
  auto it = resident_.find(index);
  if (it != resident_.end()) {
    out = it->second;
    ++hits_;
    if (waitMs) *waitMs = QpcNowMs() - start;
    return true;
  }
  ++misses_;
  if (failed_.count(index)) return false;

  if (solid_) {
    if (!extracting_.count(index)) {
      demand_.push_back(index);
      workCv_.notify_all();
    }
    return WaitAsDelegateLocked(lock, index, out, token, start, waitMs);
  }
  if (extracting_.count(index)) return WaitAsDelegateLocked(lock, index, out, token, start, waitMs);
  if (token && token->StaleNoEngage()) return false;

  // From here other readers of this index wait instead of extracting it again. The entry number,
  // path and pool are copied because Configure may replace them while the lock is released.
  extracting_.insert(index);
  unsigned entry = entries_[static_cast<size_t>(index)].index;
  std::wstring path = archivePath_;
  pellarc::ArchivePool* pool = pool_;
  uint64_t generation = configGeneration_;
  lock.unlock();

  pellarc::Buffer buffer;
  bool ok = false, cancelled = false;
  // The index is marked as being extracted: what throws here (no memory) must fail it as a
  // broken entry, or every later caller would wait for it for good.
  try {
    RunHook(index);
    pellarc::CancelProbe probe{&TokenStale, token};
    pellarc::ArchivePool::Lease lease;
    if (pool) lease = pool->Acquire(path, nullptr, nullptr, token ? &probe : nullptr);
    // Asked again after Acquire, before the extraction starts. A stale request is recorded as
    // cancelled and not as failed, even if it got no lease.
    bool stale = token && token->StaleNoEngage();
    if (stale) {
      cancelled = true;
    } else if (lease) {
      pellarc::ExtractStats stats;
      ok = lease->Extract(entry, buffer, &stats) == pellarc::ArcResult::Ok;
    }
  } catch (...) {
    ok = false;
    buffer = pellarc::Buffer();
  }

  lockorder::CheckRingLock();
  lock.lock();
  extracting_.erase(index);
  // No failure mark is set, so a later call may try again. Woken waiters see that nobody is
  // extracting the entry and return false.
  if (cancelled) {
    lock.unlock();
    consumerCv_.notify_all();
    perf::Log("extract", "ring-direct idx=%d cancelled (취소 체크포인트)", index);
    return false;
  }
  // If the ring was reconfigured meanwhile, nothing is cached, but the caller still gets the bytes
  // it asked for.
  if (generation == configGeneration_ && !quit_) {
    if (ok) {
      ++extractions_;
      // The cache gets a copy here, since the buffer itself is moved to the caller below.
      InsertLocked(index, buffer);
    } else {
      failed_.insert(index);
    }
  }
  lock.unlock();
  consumerCv_.notify_all();
  if (!ok) return false;
  double ms = QpcNowMs() - start;
  size_t kib = buffer.size / 1024;
  out = std::move(buffer);
  if (waitMs) *waitMs = ms;
  perf::Log("extract", "ring-direct idx=%d %.1fms %zuKB", index, ms, kib);
  return true;
}

}  // namespace pellcore
