// The viewer engine's read-ahead store of archive entries, keyed by navigation-list index.
#pragma once
#include <string>

#include "arc/Archive.h"
#include "core/Pellcore.h"

namespace pellcore {

class ArchiveRing {
 public:
  ArchiveRing();
  ~ArchiveRing();
  ArchiveRing(const ArchiveRing&) = delete;
  ArchiveRing& operator=(const ArchiveRing&) = delete;

  // The ring is running and its archive path equals path exactly.
  bool Matches(const std::wstring& path);
  // The entry of a list index: resident, waited for, or extracted at once. waitMs (may be
  // null) is set to 0 first, then to the milliseconds spent.
  bool Get(int index, pellarc::Buffer& out, double* waitMs, const CancelToken* token);
  // Wakes every thread waiting in Get, so that it re-checks its token.
  void WakeConsumers();
};

}  // namespace pellcore
