/*
 * Cuts the extension off a path and lower-cases it, by locale or for ASCII letters alone.
 */
#include "platform/fs/PathExtension.h"

#include <cwctype>

namespace plat {

std::wstring LowerExtension(std::wstring_view path, ExtensionCase lower, std::wstring_view folderMarks) {
  const size_t dot = path.rfind(L'.');
  if (dot == std::wstring_view::npos) return {};
  const std::wstring_view tail = path.substr(dot + 1);
  // "a.tar.gz" gives "gz", while "dir.d/file" has the tail "d/file" and gives nothing. With empty
  // folderMarks no tail is refused for a separator.
  if (tail.empty() || tail.find_first_of(folderMarks) != std::wstring_view::npos) return {};
  std::wstring out(tail);
  if (lower == ExtensionCase::Ascii) {
    for (wchar_t& c : out)
      if (c >= L'A' && c <= L'Z') c = wchar_t(c - L'A' + L'a');
  } else {
    for (wchar_t& c : out) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  }
  return out;
}

}  // namespace plat
