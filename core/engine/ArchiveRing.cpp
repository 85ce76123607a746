// Stand-in until the engine's read-ahead lands: the ring never runs, so it matches no
// archive and holds no entry; configuration calls are accepted and forgotten.
#include "core/engine/ArchiveRing.h"

namespace pellcore {

ArchiveRing::ArchiveRing() = default;
ArchiveRing::~ArchiveRing() = default;

void ArchiveRing::Start(pellarc::ArchivePool*) {}
void ArchiveRing::Stop() {}
void ArchiveRing::Configure(const std::wstring&, std::vector<EntryRef>, bool) {}
void ArchiveRing::Clear() {}
void ArchiveRing::OnNavigate(int32_t, int32_t) {}
void ArchiveRing::SetSuppressed(bool) {}
void ArchiveRing::SetReadyProbe(ReadyProbe, void*) {}

// Kept so that the engine's ring setting is visible before the read-ahead exists.
void ArchiveRing::SetBudgetBytes(uint64_t bytes) { budgetBytes_ = bytes <= 33554432 ? 33554432 : bytes; }
uint64_t ArchiveRing::BudgetBytes() const { return budgetBytes_; }

bool ArchiveRing::Matches(const std::wstring&) { return false; }

bool ArchiveRing::Get(int, pellarc::Buffer&, double* waitMs, const CancelToken*) {
  if (waitMs) *waitMs = 0.0;
  return false;
}

void ArchiveRing::WakeConsumers() {}

}  // namespace pellcore
