// File extensions the archive facade opens.
#pragma once
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pellarc {

// Extension without the dot, 1 to 4 characters, any case.
bool IsArchiveExtension(std::wstring_view ext);
// Comic-book archives (cbz, cbr, cb7, cbt), whose first page stands for the book; the
// extension is given lower-cased.
bool IsComicBookExtension(std::wstring_view ext);
// Every extension of the list, in the list's order.
std::span<const std::wstring_view> ArchiveExtensions();
// The list sorted, without duplicates.
void EnumerateArchiveExtensions(std::vector<std::wstring>& out);

}  // namespace pellarc
