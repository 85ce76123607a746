/*
 * Sorts file extensions into classes from a fixed table, with a user's lists of added and excluded
 * extensions laid over it. ClassifyExtension searches a sorted copy of the table and then the
 * added list; IsSupportedImageExtension asks the excluded list first. The lookups compare exactly,
 * so callers pass lower case without a dot, as the table has it. The table itself stays grouped by
 * class, which lets the list functions return slices of it. The overlay is shared by all threads
 * under a mutex, and SetCustomExtensionOverlay replaces both of its lists together.
 */
#include "core/ExtensionSets.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <cwchar>
#include <mutex>

#include "platform/fs/PathExtension.h"

namespace pellcore {
namespace {

struct ExtEntry {
  const wchar_t* ext;
  ExtClass cls;
};

using C = ExtClass;

// Grouped by class; the list functions hand out this order.
constexpr ExtEntry kTable[] = {
    {L"bmp", C::SystemCodec}, {L"png", C::SystemCodec}, {L"gif", C::SystemCodec},
    {L"ico", C::SystemCodec}, {L"cur", C::SystemCodec}, {L"tiff", C::SystemCodec},
    {L"tif", C::SystemCodec}, {L"wdp", C::SystemCodec}, {L"jxr", C::SystemCodec},
    {L"hdp", C::SystemCodec}, {L"dib", C::SystemCodec}, {L"rle", C::SystemCodec},
    {L"apng", C::SystemCodec},
    {L"jpg", C::Jpeg}, {L"jpeg", C::Jpeg}, {L"jpe", C::Jpeg}, {L"jfif", C::Jpeg},
    {L"jif", C::Jpeg}, {L"jfi", C::Jpeg}, {L"jiff", C::Jpeg},
    {L"cr2", C::Raw}, {L"cr3", C::Raw}, {L"crw", C::Raw}, {L"nef", C::Raw}, {L"nrw", C::Raw},
    {L"arw", C::Raw}, {L"srf", C::Raw}, {L"sr2", C::Raw}, {L"orf", C::Raw}, {L"rw2", C::Raw},
    {L"rwl", C::Raw}, {L"dng", C::Raw}, {L"raf", C::Raw}, {L"pef", C::Raw}, {L"ptx", C::Raw},
    {L"srw", C::Raw}, {L"raw", C::Raw}, {L"3fr", C::Raw}, {L"fff", C::Raw}, {L"dcr", C::Raw},
    {L"kdc", C::Raw}, {L"k25", C::Raw}, {L"mrw", C::Raw}, {L"erf", C::Raw}, {L"mef", C::Raw},
    {L"mdc", C::Raw}, {L"mos", C::Raw}, {L"iiq", C::Raw}, {L"x3f", C::Raw}, {L"bay", C::Raw},
    {L"eip", C::Raw}, {L"cap", C::Raw}, {L"rwz", C::Raw}, {L"r3d", C::Raw}, {L"drf", C::Raw},
    {L"kc2", C::Raw}, {L"cs1", C::Raw}, {L"ia", C::Raw}, {L"cri", C::Raw},
    {L"webp", C::WebP},
    {L"psd", C::Psd}, {L"psb", C::Psd},
    {L"bpg", C::Bpg},
    {L"exr", C::Exr},
    {L"j2k", C::Jpeg2000}, {L"jp2", C::Jpeg2000}, {L"jpf", C::Jpeg2000}, {L"jpx", C::Jpeg2000},
    {L"jpm", C::Jpeg2000}, {L"j2c", C::Jpeg2000}, {L"jpc", C::Jpeg2000},
    {L"heif", C::Heif}, {L"heifs", C::Heif}, {L"heic", C::Heif}, {L"heics", C::Heif},
    {L"avif", C::Heif}, {L"avifs", C::Heif}, {L"hif", C::Heif},
    {L"svg", C::Svg}, {L"svgz", C::Svg},
    {L"jxl", C::JpegXl},
    {L"tga", C::OtherRaster}, {L"dds", C::OtherRaster}, {L"pcx", C::OtherRaster},
    {L"pnm", C::OtherRaster}, {L"ppm", C::OtherRaster}, {L"pgm", C::OtherRaster},
    {L"pbm", C::OtherRaster}, {L"hdr", C::OtherRaster},
    {L"qoi", C::Qoi},
    {L"ugoira", C::Ugoira},
    {L"clip", C::Clip},
    {L"zip", C::Archive}, {L"7z", C::Archive}, {L"rar", C::Archive}, {L"tar", C::Archive},
    {L"gz", C::Archive}, {L"tgz", C::Archive}, {L"bz2", C::Archive}, {L"tbz", C::Archive},
    {L"tbz2", C::Archive}, {L"xz", C::Archive}, {L"txz", C::Archive}, {L"lzh", C::Archive},
    {L"cbz", C::Archive}, {L"cbr", C::Archive}, {L"cb7", C::Archive}, {L"cbt", C::Archive},
    {L"cbgz", C::Archive}, {L"apk", C::Archive}, {L"jar", C::Archive}, {L"pak", C::Archive},
    {L"pk3", C::Archive}, {L"pk4", C::Archive}, {L"alz", C::Archive}, {L"egg", C::Archive},
};
constexpr size_t kTableSize = std::size(kTable);
// A new row changes this count and also the size of its class, the start of every later class and,
// for an image, kImageCount.
static_assert(kTableSize == 116);

constexpr size_t kImageCount = 92;  // classes 1 to 15 come first
constexpr size_t kClassCount = 18;
// Indexed by the numeric value of ExtClass. Raw, for example, is 3: it starts at row 20 and has 39
// rows, so the next class starts at 59.
constexpr uint8_t kClassFirst[kClassCount] = {0,  0,  13, 20, 59, 60, 62, 63, 64,
                                              71, 78, 80, 81, 89, 90, 91, 92, 92};
constexpr uint8_t kClassSize[kClassCount] = {0, 13, 7, 39, 1, 2, 1, 1, 7,
                                             7, 2,  1, 8, 1, 1, 1, 24, 0};

// Built at compile time over string literals, so the spans handed out stay valid for the life of
// the program.
constexpr std::array<std::wstring_view, kTableSize> MakeViews() {
  std::array<std::wstring_view, kTableSize> v{};
  for (size_t i = 0; i < kTableSize; ++i) v[i] = kTable[i].ext;
  return v;
}
constexpr std::array<std::wstring_view, kTableSize> kViews = MakeViews();

// Stops the build when a row sits outside its class's range, or when the archives do not directly
// follow the images and end the table.
constexpr bool ClassRangesMatchTable() {
  for (size_t c = 0; c < kClassCount; ++c)
    for (size_t i = kClassFirst[c]; i < size_t(kClassFirst[c]) + kClassSize[c]; ++i)
      if (static_cast<size_t>(kTable[i].cls) != c) return false;
  return kClassFirst[16] == kImageCount && kClassFirst[16] + kClassSize[16] == kTableSize;
}
static_assert(ClassRangesMatchTable());

// Table keys must fit this length; a longer extension skips the table and is looked up only among
// the added ones.
constexpr size_t kMaxTableKey = 8;
constexpr size_t kMaxExtLength = 15;

// Sorted once, on the first call, which the language makes thread-safe for a local static. The
// order must be that of wcscmp, because the search in ClassifyExtension compares the same way.
const std::array<ExtEntry, kTableSize>& SortedTable() {
  static const std::array<ExtEntry, kTableSize> sorted = [] {
    std::array<ExtEntry, kTableSize> s{};
    std::copy(std::begin(kTable), std::end(kTable), s.begin());
    std::sort(s.begin(), s.end(),
              [](const ExtEntry& a, const ExtEntry& b) { return std::wcscmp(a.ext, b.ext) < 0; });
    return s;
  }();
  return sorted;
}

// The mutex guards both lists. The flags tell whether each list has entries and are read without
// the lock, so lookups take no lock while no overlay is set.
struct Overlay {
  std::mutex mutex;
  std::vector<std::wstring> includes;  // sorted, unique
  std::vector<std::wstring> excludes;
  std::atomic<bool> hasIncludes{false};
  std::atomic<bool> hasExcludes{false};
};

Overlay& TheOverlay() {
  static Overlay overlay;
  return overlay;
}

// The list must be sorted by the same comparison, as ParseOverlayText leaves it, and the caller
// must hold the mutex or own the list.
bool ListHolds(const std::vector<std::wstring>& list, std::wstring_view key) {
  auto it = std::lower_bound(list.begin(), list.end(), key,
                             [](const std::wstring& a, std::wstring_view b) { return a < b; });
  return it != list.end() && *it == key;
}

bool IsIncluded(std::wstring_view ext) {
  Overlay& o = TheOverlay();
  if (!o.hasIncludes.load(std::memory_order_acquire)) return false;
  // The flag only says that looking is worthwhile; the answer comes from the list under the lock,
  // so a flag that has just gone stale does no harm.
  std::lock_guard<std::mutex> lock(o.mutex);
  return ListHolds(o.includes, ext);
}

bool IsExcluded(std::wstring_view ext) {
  Overlay& o = TheOverlay();
  if (!o.hasExcludes.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> lock(o.mutex);
  return ListHolds(o.excludes, ext);
}

// Drops tokens that are empty, longer than 15 characters or already listed. The token is cleared
// in each case, ready for the next one.
void EndToken(std::wstring& token, std::vector<std::wstring>& list) {
  if (!token.empty() && token.size() <= kMaxExtLength &&
      std::find(list.begin(), list.end(), token) == list.end())
    list.push_back(token);
  token.clear();
}

// ASCII letters and digits build a token and any other character ends it, so "*.JPG; .foo" gives
// foo and jpg, lower-cased and sorted.
std::vector<std::wstring> ParseOverlayText(const std::wstring& text) {
  std::vector<std::wstring> list;
  std::wstring token;
  for (wchar_t c : text) {
    if (c >= L'A' && c <= L'Z') {
      token.push_back(static_cast<wchar_t>(c - L'A' + L'a'));
    } else if ((c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9')) {
      token.push_back(c);
    } else {
      EndToken(token, list);
    }
  }
  // The last token has no separator after it and would be lost without this call.
  EndToken(token, list);
  std::sort(list.begin(), list.end());
  return list;
}

bool IsImageClass(ExtClass cls) { return cls != ExtClass::None && cls != ExtClass::Archive; }

// Gives "*.jpg;*.png" for jpg and png, and an empty string for no extensions.
template <typename Str>
std::wstring JoinPattern(std::span<const Str> exts) {
  std::wstring out;
  out.reserve(exts.size() * 8 + 1);
  bool first = true;
  for (const auto& e : exts) {
    if (!first) out.push_back(L';');
    first = false;
    out.append(L"*.");
    out.append(e);
  }
  return out;
}

}  // namespace

// The table wins over the overlay: adding zip leaves it an Archive, while an added extension
// unknown to the table becomes SystemCodec. Exclusions are not considered here, so IsRawExtension
// ignores them too.
ExtClass ClassifyExtension(std::wstring_view ext) {
  if (ext.empty() || ext.size() > kMaxExtLength) return ExtClass::None;
  if (ext.size() <= kMaxTableKey) {
    // A view need not end in a null, which wcscmp requires. The zeroed array of 10 leaves at least
    // two nulls after a key of up to 8 characters.
    wchar_t key[10] = {};
    std::copy(ext.begin(), ext.end(), key);
    const auto& sorted = SortedTable();
    auto it = std::lower_bound(
        sorted.begin(), sorted.end(), key,
        [](const ExtEntry& e, const wchar_t* k) { return std::wcscmp(e.ext, k) < 0; });
    if (it != sorted.end() && std::wcscmp(it->ext, key) == 0) return it->cls;
  }
  return IsIncluded(ext) ? ExtClass::SystemCodec : ExtClass::None;
}

bool IsSupportedImageExtension(std::wstring_view ext) {
  // Exclusion comes first, so it beats both a table entry and an added extension.
  if (IsExcluded(ext)) return false;
  return IsImageClass(ClassifyExtension(ext));
}

bool IsRawExtension(std::wstring_view ext) { return ClassifyExtension(ext) == ExtClass::Raw; }

std::wstring LowerExtensionOf(std::wstring_view path) { return plat::LowerExtension(path); }

std::span<const std::wstring_view> ImageExtensions() {
  return std::span<const std::wstring_view>(kViews.data(), kImageCount);
}

std::span<const std::wstring_view> ExtensionsOfClass(ExtClass cls) {
  size_t c = static_cast<size_t>(cls);
  // Guards the array lookups against a value outside the enumeration's range.
  if (c >= kClassCount) return {};
  return std::span<const std::wstring_view>(kViews.data() + kClassFirst[c], kClassSize[c]);
}

// Unlike ImageExtensions, this reflects the overlay, and the result is sorted alphabetically
// rather than by class.
void EnumerateImageExtensions(std::vector<std::wstring>& out) {
  out.clear();
  out.reserve(kTableSize);
  auto passes = [](std::wstring_view e) {
    return !IsExcluded(e) && IsImageClass(ClassifyExtension(e));
  };
  for (size_t i = 0; i < kImageCount; ++i)
    if (passes(kViews[i])) out.emplace_back(kViews[i]);
  Overlay& o = TheOverlay();
  if (o.hasIncludes.load(std::memory_order_acquire)) {
    // The list is copied and the lock released before the filter runs, because passes takes the
    // same mutex, which is not recursive, and would deadlock.
    std::vector<std::wstring> includes;
    {
      std::lock_guard<std::mutex> lock(o.mutex);
      includes = o.includes;
    }
    for (const std::wstring& e : includes)
      if (passes(e)) out.push_back(e);
  }
  // An added extension that is also a built-in image type appears twice until here; unique needs
  // the sort to bring the pair together.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
}

std::wstring MakeFilterPattern(std::span<const std::wstring> exts) { return JoinPattern(exts); }

std::wstring MakeFilterPattern(std::span<const std::wstring_view> exts) {
  return JoinPattern(exts);
}

// Replaces the whole overlay, so an empty text switches its list off. Parsing happens before the
// lock is taken, which keeps lookups waiting only for the two moves and the flag updates.
void SetCustomExtensionOverlay(const std::wstring& includes, const std::wstring& excludes) {
  std::vector<std::wstring> inc = ParseOverlayText(includes);
  std::vector<std::wstring> exc = ParseOverlayText(excludes);
  Overlay& o = TheOverlay();
  std::lock_guard<std::mutex> lock(o.mutex);
  o.includes = std::move(inc);
  o.excludes = std::move(exc);
  o.hasIncludes.store(!o.includes.empty(), std::memory_order_release);
  o.hasExcludes.store(!o.excludes.empty(), std::memory_order_release);
}

}  // namespace pellcore
