// The lower-cased extension of a path, as every extension table of the tree is keyed.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace plat {

enum class ExtensionCase : uint8_t {
  Locale,  // the C library's towlower (in the default C locale only A to Z change)
  Ascii,   // A to Z only, whatever the locale
};

// The text after the last '.' of path, lower-cased; empty when there is no '.', nothing follows
// it, or one of folderMarks follows it (the dot belongs to a folder's name).
std::wstring LowerExtension(std::wstring_view path, ExtensionCase lower = ExtensionCase::Locale,
                            std::wstring_view folderMarks = L"/\\");

}  // namespace plat
