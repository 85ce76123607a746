// Stand-in until the archive pool lands: no archive can be leased, so every acquisition
// answers "not available" with an empty lease.
#include "arc/ArchivePool.h"

namespace pellarc {

struct ArchivePool::Impl {
  size_t capacity = 1;
};

struct ArchivePool::Lease::State {
  Archive* archive = nullptr;
};

ArchivePool::Lease::Lease(std::shared_ptr<State> state) : state_(std::move(state)) {}

Archive* ArchivePool::Lease::get() const { return state_ ? state_->archive : nullptr; }

ArchivePool::ArchivePool(size_t capacity) : impl_(std::make_shared<Impl>()) {
  impl_->capacity = capacity ? capacity : 1;
}

ArchivePool::~ArchivePool() = default;

ArchivePool::Lease ArchivePool::Acquire(const std::wstring&, ArcResult* result, const wchar_t*,
                                        const CancelProbe*) {
  if (result) *result = ArcResult::NotAvailable;
  return Lease();
}

}  // namespace pellarc
