// The viewer engine's read-ahead store of archive entries, keyed by navigation-list index.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "arc/Archive.h"
#include "core/Pellcore.h"

namespace pellarc {
class ArchivePool;
}

namespace pellcore {

class ArchiveRing {
 public:
  // One list item's entry: its index in the archive and its unpacked size (0 = unknown).
  struct EntryRef {
    uint32_t index = 0;
    uint64_t size = 0;
  };
  // Tells whether the owner already holds what it needs for a list index.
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

  // The ring is running and its archive path equals path exactly.
  bool Matches(const std::wstring& path);
  // The entry of a list index: resident, waited for, or extracted at once. waitMs (may be
  // null) is set to 0 first, then to the milliseconds spent.
  bool Get(int index, pellarc::Buffer& out, double* waitMs, const CancelToken* token);
  // Wakes every thread waiting in Get, so that it re-checks its token.
  void WakeConsumers();

 private:
  uint64_t budgetBytes_ = 268435456;
};

}  // namespace pellcore
