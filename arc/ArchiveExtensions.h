// File extensions the archive facade opens.
#pragma once
#include <string_view>

namespace pellarc {

// Extension without the dot, 1 to 4 characters, any case.
bool IsArchiveExtension(std::wstring_view ext);

}  // namespace pellarc
