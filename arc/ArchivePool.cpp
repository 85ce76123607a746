/*
 * Lends out open archives by path, so that several threads can read one file without opening it
 * anew for each request. A path has one entry with up to capacity instances; Acquire takes an idle
 * one, opens another or waits, and the end of a lease puts its instance back. One mutex guards all
 * entries and one condition variable serves all waiters, whatever they wait for, so changes are
 * announced with notify_all. Files are opened with the mutex released, while the entry's opening
 * flag holds off a second open and the end of a purge.
 */
#include "arc/ArchivePool.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <new>
#include <vector>

#include "arc/ArchiveBackend.h"

namespace pellarc {
namespace {

// A depth rather than a flag, so that scopes can nest; a scope must end on the thread that began
// it.
thread_local int t_acquirePriorityDepth = 0;

constexpr auto kProbeSlice = std::chrono::milliseconds(20);
constexpr auto kDrainSlice = std::chrono::seconds(5);

}  // namespace

struct ArchivePool::Impl {
  // An instance is either in idle or out on a lease counted by inFlight. instances only grows
  // until the drain, so a slot number stays valid for the life of its lease.
  struct PoolEntry {
    std::wstring key, path;
    std::wstring password;  // remembered for further instances
    std::vector<std::unique_ptr<Archive>> instances;
    std::vector<int> idle;  // positions in instances, most recently returned last
    int inFlight = 0;
    int priorityWaiters = 0;
    bool draining = false, opening = false, failed = false;
    ArcResult failResult = ArcResult::Error;
    ~PoolEntry() { detail::Wipe(password); }
  };

  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::shared_ptr<PoolEntry>> entries;
  size_t capacity = 1;

  // With the mutex held: waits until the entry's leases are back, then removes it.
  void DrainAndEraseLocked(std::unique_lock<std::mutex>& lock, const std::shared_ptr<PoolEntry>& e) {
    // From here on waiters and newcomers are turned away with an empty lease, though the entry is
    // still listed.
    e->draining = true;
    cv.notify_all();
    int waitedSeconds = 0;
    while (e->inFlight > 0 || e->opening) {
      if (cv.wait_for(lock, kDrainSlice, [&] { return e->inFlight == 0 && !e->opening; })) break;
      waitedSeconds += static_cast<int>(kDrainSlice.count());
      try {
        const std::string path = detail::ArcWideToUtf8(e->path);
        std::fprintf(stderr, "[PellArc] drain stuck %ds inFlight=%d opening=%d %s\n", waitedSeconds, e->inFlight,
                     e->opening ? 1 : 0, path.c_str());
      } catch (...) {
        std::fprintf(stderr, "[PellArc] drain stuck %ds inFlight=%d opening=%d\n", waitedSeconds, e->inFlight,
                     e->opening ? 1 : 0);
      }
    }
    while (!e->instances.empty()) e->instances.pop_back();
    e->idle.clear();
    // Waiting released the mutex, so another purge may have removed the entry already.
    auto it = std::find(entries.begin(), entries.end(), e);
    if (it != entries.end()) entries.erase(it);
    cv.notify_all();
  }
};

struct ArchivePool::Lease::State {
  std::shared_ptr<ArchivePool::Impl> pool;
  std::shared_ptr<ArchivePool::Impl::PoolEntry> entry;
  int slot = -1;
  Archive* archive = nullptr;

  // The slot and the count change under one lock, since a drain destroys the instances once
  // inFlight reads 0.
  ~State() {
    if (pool && entry && slot >= 0) {
      {
        std::lock_guard<std::mutex> lock(pool->mutex);
        entry->idle.push_back(slot);
        --entry->inFlight;
      }
      pool->cv.notify_all();
    }
  }
};

ArchivePool::Lease::Lease(std::shared_ptr<State> state) : state_(std::move(state)) {}

Archive* ArchivePool::Lease::get() const { return state_ ? state_->archive : nullptr; }

ScopedAcquirePriority::ScopedAcquirePriority() { ++t_acquirePriorityDepth; }
ScopedAcquirePriority::~ScopedAcquirePriority() { --t_acquirePriorityDepth; }

ArchivePool::ArchivePool(size_t capacity) : impl_(std::make_shared<Impl>()) {
  // With a capacity of 0 no instance could ever be opened.
  impl_->capacity = capacity ? capacity : 1;
}

ArchivePool::~ArchivePool() { PurgeAll(); }

void ArchivePool::Purge(const std::wstring& path) {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  for (const auto& e : impl_->entries)
    if (e->key == path) {
      // An own reference, because the list may change during the wait and e refers into it. The
      // calling thread must hold no lease on this path, or it waits for itself.
      const std::shared_ptr<Impl::PoolEntry> keep = e;
      impl_->DrainAndEraseLocked(lock, keep);
      return;
    }
}

void ArchivePool::PurgeAll() {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  while (!impl_->entries.empty()) {
    const std::shared_ptr<Impl::PoolEntry> first = impl_->entries.front();
    impl_->DrainAndEraseLocked(lock, first);
  }
}

ArchivePool::Lease ArchivePool::Acquire(const std::wstring& path, ArcResult* result, const wchar_t* password,
                                        const CancelProbe* cancel) {
  ArcResult ignored;
  if (!result) result = &ignored;
  try {
    return AcquireGuarded(path, result, password, cancel);
  } catch (...) {
    *result = ArcResult::Error;
    std::fprintf(stderr, "[PellArc] Acquire exception \u2014 degraded to open failure\n");
    return Lease();
  }
}

ArchivePool::Lease ArchivePool::AcquireGuarded(const std::wstring& path, ArcResult* result, const wchar_t* password,
                                               const CancelProbe* cancel) {
  *result = ArcResult::Error;
  // After the first call below, the probe runs with the mutex held, so it must not call into the
  // pool.
  auto fires = [cancel] { return cancel && cancel->fn && cancel->fn(cancel->ctx); };
  if (fires()) {
    *result = ArcResult::Cancelled;
    return Lease();
  }
  const bool priority = t_acquirePriorityDepth > 0;
  Impl& im = *impl_;
  std::unique_lock<std::mutex> lock(im.mutex);
  std::shared_ptr<Impl::PoolEntry> e;
  for (const auto& candidate : im.entries)
    if (candidate->key == path) {
      e = candidate;
      break;
    }
  if (!e) {
    e = std::make_shared<Impl::PoolEntry>();
    e->key = e->path = path;
    // Only the call that creates the entry sets the password here; one passed for a path already
    // listed is ignored.
    if (password && *password) e->password = password;
    im.entries.push_back(e);
  }

  struct PriorityWaiterGuard {
    Impl& im;
    Impl::PoolEntry* e;
    bool active;
    bool leased = false;
    ~PriorityWaiterGuard() {
      if (!active) return;
      // Ordinary callers hold back while priorityWaiters is above 0, so the last priority caller
      // to leave has to wake them.
      if (--e->priorityWaiters == 0 || !leased) im.cv.notify_all();
    }
  } priorityGuard{im, e.get(), priority};
  if (priority) ++e->priorityWaiters;

  auto makeLease = [&](int slot) {
    auto state = std::make_shared<Lease::State>();
    state->pool = impl_;
    state->entry = e;
    state->slot = slot;
    state->archive = e->instances[static_cast<size_t>(slot)].get();
    ++e->inFlight;
    *result = ArcResult::Ok;
    priorityGuard.leased = true;
    return Lease(std::move(state));
  };
  auto mustWait = [&] {
    // Has to match the conditions for taking or opening an instance in the loop below. With
    // capacity 2, one instance on lease and no open under way, an ordinary caller waits only if a
    // priority caller does.
    const bool busy = e->idle.empty() && (e->opening || e->instances.size() >= im.capacity);
    return priority ? busy : (e->priorityWaiters > 0 || busy);
  };

  for (;;) {
    if (e->draining) return Lease();
    if (e->failed) {
      *result = e->failResult;
      return Lease();
    }
    if (fires()) {
      *result = ArcResult::Cancelled;
      return Lease();
    }
    if (priority || e->priorityWaiters == 0) {
      if (!e->idle.empty()) {
        const int slot = e->idle.back();
        // The slot leaves idle only after makeLease, whose allocation can throw; the other order
        // could lose the slot.
        Lease lease = makeLease(slot);
        e->idle.pop_back();
        return lease;
      }
      if (!e->opening && e->instances.size() < im.capacity) {
        e->opening = true;
        const bool first = e->instances.empty();
        const std::wstring openPath = e->path;
        std::wstring openPassword = e->password;
        lock.unlock();
        // If the open throws, this takes the mutex again and clears opening, without which a purge
        // would wait forever.
        struct OpeningGuard {
          Impl& im;
          Impl::PoolEntry* e;
          std::unique_lock<std::mutex>& lock;
          std::wstring& password;
          bool armed = true;
          ~OpeningGuard() {
            detail::Wipe(password);
            if (!armed) return;
            lock.lock();
            e->opening = false;
            im.cv.notify_all();
          }
        } openingGuard{im, e.get(), lock, openPassword};
        auto archive = std::make_unique<Archive>();
        const ArcResult r =
            archive->Open(openPath, openPassword.empty() ? nullptr : openPassword.c_str(), nullptr, first);
        if (detail::TakeInjectedPoolFailure()) {
          std::fprintf(stderr, "[PellArc] injected bad_alloc after Open (F-18 hook)\n");
          throw std::bad_alloc();
        }
        lock.lock();
        openingGuard.armed = false;
        e->opening = false;
        if (e->draining) {
          archive.reset();
          im.cv.notify_all();
          return Lease();
        }
        if (r == ArcResult::Ok) {
          if (first) {
            detail::Wipe(e->password);
            // Keeps the password the user may have typed; further instances open with it and do
            // not ask, as askPassword is true only for the first.
            e->password = archive->EffectivePassword();
          }
          e->instances.push_back(std::move(archive));
          Lease lease = makeLease(static_cast<int>(e->instances.size() - 1));
          im.cv.notify_all();
          return lease;
        }
        if (first) {
          // The failure sticks: further calls for this path get the same result until it is
          // purged.
          e->failed = true;
          e->failResult = r;
          *result = r;
          im.cv.notify_all();
          return Lease();
        }
        // A further instance failed: give the others one slice to return an instance
        // instead of reopening a failing file at once.
        im.cv.notify_all();
        archive.reset();
        im.cv.wait_for(lock, kProbeSlice, [&] { return !e->idle.empty() || e->draining || e->failed; });
        continue;
      }
    }
    if (cancel && cancel->fn) {
      const auto deadline = std::chrono::steady_clock::now() + kProbeSlice;
      // The 20 ms limit makes sure the probe is asked again even when nobody signals the condition
      // variable.
      while (!e->draining && !e->failed && !fires() && mustWait()) {
        if (im.cv.wait_until(lock, deadline) == std::cv_status::timeout) break;
      }
    } else {
      im.cv.wait(lock, [&] { return e->draining || e->failed || !mustWait(); });
    }
  }
}

}  // namespace pellarc
