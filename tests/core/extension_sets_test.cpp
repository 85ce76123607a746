/*
 * Checks extension lookup, first against a full copy of the built-in table and then with a custom
 * overlay of included and excluded names on top. The table tests compare class, order and counts,
 * so adding or moving a built-in extension means changing them too. The overlay is state of the
 * whole process: setting one replaces the last and changes classification, support and listing
 * together, so the tests of the plain table need none in force. The final test swaps overlays
 * while four threads look names up, and counts answers that fit neither.
 */
#include "core/ExtensionSets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using pellcore::ExtClass;

// Splits at whitespace, runs of it included, so the table rows below can be wrapped over several
// literals as long as a space stays at each break.
std::vector<std::wstring> Words(const wchar_t* text) {
  std::wistringstream in(text);
  std::vector<std::wstring> out;
  for (std::wstring w; in >> w;) out.push_back(w);
  return out;
}

// The built-in registry as users know it: class number and its extensions in table order.
const struct {
  // Cast to ExtClass in the tests, so the numeric values of that enum are fixed here as well.
  int cls;
  const wchar_t* exts;
} kRegistry[] = {
    {1, L"bmp png gif ico cur tiff tif wdp jxr hdp dib rle apng"},
    {2, L"jpg jpeg jpe jfif jif jfi jiff"},
    {3, L"cr2 cr3 crw nef nrw arw srf sr2 orf rw2 rwl dng raf pef ptx srw raw 3fr fff dcr kdc k25 "
        L"mrw erf mef mdc mos iiq x3f bay eip cap rwz r3d drf kc2 cs1 ia cri"},
    {4, L"webp"},
    {5, L"psd psb"},
    {6, L"bpg"},
    {7, L"exr"},
    {8, L"j2k jp2 jpf jpx jpm j2c jpc"},
    {9, L"heif heifs heic heics avif avifs hif"},
    {10, L"svg svgz"},
    {11, L"jxl"},
    {12, L"tga dds pcx pnm ppm pgm pbm hdr"},
    {13, L"qoi"},
    {14, L"ugoira"},
    {15, L"clip"},
    {16, L"zip 7z rar tar gz tgz bz2 tbz tbz2 xz txz lzh cbz cbr cb7 cbt cbgz apk jar pak pk3 pk4 "
         L"alz egg"},
};

// Copies the views into owning strings, which can be compared with Words' result and sorted
// without touching the table.
std::vector<std::wstring> AsStrings(std::span<const std::wstring_view> views) {
  return {views.begin(), views.end()};
}

TEST(ExtensionRegistry, EveryBuiltInExtensionAndClass) {
  size_t total = 0;
  std::vector<std::wstring> images;
  for (const auto& row : kRegistry) {
    SCOPED_TRACE("class " + std::to_string(row.cls));
    auto exts = Words(row.exts);
    total += exts.size();
    // Vector equality makes the order within a class count, not just its members.
    EXPECT_EQ(AsStrings(pellcore::ExtensionsOfClass(ExtClass(row.cls))), exts);
    for (const auto& e : exts) {
      EXPECT_EQ(int(pellcore::ClassifyExtension(e)), row.cls) << std::string(e.begin(), e.end());
      // Class 16 holds the archives: they are classified but are not images. Class 3 alone is raw.
      EXPECT_EQ(pellcore::IsSupportedImageExtension(e), row.cls != 16);
      EXPECT_EQ(pellcore::IsRawExtension(e), row.cls == 3);
    }
    if (row.cls != 16) images.insert(images.end(), exts.begin(), exts.end());
  }
  // 92 image extensions and 24 archive ones. The totals catch a row dropped from this table, which
  // the loop by itself would not notice.
  EXPECT_EQ(total, 116u);
  // Rows are appended in class order, so this also requires ImageExtensions to run from class 1 to
  // class 15 without the archives.
  EXPECT_EQ(AsStrings(pellcore::ImageExtensions()), images);
  EXPECT_EQ(images.size(), 92u);
}

TEST(ExtensionRegistry, ClassesWithoutEntries) {
  // Numbers on both sides of the range 1 to 16 must give an empty span, even when cast from a
  // value that has no table row.
  for (int c : {0, 17, 18, 200, 255}) EXPECT_TRUE(pellcore::ExtensionsOfClass(ExtClass(c)).empty()) << c;
}

// A key must match in full: neither the prefix "jp" nor the longer "jpgx" may find "jpg", and a
// leading dot is not stripped. Keys longer than any table entry must simply miss.
TEST(ExtensionRegistry, UnknownAndMalformedKeys) {
  struct Case {
    std::wstring ext;
    ExtClass want;
  } cases[] = {
      {L"JPG", ExtClass::None},  // lookups are case-sensitive
      {L"Jpg", ExtClass::None},
      {L"", ExtClass::None},
      {L"jpgx", ExtClass::None},
      {L"jp", ExtClass::None},
      {L"abcdefghijklmnop", ExtClass::None},  // 16 characters
      {L"ugoiraugoira", ExtClass::None},
      {L"txt", ExtClass::None},
      {L".jpg", ExtClass::None},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pellcore::ClassifyExtension(c.ext), c.want) << std::string(c.ext.begin(), c.ext.end());
    EXPECT_FALSE(pellcore::IsSupportedImageExtension(c.ext));
  }
}

// The text after the last dot counts, provided no slash or backslash follows that dot: "b.tar.GZ"
// gives "gz", while "/a.b/c" gives nothing. A name that starts with its only dot still has an
// extension, so ".hidden" gives "hidden". Characters other than letters pass through unchanged.
TEST(ExtensionRegistry, LowerExtensionOf) {
  struct Case {
    std::wstring path;
    std::wstring want;
  } cases[] = {
      {L"/a/B.JPG", L"jpg"},
      {L"/a/b.tar.GZ", L"gz"},
      {L"photo.HeIc", L"heic"},
      {L"x.cbz::p/01.PNG", L"png"},
      {L"/a.b/c", L""},     // the dot is in a folder name
      {L"C:\\a.b\\c", L""},
      {L"/a/file.", L""},   // dot last
      {L"/a/file", L""},
      {L"", L""},
      {L".hidden", L"hidden"},
      {L"/a/.JPG", L"jpg"},
      {L"a.Ab9-Z", L"ab9-z"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(pellcore::LowerExtensionOf(c.path), c.want) << std::string(c.path.begin(), c.path.end());
}

// Covers both element types, owning strings and views. The semicolon stands only between patterns,
// so one entry has none and an empty span gives an empty string.
TEST(ExtensionRegistry, FilterPattern) {
  std::vector<std::wstring> two = {L"jpg", L"png"};
  EXPECT_EQ(pellcore::MakeFilterPattern(std::span<const std::wstring>(two)), L"*.jpg;*.png");
  std::vector<std::wstring> none;
  EXPECT_EQ(pellcore::MakeFilterPattern(std::span<const std::wstring>(none)), L"");
  std::wstring_view one[] = {L"heic"};
  EXPECT_EQ(pellcore::MakeFilterPattern(std::span<const std::wstring_view>(one)), L"*.heic");
  std::wstring all = pellcore::MakeFilterPattern(pellcore::ExtensionsOfClass(ExtClass::Svg));
  EXPECT_EQ(all, L"*.svg;*.svgz");
}

bool Holds(const std::vector<std::wstring>& v, const std::wstring& e) {
  return std::find(v.begin(), v.end(), e) != v.end();
}

TEST(ExtensionOverlay, DefaultEnumerationIsTheImageTable) {
  // The leftover entry shows that the call replaces the contents of the vector instead of
  // appending to them.
  std::vector<std::wstring> out = {L"stale"};
  pellcore::EnumerateImageExtensions(out);
  std::vector<std::wstring> want = AsStrings(pellcore::ImageExtensions());
  // The enumeration is sorted by name while the table is in class order, hence the sort before
  // comparing.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(out, want);
}

// Each case sets an overlay and checks what it does to classification, support and listing.
TEST(ExtensionOverlay, IncludeAndExcludeEffects) {
  // Class, support and listing are checked apart because an overlay can move them separately: an
  // excluded "jpg" is still Jpeg but is neither supported nor listed.
  struct Expect {
    std::wstring ext;
    ExtClass cls;
    bool supported;
    bool listed;
  };
  // Tokens are runs of ASCII letters and digits, lower-cased; anything else separates them, so
  // ".Bar;baz9" gives "bar" and "baz9". A token of 15 characters is kept and one of 16 is dropped.
  // An include gives an unknown name the class SystemCodec but never changes the class of a table
  // entry, and an exclude wins over an include of the same name.
  struct Case {
    const char* name;
    std::wstring includes, excludes;
    std::vector<Expect> expects;
  } cases[] = {
      {"include foo, exclude png", L"foo", L"png",
       {{L"foo", ExtClass::SystemCodec, true, true},
        {L"png", ExtClass::SystemCodec, false, false},
        {L"jpg", ExtClass::Jpeg, true, true}}},
      {"tokens split and lower-cased", L"FOO, .Bar;baz9", L"JPG, .Png;raw",
       {{L"foo", ExtClass::SystemCodec, true, true},
        {L"bar", ExtClass::SystemCodec, true, true},
        {L"baz9", ExtClass::SystemCodec, true, true},
        {L"jpg", ExtClass::Jpeg, false, false},
        {L"png", ExtClass::SystemCodec, false, false},
        {L"raw", ExtClass::Raw, false, false},
        {L"jpeg", ExtClass::Jpeg, true, true}}},
      {"dotted text gives two tokens", L"abc.def", L"",
       {{L"abc", ExtClass::SystemCodec, true, true},
        {L"def", ExtClass::SystemCodec, true, true},
        {L"abcdef", ExtClass::None, false, false}}},
      {"an archive stays an archive", L"zip cbz", L"",
       {{L"zip", ExtClass::Archive, false, false}, {L"cbz", ExtClass::Archive, false, false}}},
      {"an included table extension keeps its class", L"psd cr3", L"",
       {{L"psd", ExtClass::Psd, true, true}, {L"cr3", ExtClass::Raw, true, true}}},
      {"long tokens: 12 and 15 kept, 16 dropped", L"abcdefghijkl abcdefghijklmno abcdefghijklmnop", L"",
       {{L"abcdefghijkl", ExtClass::SystemCodec, true, true},
        {L"abcdefghijklmno", ExtClass::SystemCodec, true, true},
        {L"abcdefghijklmnop", ExtClass::None, false, false}}},
      {"non-ASCII letters separate tokens", L"foo\u00E9bar \u0130x", L"",
       {{L"foo", ExtClass::SystemCodec, true, true},
        {L"bar", ExtClass::SystemCodec, true, true},
        {L"x", ExtClass::SystemCodec, true, true},
        {L"foo\u00E9bar", ExtClass::None, false, false}}},
      {"duplicates collapse", L"foo FOO foo", L"",
       {{L"foo", ExtClass::SystemCodec, true, true}}},
      {"an excluded include is hidden", L"foo", L"foo",
       {{L"foo", ExtClass::SystemCodec, false, false}}},
      {"exclude ugoira", L"", L"ugoira",
       {{L"ugoira", ExtClass::Ugoira, false, false}, {L"clip", ExtClass::Clip, true, true}}},
      {"separators only", L" ,;.. ", L"...",
       {{L"jpg", ExtClass::Jpeg, true, true}, {L"", ExtClass::None, false, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pellcore::SetCustomExtensionOverlay(c.includes, c.excludes);
    std::vector<std::wstring> listed;
    pellcore::EnumerateImageExtensions(listed);
    EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));
    // Comparing neighbours finds every duplicate only because the list is sorted, which the line
    // above checks.
    EXPECT_EQ(std::adjacent_find(listed.begin(), listed.end()), listed.end());
    for (const Expect& e : c.expects) {
      // Narrowed for the failure message only; the lookups use the wide string.
      std::string name(e.ext.begin(), e.ext.end());
      EXPECT_EQ(pellcore::ClassifyExtension(e.ext), e.cls) << name;
      EXPECT_EQ(pellcore::IsSupportedImageExtension(e.ext), e.supported) << name;
      EXPECT_EQ(Holds(listed, e.ext), e.listed) << name;
    }
  }
  // An empty overlay restores the built-in behaviour.
  pellcore::SetCustomExtensionOverlay(L"", L"");
  EXPECT_EQ(pellcore::ClassifyExtension(L"foo"), ExtClass::None);
  EXPECT_TRUE(pellcore::IsSupportedImageExtension(L"png"));
  std::vector<std::wstring> listed;
  pellcore::EnumerateImageExtensions(listed);
  EXPECT_EQ(listed.size(), 92u);
}

TEST(ExtensionOverlay, EnumerationCountsUnderOverlay) {
  // "zip" and "png" are the includes that must not raise the count: 92 - 2 + 2 = 92.
  pellcore::SetCustomExtensionOverlay(L"foo bar zip png", L"jpg jpeg");
  std::vector<std::wstring> listed;
  pellcore::EnumerateImageExtensions(listed);
  // 92 built-in, minus two excluded, plus foo and bar (png is there already, zip is no image).
  EXPECT_EQ(listed.size(), 92u);
  EXPECT_TRUE(Holds(listed, L"foo"));
  EXPECT_FALSE(Holds(listed, L"jpg"));
  EXPECT_EQ(std::count(listed.begin(), listed.end(), L"png"), 1);
}

TEST(ExtensionOverlay, LookupsWhileOverlayChanges) {
  std::atomic<bool> stop{false};
  // The readers only count faults, and the total is checked once, after they have all been joined.
  std::atomic<int> faults{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      std::vector<std::wstring> listed;
      while (!stop.load()) {
        if (pellcore::ClassifyExtension(L"jpg") != ExtClass::Jpeg) faults++;
        // Either class is right, depending on which overlay is in force at that moment; a third
        // answer would mean a half-changed state was read.
        ExtClass foo = pellcore::ClassifyExtension(L"foo");
        if (foo != ExtClass::SystemCodec && foo != ExtClass::None) faults++;
        if (pellcore::IsSupportedImageExtension(L"zip")) faults++;
        // No overlay set in the loop names "heic", so its support may never flicker. The answer
        // for "png" does change with the overlay, so that call is made only to run against the
        // swaps.
        if (!pellcore::IsSupportedImageExtension(L"heic")) faults++;
        (void)pellcore::IsSupportedImageExtension(L"png");
        pellcore::EnumerateImageExtensions(listed);
        // The loop's two overlays list 92 names, or 92 + 2 - 1 = 93 with "foo" and "bar" in and
        // "png" out; the bounds leave one to spare on each side.
        if (!std::is_sorted(listed.begin(), listed.end()) || listed.size() < 91 || listed.size() > 94 ||
            !Holds(listed, L"jpg"))
          faults++;
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    // Alternating between an empty and a filled overlay makes each pass after the first a real
    // change for the readers.
    if (i % 2)
      pellcore::SetCustomExtensionOverlay(L"foo, bar", L"png");
    else
      pellcore::SetCustomExtensionOverlay(L"", L"");
  }
  // Must come before the joins, since the readers loop until they see it.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(faults.load(), 0);
}

}  // namespace
