#include "core/browse/FileSort.h"

#include <algorithm>
#include <cwctype>
#include <limits>

namespace pellcore::filesort {

namespace {

bool IsAsciiDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

wchar_t Lower(wchar_t c) { return static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c))); }

// Value of the digit run at pos, saturating at INT64_MAX; pos moves behind the run.
int64_t ReadRun(const std::wstring& s, size_t& pos) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t v = 0;
  while (pos < s.size() && IsAsciiDigit(s[pos])) {
    const int64_t d = s[pos] - L'0';
    v = (v > (kMax - d) / 10) ? kMax : v * 10 + d;
    ++pos;
  }
  return v;
}

bool ExtLess(const std::wstring& a, const std::wstring& b) {
  // Code point order, shorter first on a common prefix; wchar_t is 32-bit signed here,
  // compare as unsigned code points.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](wchar_t x, wchar_t y) {
                                        return static_cast<uint32_t>(x) < static_cast<uint32_t>(y);
                                      });
}

std::wstring TreeKey(const std::wstring& path) {
  size_t i = 0;
  while (i < path.size() && (path[i] == L'/' || path[i] == L'\\')) ++i;
  std::wstring key;
  key.reserve(path.size() - i);
  for (; i < path.size(); ++i) key.push_back(path[i] == L'/' ? L'\\' : Lower(path[i]));
  return key;
}

void AddPath(WalkNode& root, const std::wstring& path) {
  const size_t sep = path.find(L"::");
  WalkNode* node = &root;
  std::wstring comp;
  auto flush = [&] {
    if (comp.empty()) return;
    auto& child = node->children[comp];
    if (!child) child = std::make_unique<WalkNode>();
    node = child.get();
    comp.clear();
  };
  for (size_t i = 0; i < path.size(); ++i) {
    const wchar_t c = path[i];
    if (c == L'/' || (c == L'\\' && sep != std::wstring::npos && i > sep))
      flush();
    else
      comp.push_back(c);
  }
  flush();
  node->listed = true;
}

void SortByTree(std::vector<SortItem>& items) {
  WalkNode root;
  for (const auto& it : items) AddPath(root, it.path);
  std::vector<std::wstring> order;
  DfsForward(&root, L"", order);
  std::map<std::wstring, uint64_t> rank;
  for (size_t i = 0; i < order.size(); ++i) rank.emplace(TreeKey(order[i]), i);  // first keeps its rank

  std::vector<std::pair<uint64_t, size_t>> keyed(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    auto f = rank.find(TreeKey(items[i].path));
    keyed[i] = {f == rank.end() ? std::numeric_limits<uint64_t>::max() : f->second, i};
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<SortItem> out;
  out.reserve(items.size());
  for (const auto& k : keyed) out.push_back(std::move(items[k.second]));
  items = std::move(out);
}

}  // namespace

std::wstring LeafOf(const std::wstring& path) {
  const size_t sep = path.find(L"::");
  if (sep != std::wstring::npos) {
    const std::wstring entry = path.substr(sep + 2);
    const size_t cut = entry.find_last_of(L"/\\");
    return cut == std::wstring::npos ? entry : entry.substr(cut + 1);
  }
  const size_t cut = path.rfind(L'/');
  return cut == std::wstring::npos ? path : path.substr(cut + 1);
}

std::wstring LowerExtOf(const std::wstring& path) {
  const std::wstring leaf = LeafOf(path);
  const size_t dot = leaf.rfind(L'.');
  if (dot == std::wstring::npos || dot + 1 == leaf.size()) return {};
  std::wstring ext = leaf.substr(dot + 1);
  for (auto& c : ext) c = Lower(c);
  return ext;
}

bool NaturalCompare(const std::wstring& a, const std::wstring& b) {
  const std::wstring A = LeafOf(a);
  const std::wstring B = LeafOf(b);
  size_t j = 0, i = 0;
  while (j < A.size() && i < B.size()) {
    if (IsAsciiDigit(A[j]) && IsAsciiDigit(B[i])) {
      const size_t ja = j, ib = i;
      const int64_t na = ReadRun(A, j);
      const int64_t nb = ReadRun(B, i);
      if (na != nb) return na < nb;
      const size_t la = j - ja, lb = i - ib;
      if (la != lb) return la > lb;  // more leading zeros first
      continue;
    }
    const int32_t x = static_cast<int32_t>(Lower(A[j]));
    const int32_t y = static_cast<int32_t>(Lower(B[i]));
    if (x != y) return x < y;
    ++j;
    ++i;
  }
  // Only the remaining lengths matter once one side is used up.
  return A.size() < B.size();
}

void DfsForward(const WalkNode* node, const std::wstring& prefix, std::vector<std::wstring>& out) {
  using Child = std::pair<const std::wstring*, const WalkNode*>;
  std::vector<Child> files, folders;
  for (const auto& [name, child] : node->children) {
    if (child->listed && child->children.empty())
      files.emplace_back(&name, child.get());
    else
      folders.emplace_back(&name, child.get());
  }
  auto byName = [](const Child& x, const Child& y) { return NaturalCompare(*x.first, *y.first); };
  std::sort(files.begin(), files.end(), byName);
  std::sort(folders.begin(), folders.end(), byName);
  auto join = [&](const std::wstring& name) { return prefix.empty() ? name : prefix + L"\\" + name; };
  for (const auto& f : files) out.push_back(join(*f.first));
  for (const auto& f : folders) {
    const std::wstring p = join(*f.first);
    if (f.second->listed) out.push_back(p);
    DfsForward(f.second, p, out);
  }
}

void SortItems(std::vector<SortItem>& items, int mode, bool reverse) {
  if (items.size() < 2) return;
  auto natural = [](const SortItem& a, const SortItem& b) { return NaturalCompare(a.path, b.path); };
  switch (mode) {
    case 1:
      std::stable_sort(items.begin(), items.end(), [](const SortItem& a, const SortItem& b) {
        return a.statOk && (!b.statOk || a.mtime < b.mtime);
      });
      break;
    case 2:
      std::sort(items.begin(), items.end(), [&](const SortItem& a, const SortItem& b) {
        if (a.size != b.size) return a.size < b.size;
        return natural(a, b);
      });
      break;
    case 3: {
      // Extensions once per record rather than per comparison.
      std::vector<std::pair<std::wstring, size_t>> keyed(items.size());
      for (size_t i = 0; i < items.size(); ++i) keyed[i] = {LowerExtOf(items[i].path), i};
      std::sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
        if (a.first != b.first) return ExtLess(a.first, b.first);
        return natural(items[a.second], items[b.second]);
      });
      std::vector<SortItem> out;
      out.reserve(items.size());
      for (const auto& k : keyed) out.push_back(std::move(items[k.second]));
      items = std::move(out);
      break;
    }
    case 4:
      std::stable_sort(items.begin(), items.end(), [&](const SortItem& a, const SortItem& b) {
        if (!a.statOk) return false;
        if (!b.statOk) return true;
        if (a.dateTaken != b.dateTaken) return a.dateTaken < b.dateTaken;
        return natural(a, b);
      });
      break;
    case 5:
      SortByTree(items);
      break;
    case 6:
      std::stable_sort(items.begin(), items.end(), [](const SortItem& a, const SortItem& b) {
        return a.statOk && (!b.statOk || a.birthTime < b.birthTime);
      });
      break;
    case 7:
      std::stable_sort(items.begin(), items.end(), [&](const SortItem& a, const SortItem& b) {
        if (a.rating != b.rating) return a.rating > b.rating;
        return natural(a, b);
      });
      break;
    default:
      std::sort(items.begin(), items.end(), natural);
      break;
  }
  if (reverse) std::reverse(items.begin(), items.end());
}

}  // namespace pellcore::filesort
