#include "core/browse/FileSort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace pellcore::filesort;

namespace {

struct CompareCase {
  const wchar_t* a;
  const wchar_t* b;
  bool aFirst;
  bool bFirst;
};

TEST(NaturalCompare, Table) {
  const std::wstring big1 = L"n" + std::wstring(20, L'9') + L"a";  // both above INT64_MAX
  const std::wstring big2 = L"n" + std::wstring(19, L'9') + L"8b";
  const std::wstring negative = L"q" + std::wstring(1, static_cast<wchar_t>(-5));
  const CompareCase cases[] = {
      {L"/a/img2.jpg", L"/a/img10.jpg", true, false},
      {L"x007.png", L"x07.png", true, false},
      {L"x07.png", L"x7.png", true, false},
      {L"x01b", L"x1a", true, false},  // the longer run decides where it stands, not at the end
      {L"a1b", L"A1B", false, false},
      {L"/z/a.jpg", L"/a/b.jpg", true, false},  // leaves only
      {L"/q/same.jpg", L"/r/same.jpg", false, false},
      {L"file", L"file.jpg", true, false},
      {L"a1", L"ab", true, false},
      {big1.c_str(), big2.c_str(), true, false},  // saturated runs equal, then 'a' < 'b'
      {L"p\uFF12", L"p\uFF11\uFF10", false, true},  // fullwidth digits: plain characters
      {L"p\u0662", L"p\u0661\u0660", false, true},  // Arabic-Indic digits likewise
      {L"/x/book.cbz::ch1\\p10.jpg", L"/x/p9.jpg", false, true},
      {L"", L"a", true, false},
      {L"", L"", false, false},
      {negative.c_str(), L"q1", true, false},  // code points compare as signed numbers
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NaturalCompare(c.a, c.b), c.aFirst) << testing::PrintToString(std::wstring(c.a));
    EXPECT_EQ(NaturalCompare(c.b, c.a), c.bFirst) << testing::PrintToString(std::wstring(c.b));
  }
}

TEST(LeafAndExt, Table) {
  const struct {
    const wchar_t* path;
    const wchar_t* leaf;
    const wchar_t* ext;
  } cases[] = {
      {L"/x/book.cbz::ch1\\p3.jpg", L"p3.jpg", L"jpg"},
      {L"/x/book.cbz::ch1/p3.JPG", L"p3.JPG", L"jpg"},
      {L"/x/a\\b.jpg", L"a\\b.jpg", L"jpg"},
      {L"/x/book.cbz::cover.PNG", L"cover.PNG", L"png"},
      {L"README", L"README", L""},
      {L"/d/.jpg", L".jpg", L"jpg"},
      {L"/d/trail.", L"trail.", L""},
      {L"/d.x/noext", L"noext", L""},
      {L"/d/", L"", L""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LeafOf(c.path), c.leaf) << testing::PrintToString(std::wstring(c.path));
    EXPECT_EQ(LowerExtOf(c.path), c.ext) << testing::PrintToString(std::wstring(c.path));
  }
}

SortItem Item(const wchar_t* path) {
  SortItem s;
  s.path = path;
  return s;
}

SortItem Timed(const wchar_t* path, bool ok, uint64_t t) {
  SortItem s = Item(path);
  s.statOk = ok;
  s.mtime = t;
  s.birthTime = t;
  s.dateTaken = t;
  return s;
}

std::vector<std::wstring> Paths(const std::vector<SortItem>& v) {
  std::vector<std::wstring> out;
  for (const auto& s : v) out.push_back(s.path);
  return out;
}

std::vector<std::wstring> Sorted(std::vector<SortItem> v, int mode, bool reverse = false) {
  SortItems(v, mode, reverse);
  return Paths(v);
}

using W = std::vector<std::wstring>;

TEST(SortItems, NameOrderForModeZeroAndUnknownModes) {
  const std::vector<SortItem> in = {Item(L"/a/b10.jpg"), Item(L"/z/b2.jpg"), Item(L"/a/A.jpg")};
  for (int mode : {0, -1, 8, 99}) {
    EXPECT_EQ(Sorted(in, mode), (W{L"/a/A.jpg", L"/z/b2.jpg", L"/a/b10.jpg"})) << mode;
    EXPECT_EQ(Sorted(in, mode, true), (W{L"/a/b10.jpg", L"/z/b2.jpg", L"/a/A.jpg"})) << mode;
  }
}

// Name order sorts on leaves lowered once; it must agree with the pairwise comparison on
// leaves of every length, case and kind of path.
TEST(SortItems, ModeZeroAgreesWithNaturalCompare) {
  const std::wstring paths[] = {L"/a/IMG10.jpg", L"/b/img9.JPG", L"/a/x007.png", L"/x07.png", L"x7.png",
                                L"/x/book.cbz::ch1\\P10.jpg", L"/x/book.cbz::p9.jpg", L"/q/Same.jpg",
                                L"/r/same.jpg", L"/f/file", L"/f/FILE.jpg", L"/n/\u00C4b.png", L"/n/ab.png",
                                L"/d/a1", L"/d/AB", L"/e/", L"/p/p\uFF12", L"/p/p\uFF11\uFF10"};
  std::vector<SortItem> v;
  for (const auto& p : paths) v.push_back(Item(p.c_str()));
  SortItems(v, 0, false);
  const W got = Paths(v);
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end(), NaturalCompare)) << testing::PrintToString(got);
  EXPECT_TRUE(std::is_permutation(got.begin(), got.end(), std::begin(paths), std::end(paths)));
}

// Name order sorts on byte keys built once per leaf: each pair, given either way round, must
// come out as the pairwise comparison orders it, on the cases where a key could go wrong
// (digits against other characters, leading zeros, runs past 64 bits, wide and astral
// characters, prefixes, ties beyond the first eight bytes, characters no key can hold).
TEST(SortItems, ModeZeroOrdersPairsAsNaturalCompare) {
  const std::wstring big1 = L"n" + std::wstring(20, L'9') + L"a";
  const std::wstring big2 = L"n" + std::wstring(19, L'9') + L"8b";
  const std::wstring negative = L"q" + std::wstring(1, static_cast<wchar_t>(-5));
  // Each pair in the order worked out by hand from the rule; the one tie says so.
  const std::wstring pairs[][2] = {
      {L"a-", L"a1"},           {L"a1", L"a:"},
      {L"a9", L"a10"},          {L"a00", L"a0"},
      {L"x007.png", L"x07.png"}, {L"12345.jpg", L"12346.jpg"},
      {L"99999.jpg", L"100000.jpg"}, {L"1.jpeg", L"1.jpg"},
      {L"a1", L"a1b"},          {L"file", L"file.jpg"},
      {L"", L"a"},              {big1, big2},
      {L"n" + std::wstring(30, L'9'), L"n" + std::wstring(25, L'9')},
      {L"n9223372036854775806", L"n9223372036854775807"},
      {L"ab.png", L"\u00C4b.png"}, {L"z", L"\u00E4"},
      {L"\u07FF", L"\u0800"},   {L"\uFFFF", L"\U00010000"},
      {L"\U00010000", L"\U0010FFFF"}, {L"p\uFF11\uFF10", L"p\uFF12"},
      {L"abcdefghij1", L"abcdefghij2"}, {L"abcdefgh", L"abcdefgh1"},
      {L"Same.jpg", L"same.JPG"}, {L"/z/a.jpg", L"/a/b.jpg"},
      {L"/x/p9.jpg", L"/x/book.cbz::ch1\\p10.jpg"}, {negative, L"q1"},
  };
  const std::wstring tied = L"Same.jpg";
  const size_t keyed = std::size(pairs) - 1;  // the last pair has no key
  for (const auto& p : pairs) {
    for (bool swap : {false, true}) {
      const std::wstring& first = swap ? p[1] : p[0];
      const std::wstring& second = swap ? p[0] : p[1];
      std::vector<SortItem> v(2);
      v[0].path = first;
      v[1].path = second;
      const W got = Sorted(v, 0);
      if (p[0] == tied)
        EXPECT_EQ(got, (W{first, second})) << testing::PrintToString(first);
      else
        EXPECT_EQ(got, (W{p[0], p[1]})) << testing::PrintToString(got);
    }
  }
  // And all of them at once.
  std::vector<SortItem> all;
  for (size_t i = 0; i < keyed; ++i)
    for (const auto& s : pairs[i]) {
      all.push_back(SortItem{});
      all.back().path = s;
    }
  std::reverse(all.begin(), all.end());
  const W got = Sorted(all, 0);
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end(), NaturalCompare)) << testing::PrintToString(got);
}

// Modes 1 and 6 share one rule on different fields; mode 4 adds a name tie-break.
TEST(SortItems, TimeModesTiesMissingAndReverse) {
  const std::vector<SortItem> in = {Timed(L"n.jpg", false, 0), Timed(L"b.jpg", true, 5),
                                    Timed(L"a.jpg", true, 5), Timed(L"z.jpg", true, 0),
                                    Timed(L"m.jpg", false, 1)};
  for (int mode : {1, 6}) {
    // Equal times keep input order; records without statOk go last, in input order.
    EXPECT_EQ(Sorted(in, mode), (W{L"z.jpg", L"b.jpg", L"a.jpg", L"n.jpg", L"m.jpg"})) << mode;
    EXPECT_EQ(Sorted(in, mode, true), (W{L"m.jpg", L"n.jpg", L"a.jpg", L"b.jpg", L"z.jpg"})) << mode;
  }
  EXPECT_EQ(Sorted(in, 4), (W{L"z.jpg", L"a.jpg", L"b.jpg", L"n.jpg", L"m.jpg"}));
  EXPECT_EQ(Sorted(in, 4, true), (W{L"m.jpg", L"n.jpg", L"b.jpg", L"a.jpg", L"z.jpg"}));
}

TEST(SortItems, ModeOneReadsMtimeAndModeSixBirthTime) {
  std::vector<SortItem> in = {Timed(L"a", true, 0), Timed(L"b", true, 0)};
  in[0].mtime = 2;
  in[0].birthTime = 1;
  in[1].mtime = 1;
  in[1].birthTime = 2;
  EXPECT_EQ(Sorted(in, 1), (W{L"b", L"a"}));
  EXPECT_EQ(Sorted(in, 6), (W{L"a", L"b"}));
}

TEST(SortItems, ModeFourInterleavesFallbackAndMetadataDates) {
  std::vector<SortItem> in = {Timed(L"c", true, 30), Timed(L"b", true, 20), Timed(L"a", true, 10)};
  in[1].hasDate = true;
  EXPECT_EQ(Sorted(in, 4), (W{L"a", L"b", L"c"}));
}

TEST(SortItems, SizeModeUnsignedWithNameTies) {
  std::vector<SortItem> in = {Item(L"/q/b.jpg"), Item(L"/p/a.jpg"), Item(L"big"), Item(L"zero")};
  in[0].size = in[1].size = 7;
  in[2].size = UINT64_MAX;
  in[3].size = 0;
  EXPECT_EQ(Sorted(in, 2), (W{L"zero", L"/p/a.jpg", L"/q/b.jpg", L"big"}));
  EXPECT_EQ(Sorted(in, 2, true), (W{L"big", L"/q/b.jpg", L"/p/a.jpg", L"zero"}));
}

TEST(SortItems, ExtensionMode) {
  const std::vector<SortItem> in = {Item(L"/d/b.JPG"), Item(L"/d/a.jpg"), Item(L"/d/README"),
                                    Item(L"/d/.jpg"),  Item(L"/d/c.jp"),  Item(L"/d/x.png")};
  // "" < "jp" < "jpg" < "png"; .jpg sorts by name among the jpg group.
  EXPECT_EQ(Sorted(in, 3),
            (W{L"/d/README", L"/d/c.jp", L"/d/.jpg", L"/d/a.jpg", L"/d/b.JPG", L"/d/x.png"}));
}

TEST(SortItems, RatingModeDescendingWithNameTies) {
  std::vector<SortItem> in = {Item(L"r3"), Item(L"none"), Item(L"r5"), Item(L"r0"), Item(L"a3")};
  const int ratings[] = {3, -1, 5, 0, 3};
  for (size_t i = 0; i < in.size(); ++i) in[i].rating = ratings[i];
  EXPECT_EQ(Sorted(in, 7), (W{L"r5", L"a3", L"r3", L"r0", L"none"}));
  EXPECT_EQ(Sorted(in, 7, true), (W{L"none", L"r0", L"r3", L"a3", L"r5"}));
}

TEST(SortItems, TreeModeTable) {
  const struct {
    W in;
    W out;
  } cases[] = {
      {{L"/p/b.jpg", L"/p/sub/a.jpg", L"/p/a.jpg", L"/p/sub2/c.jpg"},
       {L"/p/a.jpg", L"/p/b.jpg", L"/p/sub/a.jpg", L"/p/sub2/c.jpg"}},
      // The entry beside the folder is a file of p; the chapter is a folder node.
      {{L"/p/x.cbz::ch1\\02.jpg", L"/p/x.cbz::ch1\\01.jpg", L"/p/x.cbz::00.jpg"},
       {L"/p/x.cbz::00.jpg", L"/p/x.cbz::ch1\\01.jpg", L"/p/x.cbz::ch1\\02.jpg"}},
      // Doubled or trailing separators and the empty path have no rank; leading ones do not matter.
      {{L"/p//b.jpg", L"", L"/p/c/", L"//p/z.jpg", L"/p/a.jpg"},
       {L"/p/a.jpg", L"//p/z.jpg", L"/p//b.jpg", L"", L"/p/c/"}},
      // Folders differing in case share a key: both records take the first rank, input order kept.
      {{L"/p/a/x.jpg", L"/p/A/x.jpg", L"/p/b.jpg"}, {L"/p/b.jpg", L"/p/a/x.jpg", L"/p/A/x.jpg"}},
      // A listed folder comes before its contents; a backslash outside an entry name is a character.
      {{L"/p/s/k.jpg", L"/p/s", L"/p/a\\b.jpg"}, {L"/p/a\\b.jpg", L"/p/s", L"/p/s/k.jpg"}},
  };
  for (const auto& c : cases) {
    std::vector<SortItem> in;
    for (const auto& p : c.in) in.push_back(Item(p.c_str()));
    EXPECT_EQ(Sorted(in, 5), c.out) << testing::PrintToString(c.in);
    W rev(c.out.rbegin(), c.out.rend());
    EXPECT_EQ(Sorted(in, 5, true), rev) << testing::PrintToString(c.in);
  }
}

TEST(SortItems, OnlyTheOrderChanges) {
  std::vector<SortItem> in = {Timed(L"b", true, 2), Timed(L"a", true, 1)};
  in[0].entryIndex = 4;
  in[0].size = 9;
  in[0].dataless = true;
  in[0].hasDate = true;
  in[0].rating = 2;
  for (int mode = 0; mode <= 7; ++mode) {
    auto v = in;
    SortItems(v, mode, false);
    const auto& b = v[0].path == L"b" ? v[0] : v[1];
    EXPECT_EQ(b.entryIndex, 4);
    EXPECT_EQ(b.size, 9u);
    EXPECT_TRUE(b.dataless && b.hasDate && b.statOk);
    EXPECT_EQ(b.mtime, 2u);
    EXPECT_EQ(b.rating, 2);
  }
}

TEST(SortItems, EmptyAndSingleUnchanged) {
  for (int mode = 0; mode <= 7; ++mode)
    for (bool rev : {false, true}) {
      std::vector<SortItem> none;
      SortItems(none, mode, rev);
      EXPECT_TRUE(none.empty());
      std::vector<SortItem> one = {Timed(L"/only//x/", false, 3)};
      SortItems(one, mode, rev);
      ASSERT_EQ(one.size(), 1u);
      EXPECT_EQ(one[0].path, L"/only//x/");
    }
}

}  // namespace
