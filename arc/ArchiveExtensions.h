// File extensions the archive facade opens.
#pragma once
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pellarc {

// Extension without the dot, 1 to 4 characters, any case.
bool IsArchiveExtension(std::wstring_view ext);
// Every extension of the list, in the list's order.
std::span<const std::wstring_view> ArchiveExtensions();
// The list sorted, without duplicates.
void EnumerateArchiveExtensions(std::vector<std::wstring>& out);

}  // namespace pellarc
