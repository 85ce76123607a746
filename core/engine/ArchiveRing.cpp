// Stand-in until the engine's read-ahead lands: the ring never runs, so it matches no
// archive and holds no entry.
#include "core/engine/ArchiveRing.h"

namespace pellcore {

ArchiveRing::ArchiveRing() = default;
ArchiveRing::~ArchiveRing() = default;

bool ArchiveRing::Matches(const std::wstring&) { return false; }

bool ArchiveRing::Get(int, pellarc::Buffer&, double* waitMs, const CancelToken*) {
  if (waitMs) *waitMs = 0.0;
  return false;
}

void ArchiveRing::WakeConsumers() {}

}  // namespace pellcore
