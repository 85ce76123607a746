// Open archives kept per path, so that several threads read entries of one archive at once
// without reopening it; each instance goes to one holder at a time through a Lease.
#pragma once
#include <cstddef>
#include <memory>
#include <string>

#include "arc/Archive.h"

namespace pellarc {

class ArchivePool {
 public:
  // Most instances per path; 0 counts as 1.
  explicit ArchivePool(size_t capacity);
  ~ArchivePool();
  ArchivePool(const ArchivePool&) = delete;
  ArchivePool& operator=(const ArchivePool&) = delete;

  // Move-only holder of one leased instance; destroying it returns the instance.
  class Lease {
   public:
    struct State;
    Lease() = default;
    explicit Lease(std::shared_ptr<State> state);
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) noexcept = default;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() = default;

    Archive* get() const;
    Archive* operator->() const { return get(); }
    explicit operator bool() const { return get() != nullptr; }

   private:
    std::shared_ptr<State> state_;
  };

  // A lease on an open archive of path, or an empty lease with *result telling why.
  // result, password and cancel may be null; the probe is polled while waiting. The
  // password counts only for the first acquisition of a path.
  Lease Acquire(const std::wstring& path, ArcResult* result, const wchar_t* password,
                const CancelProbe* cancel);
  // Waits for the path's leases to come back, then closes its instances and forgets it
  // (a failed first open too). Never call it while holding a lease of that path.
  void Purge(const std::wstring& path);
  void PurgeAll();

  struct Impl;

 private:
  Lease AcquireGuarded(const std::wstring& path, ArcResult* result, const wchar_t* password,
                       const CancelProbe* cancel);
  std::shared_ptr<Impl> impl_;
};

// While one lives, the acquisitions of this thread go before ordinary ones.
class ScopedAcquirePriority {
 public:
  ScopedAcquirePriority();
  ~ScopedAcquirePriority();
  ScopedAcquirePriority(const ScopedAcquirePriority&) = delete;
  ScopedAcquirePriority& operator=(const ScopedAcquirePriority&) = delete;
};

}  // namespace pellarc
