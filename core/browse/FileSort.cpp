/*
 * Puts file and archive-entry records in order by name, time, size, extension, folder tree, rating
 * or date taken. Modes that compare times, dates or ratings need PrepareKeys before SortItems,
 * which otherwise compares whatever the records already hold. Name order turns each leaf into a
 * byte string and sorts those, with a slower comparing sort behind it for leaves that have no such
 * string. Tree order builds WalkNodes from the paths and ranks records by their position in
 * DfsForward's walk. Dates come from file heads read by several threads, with a process-wide cache
 * behind a mutex.
 */
#include "core/browse/FileSort.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <ctime>
#include <cwctype>
#include <limits>
#include <string_view>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "core/ExtensionSets.h"
#include "core/PerfLog.h"
#include "core/PlatformUtil.h"
#include "core/meta/DateTaken.h"
#include "core/meta/ExifInfo.h"
#include "core/meta/Isobmff.h"
#include "core/meta/RatingSidecar.h"
#include "platform/fs/PathExtension.h"

namespace pellcore::filesort {

namespace {

bool IsAsciiDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

wchar_t Lower(wchar_t c) { return static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c))); }

// Value of the digit run at pos, saturating at INT64_MAX; pos moves behind the run.
int64_t ReadRun(std::wstring_view s, size_t& pos) {
  // The limit is tested before multiplying, so v cannot overflow: at 922337203685477580 a digit 7
  // still gives exactly INT64_MAX and a digit 8 saturates. A saturated value stays saturated while
  // pos runs on to the end of the digits.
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

// Brings record paths and the paths DfsForward builds to one spelling: leading slashes go, slashes
// become backslashes, letters are lowered. /Pics/A.jpg and the walk's Pics\A.jpg both give
// pics\a.jpg. Names that differ only in case share a key.
std::wstring TreeKey(const std::wstring& path) {
  size_t i = 0;
  while (i < path.size() && (path[i] == L'/' || path[i] == L'\\')) ++i;
  std::wstring key;
  key.reserve(path.size() - i);
  for (; i < path.size(); ++i) key.push_back(path[i] == L'/' ? L'\\' : Lower(path[i]));
  return key;
}

// Walks down from root one component at a time and creates the nodes that do not exist yet. Empty
// components are dropped, so a leading slash adds no node. A backslash separates only behind the
// first ::, because in a plain file's path it belongs to the name.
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
  // Set even when the node has children from other paths, so a record that is also a folder of
  // others still gets its own place in the walk.
  node->listed = true;
}

void SortByTree(std::vector<SortItem>& items) {
  WalkNode root;
  for (const auto& it : items) AddPath(root, it.path);
  std::vector<std::wstring> order;
  DfsForward(&root, L"", order);
  std::map<std::wstring, uint64_t> rank;
  for (size_t i = 0; i < order.size(); ++i) rank.emplace(TreeKey(order[i]), i);  // first keeps its rank

  // Pairs of rank and old index are sorted, then each record moves once. A path without a rank
  // gets the highest number and goes last. Equal ranks, such as names differing only in case, keep
  // their input order because the sort is stable.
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

namespace {
// The last component without copying; compared once per pair in every name sort.
std::wstring_view LeafView(std::wstring_view path) {
  // The first :: decides the rule: /p/a.zip::x\b.jpg gives b.jpg, while the plain file /p/x\b.jpg
  // gives x\b.jpg. The result points into the caller's string, so it must not outlive that string
  // or a change to it.
  const size_t sep = path.find(L"::");
  if (sep != std::wstring_view::npos) {
    const std::wstring_view entry = path.substr(sep + 2);
    const size_t cut = entry.find_last_of(L"/\\");
    return cut == std::wstring_view::npos ? entry : entry.substr(cut + 1);
  }
  const size_t cut = path.rfind(L'/');
  return cut == std::wstring_view::npos ? path : path.substr(cut + 1);
}
}  // namespace

std::wstring LeafOf(const std::wstring& path) { return std::wstring(LeafView(path)); }

// The leaf has no folder marks left; a backslash in a plain file's name is part of the name.
std::wstring LowerExtOf(const std::wstring& path) {
  return plat::LowerExtension(LeafView(path), plat::ExtensionCase::Locale, {});
}

namespace {
// folded: both sides are lowered already.
template <bool folded>
bool NaturalLessOf(std::wstring_view A, std::wstring_view B) {
  size_t j = 0, i = 0;
  while (j < A.size() && i < B.size()) {
    if (IsAsciiDigit(A[j]) && IsAsciiDigit(B[i])) {
      // Both runs are read to their end before anything is decided, so img9 goes before img10
      // because 9 < 10. Equal values fall to the run lengths: img007 (3 digits) goes before img7
      // (1 digit).
      const size_t ja = j, ib = i;
      const int64_t na = ReadRun(A, j);
      const int64_t nb = ReadRun(B, i);
      if (na != nb) return na < nb;
      const size_t la = j - ja, lb = i - ib;
      if (la != lb) return la > lb;  // more leading zeros first
      continue;
    }
    const int32_t x = static_cast<int32_t>(folded ? A[j] : Lower(A[j]));
    const int32_t y = static_cast<int32_t>(folded ? B[i] : Lower(B[i]));
    if (x != y) return x < y;
    ++j;
    ++i;
  }
  // Only the remaining lengths matter once one side is used up.
  return A.size() < B.size();
}
bool NaturalLess(std::wstring_view a, std::wstring_view b) { return NaturalLessOf<false>(a, b); }

// Appends a byte string whose plain byte order is the natural order of the lowered leaf, so a
// sort compares bytes instead of walking digit runs again and again. A character is its code
// in UTF-8's order-keeping form (up to 31 bits); a digit run is '0' (which orders against
// every other character as any digit does), the count of its value's digits, those digits
// (the value saturated as NaturalLessOf reads it), then its length inverted, so more leading
// zeros come first. False when a character has no such form.
bool AppendNameKey(std::wstring_view leaf, std::string& out) {
  size_t j = 0;
  while (j < leaf.size()) {
    if (IsAsciiDigit(leaf[j])) {
      const size_t start = j;
      const int64_t v = ReadRun(leaf, j);
      char digits[24];
      const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
      const size_t run = std::min<size_t>(j - start, UINT32_MAX);
      // The length is inverted and written high byte first so that byte order puts the longer run
      // first. Both img7 and img007 have '0', 1, '7', followed by FFFFFFFE for the first and
      // FFFFFFFC for the second, so img007 leads. The count byte before the digits puts 9 (count
      // 1) ahead of 10 (count 2).
      const uint32_t inverted = UINT32_MAX - static_cast<uint32_t>(run);
      out.push_back('0');
      out.push_back(static_cast<char>(end - digits));
      out.append(digits, end);
      for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((inverted >> shift) & 0xFF));
      continue;
    }
    const int32_t c = static_cast<int32_t>(Lower(leaf[j++]));
    if (c < 0) return false;
    const uint32_t u = static_cast<uint32_t>(c);
    if (u < 0x80) {
      out.push_back(static_cast<char>(u));
      continue;
    }
    // tail is the number of continuation bytes of six bits each. Lead bytes grow with the length,
    // so a longer form orders after every shorter one. For code E9 tail is 1, the lead is C0 | 3 =
    // C3 and the second byte is 80 | 29 = A9.
    int tail = u < 0x800 ? 1 : u < 0x10000 ? 2 : u < 0x200000 ? 3 : u < 0x4000000 ? 4 : 5;
    static constexpr unsigned char kLead[] = {0, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
    out.push_back(static_cast<char>(kLead[tail] | (u >> (6 * tail))));
    while (tail-- > 0) out.push_back(static_cast<char>(0x80 | ((u >> (6 * tail)) & 0x3F)));
  }
  return true;
}

// Name order through the keys above: the first eight bytes as one number, the rest only on a
// tie. False when some name has no key.
bool SortByNameKeys(std::vector<SortItem>& items) {
  std::string keys;
  keys.reserve(items.size() * 24);
  // Offsets, not views, are kept while the keys are appended: growing the buffer may move it, and
  // views made earlier would dangle. A return of false in this loop leaves items untouched, so the
  // caller can sort them another way.
  std::vector<std::pair<size_t, size_t>> spans(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    const size_t at = keys.size();
    if (!AppendNameKey(LeafView(items[i].path), keys)) return false;
    spans[i] = {at, keys.size() - at};
  }
  struct Keyed {
    uint64_t head;
    std::string_view key;
    size_t index;
  };
  std::vector<Keyed> keyed(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string_view key(keys.data() + spans[i].first, spans[i].second);
    // The first key byte lands in the highest bits, so comparing numbers equals comparing bytes.
    // The two-byte key "ab" becomes 6162000000000000 in hex.
    uint64_t head = 0;
    for (size_t b = 0; b < 8; ++b)
      head = (head << 8) | (b < key.size() ? static_cast<unsigned char>(key[b]) : 0u);
    keyed[i] = {head, key, i};
  }
  // Heads that differ decide as the whole keys do; a shorter key's padding only ever ties.
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.head != b.head) return a.head < b.head;
    return a.key < b.key;
  });
  // Moved into place cycle by cycle: no second copy of the records.
  std::vector<bool> placed(items.size(), false);
  for (size_t start = 0; start < items.size(); ++start) {
    if (placed[start]) continue;
    // One record is lifted out, the gap is filled from the place its rightful owner holds, and so
    // on until the cycle closes. With indices 2, 0, 1: slot 0 takes record 2, slot 2 takes record
    // 1, and slot 1 gets the held record 0. placed keeps a finished cycle from being run again.
    SortItem held = std::move(items[start]);
    size_t at = start;
    for (;;) {
      placed[at] = true;
      const size_t from = keyed[at].index;
      if (from == start) break;
      items[at] = std::move(items[from]);
      at = from;
    }
    items[at] = std::move(held);
  }
  return true;
}
}  // namespace

bool NaturalCompare(const std::wstring& a, const std::wstring& b) { return NaturalLess(LeafView(a), LeafView(b)); }

// A listed node without children counts as a file; any other node is a folder, and one that is
// also listed is put out just before its contents. Paths are joined with backslashes and carry no
// leading slash, so they must go through TreeKey before they are matched with records. The
// recursion is as deep as the longest path has components.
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
        // Records without valid times go behind all others and are equal among themselves. Equal
        // times are not broken by name here: the stable sort keeps the order the list came in, so
        // a caller that wants names within one time sorts by name first.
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
      // Only the key pairs move during this sort. The tie-break reads the paths through the old
      // indices, so the records must stay where they are until it has finished.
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
        // The comparison is turned round so that high ratings come first, which also leaves the
        // unrated records with -1 at the end.
        if (a.rating != b.rating) return a.rating > b.rating;
        return natural(a, b);
      });
      break;
    default: {
      // This fails only for a leaf with a character whose lowered code is negative. Nothing has
      // been moved by then, and the sort below gives the same natural order by comparing lowered
      // leaves directly.
      if (SortByNameKeys(items)) break;
      // Leaves lowered once, side by side in one buffer; the records move once, not per swap.
      size_t total = 0;
      for (const SortItem& it : items) total += LeafView(it.path).size();
      std::wstring folded;
      folded.reserve(total);
      for (const SortItem& it : items)
        for (wchar_t c : LeafView(it.path)) folded.push_back(Lower(c));
      std::vector<std::pair<std::wstring_view, size_t>> keyed(items.size());
      const std::wstring_view all(folded);
      for (size_t i = 0, at = 0; i < items.size(); ++i) {
        const size_t n = LeafView(items[i].path).size();
        keyed[i] = {all.substr(at, n), i};
        at += n;
      }
      std::sort(keyed.begin(), keyed.end(),
                [](const auto& a, const auto& b) { return NaturalLessOf<true>(a.first, b.first); });
      std::vector<SortItem> out;
      out.reserve(items.size());
      for (const auto& k : keyed) out.push_back(std::move(items[k.second]));
      items = std::move(out);
      break;
    }
  }
  // The whole list is turned, ties included, so records without valid times, last in the time
  // modes, come first here.
  if (reverse) std::reverse(items.begin(), items.end());
}

}  // namespace pellcore::filesort

// ---- Sort keys -------------------------------------------------------------------------

namespace pellcore::filesort {

namespace {

constexpr uint64_t kTicksPerSecond = 10'000'000;
constexpr int64_t kEpochDeltaSeconds = 11'644'473'600;  // 1601 -> 1970
constexpr size_t kFirstHead = 96 * 1024;
constexpr size_t kSecondHead = 256 * 1024;
constexpr size_t kCacheCap = 100'000;

// Unix time 0 becomes 116444736000000000 ticks, and 150 ns add one tick. Times before 1601 give 0.
// The upper limit keeps the product below 2^63: 910692730084 + 11644473600 is 922337203684
// seconds, and ten million ticks for each still fit.
uint64_t TicksOf(int64_t sec, int64_t nsec) {
  if (sec < -kEpochDeltaSeconds) return 0;
  if (sec > 910'692'730'084LL) return static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  nsec = std::clamp<int64_t>(nsec, 0, 999'999'999);
  return static_cast<uint64_t>(sec + kEpochDeltaSeconds) * kTicksPerSecond + static_cast<uint64_t>(nsec / 100);
}

// What one file's head yielded. An entry counts only while the file still has this size and mtime;
// otherwise the file is read again and the entry replaced.
struct DateCacheValue {
  uint64_t size = 0;
  uint64_t mtime = 0;
  uint64_t dateTaken = 0;  // 0: examined, no date
};

// Keyed by the exact path: on a case-sensitive file system two names differing in case are
// two files.
std::mutex g_dateMutex;
// Read and written only with g_dateMutex held, as sorts and their workers may reach it at the same
// time.
std::unordered_map<std::wstring, DateCacheValue> g_dateCache;

std::atomic<int> g_processorOverride{-1};
std::atomic<int> g_lastWorkers{0};
std::atomic<uint64_t> g_headReads{0};

bool IsArchiveEntry(const std::wstring& path) { return path.find(L"::") != std::wstring::npos; }

// EXIF date fields hold local clock time, so the file time that stands in for a missing date is
// shifted to local time too, with the offset valid at that moment. An offset of 3600 s adds
// 36000000000 ticks. If the conversion fails, the time is returned unshifted.
uint64_t LocalWallClock(uint64_t mtime) {
  const time_t unix = static_cast<time_t>(static_cast<int64_t>(mtime / kTicksPerSecond) - kEpochDeltaSeconds);
  struct tm tm {};
  if (!localtime_r(&unix, &tm)) return mtime;
  return mtime + static_cast<uint64_t>(static_cast<int64_t>(tm.tm_gmtoff) * static_cast<int64_t>(kTicksPerSecond));
}

bool DateCandidate(const std::wstring& ext) {
  if (ext.empty()) return false;
  switch (ClassifyExtension(ext)) {
    case ExtClass::Jpeg:
    case ExtClass::Raw:
    case ExtClass::WebP:
    case ExtClass::Heif:
      return true;
    default:
      return ext == L"tif" || ext == L"tiff" || ext == L"png";
  }
}

// date is written only when true is returned. A parsed time of 0 counts as no date, because 0 has
// that meaning in the cache. The larger second read is made only when the file goes on past the
// first: a 90 KB TIFF was already read whole.
bool DateFromHead(const SortItem& item, uint64_t statSize, uint64_t& date) {
  const std::wstring ext = LowerExtensionOf(item.path);
  std::vector<uint8_t> head;
  g_headReads.fetch_add(1, std::memory_order_relaxed);
  const bool read = ReadHeadBytes(item.path, kFirstHead, head);
  uint64_t t = 0;
  if (read && IsIsobmffContainer(head.data(), head.size())) {
    ExifInfo info{};
    if (ParseExifIsobmff(head.data(), head.size(), item.path, info) && ExifDateTakenFromInfo(info, t) && t != 0) {
      date = t;
      return true;
    }
    return false;  // a container read once is enough
  }
  if (read && ParseExifDateTaken(head.data(), head.size(), t) && t != 0) {
    date = t;
    return true;
  }
  // TIFF-like files may write their directories last.
  if ((ClassifyExtension(ext) == ExtClass::Raw || ext == L"tif" || ext == L"tiff") && statSize > kFirstHead &&
      ReadHeadBytes(item.path, kSecondHead, head) && ParseExifDateTaken(head.data(), head.size(), t) && t != 0) {
    date = t;
    return true;
  }
  return false;
}

void StoreResults(std::vector<std::pair<std::wstring, DateCacheValue>>& results) {
  if (results.empty()) return;
  std::lock_guard<std::mutex> lock(g_dateMutex);
  // The cache is emptied as a whole, with no ranking by age: 99,990 entries and 20 new ones would
  // pass 100,000, so only the 20 remain. A batch larger than the cap is still stored in full.
  if (!g_dateCache.empty() && g_dateCache.size() + results.size() > kCacheCap) g_dateCache.clear();
  for (auto& [key, value] : results) g_dateCache[std::move(key)] = value;
}

// Under 8 files the caller reads alone. Otherwise the processor count is used up to 8, and a count
// of 0, which the thread library may report when it does not know, becomes 4. The result is at
// least 1, and the caller relies on that when it subtracts itself.
unsigned WorkerCount(size_t misses) {
  if (misses < 8) return 1;
  const int forced = g_processorOverride.load();
  unsigned n = forced >= 0 ? static_cast<unsigned>(forced) : std::thread::hardware_concurrency();
  unsigned t = n == 0 ? 4 : std::min(n, 8u);
  return static_cast<unsigned>(std::min<size_t>(t, misses));
}

// Works in two passes: the first settles each record from its file time or the cache and lists the
// rest, the second reads the listed files on several threads. Each record with valid times has a
// usable dateTaken after the first pass, so cancelling or a failed read leaves a list that can
// still be sorted.
void CollectDateTaken(std::vector<SortItem>& items, const std::vector<uint64_t>& statSizes,
                      const std::function<bool()>& cancel) {
  const double start = QpcNowMs();
  size_t hits = 0, skipped = 0, placeholders = 0;
  std::vector<size_t> work;
  {
    // Held for lookups only; files are read after it is released, so slow storage does not block
    // other users of the cache.
    std::lock_guard<std::mutex> lock(g_dateMutex);
    for (size_t i = 0; i < items.size(); ++i) {
      SortItem& it = items[i];
      it.hasDate = false;
      if (!it.statOk) {
        it.dateTaken = 0;
        ++skipped;
        continue;
      }
      it.dateTaken = LocalWallClock(it.mtime);
      if (it.dataless) {
        ++placeholders;
        continue;
      }
      if (IsArchiveEntry(it.path) || !DateCandidate(LowerExtensionOf(it.path))) {
        ++skipped;
        continue;
      }
      auto f = g_dateCache.find(it.path);
      if (f != g_dateCache.end() && f->second.size == statSizes[i] && f->second.mtime == it.mtime) {
        ++hits;
        if (f->second.dateTaken != 0) {
          it.dateTaken = f->second.dateTaken;
          it.hasDate = true;
        }
        continue;
      }
      work.push_back(i);
    }
  }

  unsigned workers = 0;
  if (!work.empty()) {
    std::atomic<uint64_t> next{0};
    std::atomic<bool> stop{false};
    auto loop = [&] {
      std::vector<std::pair<std::wstring, DateCacheValue>> results;
      while (!stop.load(std::memory_order_relaxed)) {
        // Each index is handed out once, so no two threads write the same record and the items
        // need no lock.
        const uint64_t i = next.fetch_add(1);
        if (i >= work.size()) break;
        // Asked once per 16 files, from whichever thread draws that index, so cancel must bear
        // being called on worker threads. The other workers end after their current file, and what
        // was read until then is still stored.
        if (i % 16 == 0 && cancel && cancel()) {
          stop.store(true);
          break;
        }
        const size_t at = work[i];
        SortItem& it = items[at];
        // A file whose read throws (no memory) keeps its file time, as one without a date,
        // and is not remembered; an exception must not leave a worker.
        try {
          uint64_t date = 0;
          if (DateFromHead(it, statSizes[at], date)) {
            it.dateTaken = date;
            it.hasDate = true;
          }
          // Stored with date 0 too when no date was found, so an unchanged file without one is not
          // opened again by the next sort.
          results.emplace_back(it.path, DateCacheValue{statSizes[at], it.mtime, date});
        } catch (...) {
        }
      }
      try {
        StoreResults(results);
      } catch (...) {  // not remembered: read again next time
      }
    };
    workers = WorkerCount(work.size());
    std::vector<std::thread> threads;
    threads.reserve(workers - 1);
    try {
      for (unsigned k = 1; k < workers; ++k) threads.emplace_back(loop);
    } catch (const std::system_error&) {
      // Fewer threads than asked for: the ones running and the caller finish the list.
      workers = static_cast<unsigned>(threads.size()) + 1;
    }
    loop();
    // The workers use this function's locals by reference, so they must be joined before those go
    // out of scope.
    for (auto& t : threads) t.join();
  }
  g_lastWorkers.store(static_cast<int>(workers));

  size_t exif = 0;
  for (const auto& it : items) exif += it.hasDate ? 1 : 0;
  perf::Log("sort",
            "date-taken n=%zu exif=%zu fallback=%zu (cache-hit=%zu miss=%zu skip=%zu placeholders=%zu "
            "cancelled=%d) %.2fms",
            items.size(), exif, items.size() - exif, hits, work.size(), skipped, placeholders,
            cancel ? (cancel() ? 1 : 0) : 0, QpcNowMs() - start);
}

// The rating is reset first, so one from an earlier call does not linger. The sidecar is looked
// for before it is read, and a missing sidecar, a failed read or a negative value leaves -1.
void RatingKeys(std::vector<SortItem>& items) {
  for (auto& it : items) {
    it.rating = -1;
    if (IsArchiveEntry(it.path)) continue;
    struct stat st;
    if (::stat(WideToUtf8(rating::SidecarPath(it.path)).c_str(), &st) != 0) continue;
    int r = -1;
    std::wstring label;
    if (rating::Read(it.path, r, label) && r >= 0) it.rating = r;
  }
}

}  // namespace

bool ReadHeadBytes(const std::wstring& path, size_t max, std::vector<uint8_t>& out) {
  const int fd = ::open(WideToUtf8(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  if (max == 0) {
    ::close(fd);
    out.clear();
    return false;
  }
  out.assign(max, 0);
  size_t got = 0;
  bool failed = false;
  // A read may return fewer bytes than asked for, so it is repeated until max bytes or the end of
  // the file. An interrupted call is simply tried again. Any other error discards the bytes
  // already read as well, so a true result means an intact head.
  while (got < max) {
    const ssize_t r = ::read(fd, out.data() + got, max - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      failed = true;
      break;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  if (failed || got == 0) {
    out.clear();
    return false;
  }
  out.resize(got);
  return true;
}

void PrepareKeys(std::vector<SortItem>& items, int mode, const std::function<bool()>& cancel) {
  if (mode == 7) {
    RatingKeys(items);
    return;
  }
  if (mode != 1 && mode != 4 && mode != 6) return;
  // Runs parallel to items. The sizes read here go into the date cache's check together with
  // mtime, while the record's own size stays as the caller set it. Archive entries keep 0, and the
  // date collection skips them.
  std::vector<uint64_t> statSizes(items.size(), 0);
  for (size_t i = 0; i < items.size(); ++i) {
    SortItem& it = items[i];
    if (IsArchiveEntry(it.path)) continue;  // the creator's times stand
    it.statOk = false;
    it.dataless = false;  // no placeholder files on this platform
    struct statx sx;
    if (::statx(AT_FDCWD, WideToUtf8(it.path).c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) continue;
    it.mtime = TicksOf(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
    // Not every file system records a birth time; the returned mask tells, and without one the
    // modification time stands in so the record still sorts.
    it.birthTime = (sx.stx_mask & STATX_BTIME) ? TicksOf(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec) : it.mtime;
    statSizes[i] = sx.stx_size;
    it.statOk = true;
  }
  if (mode == 4) CollectDateTaken(items, statSizes, cancel);
}

namespace test {
void SetProcessorCount(int count) { g_processorOverride.store(count); }
int LastWorkerCount() { return g_lastWorkers.load(); }
uint64_t HeadReads() { return g_headReads.load(); }
size_t DateCacheSize() {
  std::lock_guard<std::mutex> lock(g_dateMutex);
  return g_dateCache.size();
}
// Goes through StoreResults and so follows the cap: on a cache holding 100,000 entries, adding one
// more leaves just that one.
void FillDateCache(size_t n) {
  std::vector<std::pair<std::wstring, DateCacheValue>> filler;
  filler.reserve(n);
  for (size_t i = 0; i < n; ++i) filler.emplace_back(L"\x01:filler:" + std::to_wstring(i), DateCacheValue{});
  StoreResults(filler);
}
void ClearDateCache() {
  std::lock_guard<std::mutex> lock(g_dateMutex);
  g_dateCache.clear();
}
}  // namespace test

}  // namespace pellcore::filesort
