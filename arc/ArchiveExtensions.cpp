// Stand-in until the archive facade's backends land: no extension is opened as an archive.
#include "arc/ArchiveExtensions.h"

namespace pellarc {

bool IsArchiveExtension(std::wstring_view) { return false; }

}  // namespace pellarc
