// Debug-build check of the one lock nesting the viewer engine allows: the read-ahead ring's
// lock may be held while the image cache's lock is taken (the ring's ready probe), never the
// reverse; the cache's lock is never taken twice by one thread, and the ready probe never
// calls back into the ring. Everything here compiles to nothing when NDEBUG is set.
#pragma once
#include <cassert>
#include <mutex>

namespace pellcore::lockorder {

#ifndef NDEBUG
// How many image-cache locks this thread holds (0 or 1), and whether it runs the ready probe.
inline thread_local int cacheHeld = 0;
inline thread_local bool inReadyProbe = false;
#endif

// Called before every acquisition of the ring's lock.
inline void CheckRingLock() {
#ifndef NDEBUG
  assert(cacheHeld == 0 && "ring lock taken while holding the image cache lock");
  assert(!inReadyProbe && "ready probe called back into the ring");
#endif
}

// The image cache's lock: marks the thread as holding it for as long as it is locked.
class CacheLock {
 public:
  explicit CacheLock(std::mutex& mutex) : mutex_(mutex) { lock(); }
  ~CacheLock() {
    if (owns_) unlock();
  }
  CacheLock(const CacheLock&) = delete;
  CacheLock& operator=(const CacheLock&) = delete;

  void lock() {
#ifndef NDEBUG
    assert(cacheHeld == 0 && "image cache lock taken twice");
#endif
    mutex_.lock();
    owns_ = true;
#ifndef NDEBUG
    ++cacheHeld;
#endif
  }
  void unlock() {
#ifndef NDEBUG
    --cacheHeld;
#endif
    owns_ = false;
    mutex_.unlock();
  }

 private:
  std::mutex& mutex_;
  bool owns_ = false;
};

// Marks the span in which the ring runs its owner's ready probe.
class ReadyProbeScope {
 public:
#ifndef NDEBUG
  ReadyProbeScope() { inReadyProbe = true; }
  ~ReadyProbeScope() { inReadyProbe = false; }
#else
  ReadyProbeScope() {}
#endif
  ReadyProbeScope(const ReadyProbeScope&) = delete;
  ReadyProbeScope& operator=(const ReadyProbeScope&) = delete;
};

}  // namespace pellcore::lockorder
