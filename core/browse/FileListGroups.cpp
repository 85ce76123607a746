// RAW+JPEG grouping and the RAW filters: which files stand behind a same-stem JPEG.
#include <unordered_map>
#include <unordered_set>

#include "core/ExtensionSets.h"
#include "core/PlatformUtil.h"
#include "core/browse/FileList.h"
#include "core/browse/FileListInternal.h"

namespace pellcore::filelist {
namespace {

// Pairs files by path without the extension, ASCII-lowered, so a match needs the same folder and
// stem. RawPolicyKeeps only marks which paths survive a RAW policy and leaves the list alone,
// while BuildRawJpegGroups rewrites the list, moving RAW, psd and psb files behind their JPEG.
// Both collect the JPEG keys first, so a pair's order in the list does not matter.
wchar_t AsciiLower(wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

bool IsJpegExt(const std::wstring& ext) { return ext == L"jpg" || ext == L"jpeg"; }

bool IsGroupedExt(const std::wstring& ext) { return IsRawExtension(ext) || ext == L"psd" || ext == L"psb"; }

}  // namespace

std::wstring LowerAscii(const std::wstring& s) {
  std::wstring out(s);
  for (wchar_t& c : out) c = AsciiLower(c);
  return out;
}

std::wstring LowerNoExtKey(const std::wstring& path) {
  const size_t dot = path.rfind(L'.');
  return LowerAscii(dot == std::wstring::npos ? path : path.substr(0, dot));
}

// Policy 1 drops every RAW file, policy 2 only those with a JPEG of the same key; any other value
// keeps all. psd and psb files are never dropped here.
std::vector<bool> RawPolicyKeeps(const std::vector<std::wstring>& paths, int policy) {
  std::vector<bool> keep(paths.size(), true);
  if (policy == 1) {
    for (size_t i = 0; i < paths.size(); ++i) keep[i] = !IsRawExtension(LowerExtensionOf(paths[i]));
  } else if (policy == 2) {
    std::unordered_set<std::wstring> jpegStems;
    for (const auto& p : paths)
      if (IsJpegExt(LowerExtensionOf(p))) jpegStems.insert(LowerNoExtKey(p));
    if (jpegStems.empty()) return keep;
    for (size_t i = 0; i < paths.size(); ++i)
      keep[i] = !(IsRawExtension(LowerExtensionOf(paths[i])) && jpegStems.count(LowerNoExtKey(paths[i])));
  }
  return keep;
}

void BuildRawJpegGroups(std::vector<std::wstring>& paths, std::vector<uint64_t>& sizes,
                        std::vector<uint32_t>* entryIndices, std::vector<std::vector<FileList::GroupAlt>>& groups) {
  groups.clear();
  std::unordered_map<std::wstring, size_t> jpegs;
  // emplace keeps the first JPEG of a key, so with x.jpg before x.jpeg the latter stays an item
  // with an empty group.
  for (size_t i = 0; i < paths.size(); ++i)
    if (IsJpegExt(LowerExtensionOf(paths[i]))) jpegs.emplace(LowerNoExtKey(paths[i]), i);
  if (jpegs.empty()) return;
  std::vector<std::vector<FileList::GroupAlt>> alts(paths.size());
  std::vector<bool> owned(paths.size(), false);
  bool any = false;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (!IsGroupedExt(LowerExtensionOf(paths[i]))) continue;
    auto it = jpegs.find(LowerNoExtKey(paths[i]));
    if (it == jpegs.end() || it->second == i) continue;
    FileList::GroupAlt alt;
    alt.path = paths[i];
    alt.size = i < sizes.size() ? sizes[i] : 0;
    // UINT32_MAX marks a file without an archive entry index.
    alt.entryIndex = entryIndices && i < entryIndices->size() ? (*entryIndices)[i] : UINT32_MAX;
    alts[it->second].push_back(std::move(alt));
    owned[i] = any = true;
  }
  // Nothing has been moved yet, so the lists stay as they were.
  if (!any) return;
  std::vector<std::wstring> newPaths;
  std::vector<uint64_t> newSizes;
  std::vector<uint32_t> newIdx;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (owned[i]) continue;
    newPaths.push_back(std::move(paths[i]));
    newSizes.push_back(i < sizes.size() ? sizes[i] : 0);
    if (entryIndices) newIdx.push_back(i < entryIndices->size() ? (*entryIndices)[i] : UINT32_MAX);
    groups.push_back(std::move(alts[i]));
  }
  paths = std::move(newPaths);
  sizes = std::move(newSizes);
  if (entryIndices) *entryIndices = std::move(newIdx);
}

}  // namespace pellcore::filelist
