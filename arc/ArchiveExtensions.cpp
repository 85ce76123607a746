/*
 * Tells whether a file extension belongs to an archive, from one fixed table that the lookup and
 * the enumeration share; the comic-book question has a small table of its own.
 */
#include "arc/ArchiveExtensions.h"

#include <algorithm>
#include <cwctype>

namespace pellarc {
namespace {

constexpr std::wstring_view kArchiveExts[] = {
    L"zip", L"zipx", L"7z",  L"rar", L"tar", L"gz",   L"tgz", L"bz2", L"tbz", L"tbz2", L"xz",  L"txz",
    L"zst", L"zstd", L"tzst", L"lz4", L"lzma", L"lzh", L"lha", L"arj", L"cab", L"iso",  L"wim", L"z",
    L"cbz", L"cbr",  L"cb7", L"cbt", L"cbgz", L"apk", L"jar", L"pak", L"pk3", L"pk4",  L"alz", L"egg"};
static_assert(std::size(kArchiveExts) == 36);

constexpr std::wstring_view kComicBookExts[] = {L"cbz", L"cbr", L"cb7", L"cbt"};

}  // namespace

bool IsArchiveExtension(std::wstring_view ext) {
  // The limit of 4 is also the size of lower below and the length of the longest table entry; a
  // longer extension in the table would need both raised.
  if (ext.empty() || ext.size() > 4) return false;
  wchar_t lower[4];
  for (size_t i = 0; i < ext.size(); ++i) lower[i] = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(ext[i])));
  const std::wstring_view folded(lower, ext.size());
  for (std::wstring_view e : kArchiveExts)
    if (e == folded) return true;
  return false;
}

bool IsComicBookExtension(std::wstring_view ext) {
  // Nothing is folded here: cbz is found, CBZ is not.
  return std::find(std::begin(kComicBookExts), std::end(kComicBookExts), ext) != std::end(kComicBookExts);
}

std::span<const std::wstring_view> ArchiveExtensions() { return kArchiveExts; }

void EnumerateArchiveExtensions(std::vector<std::wstring>& out) {
  out.clear();
  out.reserve(std::size(kArchiveExts));
  for (std::wstring_view e : kArchiveExts) out.emplace_back(e);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
}

}  // namespace pellarc
