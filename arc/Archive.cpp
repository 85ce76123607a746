// Stand-in until the archive backends land: a handle never opens, so every query answers
// as for an empty handle.
#include "arc/Archive.h"

namespace pellarc {

struct Archive::Impl {
  EntryInfo empty;
};

Archive::Archive() : impl_(std::make_unique<Impl>()) {}
Archive::~Archive() = default;

bool Archive::IsOpen() const { return false; }
size_t Archive::EntryCount() const { return 0; }
const EntryInfo& Archive::Entry(size_t) const { return impl_->empty; }
int Archive::FindEntry(std::wstring_view) const { return -1; }
ArcResult Archive::Extract(unsigned, Buffer&, ExtractStats*) { return ArcResult::Error; }

}  // namespace pellarc
