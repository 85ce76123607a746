// What a source read asks of an archive's read-ahead store: the entries it already holds or
// is extracting, keyed by navigation-list index. The engine's ring is one; a source read
// that finds none, or a miss, leases the archive from the pool instead.
#pragma once
#include <string>

#include "arc/Archive.h"
#include "core/Pellcore.h"

namespace pellcore {

class ArchiveReadAhead {
 public:
  // The store serves entries of the archive at exactly this path.
  virtual bool Matches(const std::wstring& archivePath) = 0;
  // The entry at a list index, now or once extracted; waitMs (or null) gets the time spent.
  virtual bool Get(int listIndex, pellarc::Buffer& out, double* waitMs, const CancelToken* token) = 0;
  // Lets the threads blocked in Get look at their cancellation tokens again.
  virtual void WakeConsumers() = 0;

 protected:
  ~ArchiveReadAhead() = default;
};

}  // namespace pellcore
