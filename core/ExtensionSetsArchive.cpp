// Kept apart from the registry so that only callers of this forwarder link the facade.
#include "arc/ArchiveExtensions.h"
#include "core/ExtensionSets.h"

namespace pellcore {

bool IsArchiveExtension(std::wstring_view ext) { return pellarc::IsArchiveExtension(ext); }

}  // namespace pellcore
