// The cover road's choices, driven through a stand-in archive (real archives: the
// comic_covers tests).
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>

#include "core/PlatformUtil.h"
#include "platform/unicode/NameCollation.h"
#include "ql/PLQLCover.h"
#include "tests/ql/QlTestUtil.h"

namespace {

using pellarc::ArcResult;

struct FakeArchiveState {
  ArcResult open = ArcResult::Ok;
  ArcResult extract = ArcResult::Ok;
  std::vector<pellarc::EntryInfo> entries;
  std::map<uint32_t, std::vector<uint8_t>> bytes;  // by position
  std::wstring openedPath;
  std::vector<uint32_t> extracted;
  int live = 0;
};
// The factory takes no arguments, so archives find their state through this pointer. It must be
// set for as long as one exists, because constructor and destructor both use it.
FakeArchiveState* gState = nullptr;

class FakeArchive final : public PLQLCoverArchive {
 public:
  FakeArchive() { ++gState->live; }
  ~FakeArchive() override { --gState->live; }
  ArcResult Open(const std::wstring& path) override {
    gState->openedPath = path;
    return gState->open;
  }
  // After a failed open the archive looks empty, whatever entries the test added.
  size_t EntryCount() const override { return gState->open == ArcResult::Ok ? gState->entries.size() : 0; }
  const pellarc::EntryInfo& Entry(size_t i) const override {
    // The function returns a reference, so the answer for an index out of range needs an object
    // that outlives the call.
    static const pellarc::EntryInfo empty;
    return i < EntryCount() ? gState->entries[i] : empty;
  }
  ArcResult Extract(uint32_t position, pellarc::Buffer& out) override {
    // Recorded before any result is chosen, so failed attempts show up as well.
    gState->extracted.push_back(position);
    if (gState->extract != ArcResult::Ok) return gState->extract;
    auto it = gState->bytes.find(position);
    // A list index passed by mistake ends here: index 0 has no bytes, as the first entry is at
    // position 100.
    if (it == gState->bytes.end()) return ArcResult::Error;
    out.size = it->second.size();
    out.data = pellcore::AllocateSharedBytes(out.size);
    std::copy(it->second.begin(), it->second.end(), out.data.get());
    return ArcResult::Ok;
  }
};

class CoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gState = &state_;
    PLQLSetCoverArchiveFactoryForTesting([]() -> std::unique_ptr<PLQLCoverArchive> {
      return std::make_unique<FakeArchive>();
    });
    testsupport::WriteText(dir_ / "book.cbz", "archive bytes are the stand-in's business");
    qltest::Convert(dir_, "-size 60x40 xc:red", "red.png");
    qltest::Convert(dir_, "-size 30x50 xc:blue -quality 90", "blue.jpg");
    red_ = testsupport::ReadBytes(dir_ / "red.png");
    blue_ = testsupport::ReadBytes(dir_ / "blue.jpg");
  }
  void TearDown() override {
    // The factory goes before gState is cleared, since a FakeArchive made after that would write
    // through a null pointer.
    PLQLSetCoverArchiveFactoryForTesting(nullptr);
    EXPECT_EQ(state_.live, 0) << "the archive is closed on every road";
    gState = nullptr;
  }
  // Entries get positions 100, 101, ... so that a list index passed as a position shows.
  void AddEntry(const std::wstring& name, const std::vector<uint8_t>& bytes, uint64_t size = ~uint64_t(0),
                bool encrypted = false) {
    pellarc::EntryInfo e;
    e.index = uint32_t(100 + state_.entries.size());
    e.name = name;
    // The default of all ones means the true byte count. Any other value lets the listing claim a
    // size the bytes do not have, which the limit and empty-extraction tests use.
    e.size = size == ~uint64_t(0) ? bytes.size() : size;
    e.encrypted = encrypted;
    state_.bytes[e.index] = bytes;
    state_.entries.push_back(e);
  }
  qltest::Rendered Render(PLQLPurpose purpose = PLQLPurposeThumbnail) {
    return qltest::Render(dir_ / "book.cbz", 256, purpose);
  }
  // Renders once and expects no image together with an error of exactly this code and text. The
  // ASSERT leaves only this helper, so the calling test goes on.
  void ExpectError(long code, const std::string& text) {
    auto r = Render();
    EXPECT_FALSE(r.image);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, code);
    EXPECT_EQ(r.error->localizedDescription, text);
  }

  FakeArchiveState state_;
  testsupport::TempDir dir_;
  std::vector<uint8_t> red_, blue_;
};

TEST_F(CoverTest, NumericNameOrderPicksTheCover) {
  AddEntry(L"10.jpg", blue_);
  AddEntry(L"9.jpg", blue_);
  AddEntry(L"2.png", red_);
  auto r = Render();
  ASSERT_TRUE(r.image) << r.error->localizedDescription;
  EXPECT_EQ(r.image->entryName(), "2.png");
  EXPECT_EQ(r.image->method(), "cover");
  EXPECT_EQ(r.image->pixelWidth(), 60u);
  EXPECT_EQ(r.image->pixelHeight(), 40u);
  // The red page was added third, so its position is 102 while its list index is 2. The single
  // element also shows that no other page was extracted on the way.
  EXPECT_EQ(state_.extracted, std::vector<uint32_t>{102});
  EXPECT_EQ(state_.openedPath, pellcore::Utf8ToWide((dir_ / "book.cbz").string()));
}

struct OrderCase {
  std::vector<std::wstring> names;  // every entry an image
  std::string cover;
};

TEST_F(CoverTest, OrderTable) {
  const OrderCase cases[] = {
      {{L"b\\1.jpg", L"a\\2.jpg"}, "a/2.jpg"},           // whole paths, slashes
      {{L"ch2/01.jpg", L"ch10/01.jpg"}, "ch2/01.jpg"},   // numbers inside folder names
      {{L"Page 3.PNG", L"page 20.png"}, "Page 3.PNG"},   // case does not count
      {{L"cover.JPG", L"Cover.jpg"}, "cover.JPG"},       // a tie keeps the earlier entry
      {{L"z.jpg", L"\u00e9t\u00e9.jpg"}, "\u00e9t\u00e9.jpg"},
      {{L"img010.jpg", L"img9.jpg", L"img0100.jpg"}, "img9.jpg"},
  };
  for (const auto& c : cases) {
    // Both are cleared so that positions start at 100 again and no bytes of the previous case
    // remain.
    state_.entries.clear();
    state_.bytes.clear();
    for (const auto& n : c.names) AddEntry(n, n.find(L".png") != std::wstring::npos || n.find(L".PNG") != std::wstring::npos ? red_ : blue_);
    auto r = Render();
    ASSERT_TRUE(r.image) << c.cover;
    EXPECT_EQ(r.image->entryName(), c.cover);
  }
}

// Numbered pages are ordered without the collator; where the shortcut decides, it agrees
// with the collator, both ways round.
TEST(CoverNameOrder, NumbersDecideWhereTheCollatorWould) {
  // When decided is false the shortcut must decline and leave the pair to the collator.
  struct Case {
    const char* a;
    const char* b;
    bool decided;
  };
  const Case cases[] = {
      {"p10.jpg", "p9.jpg", true},
      {"p1.jpg", "p10.jpg", true},
      {"Comic 001.jpg", "Comic 002.jpg", true},
      {"ch2/01.jpg", "ch10/01.jpg", true},
      {"img010.jpg", "img9.jpg", true},
      {"v1.10.png", "v1.9.png", true},
      {"a/12x", "a/3", true},
      {"12", "3", true},
      {"01.jpg", "1.jpg", false},          // the same number: the finer levels decide
      {"a1b.jpg", "a1c.jpg", false},
      {"Page 3.png", "page 20.png", false},  // the first difference is not a number
      {"p1\u0663.jpg", "p12.jpg", false},     // a digit of another script may join the run
      {"x.jpg", "y.jpg", false},
      {"10.jpg", "10.jpg", false},
  };
  for (const Case& c : cases) {
    for (bool swap : {false, true}) {
      const std::string a = swap ? c.b : c.a, b = swap ? c.a : c.b;
      SCOPED_TRACE(a + " | " + b);
      int order = 0;
      ASSERT_EQ(PLQLOrderedByNumber(a, b, order), c.decided);
      // The order is compared only where the shortcut decided. The values must match exactly, not
      // just in sign.
      if (c.decided) { EXPECT_EQ(order, plat::LocalizedStandardCompare(a, b)); }
    }
  }
}

TEST_F(CoverTest, OnlyNonEmptyEntriesOfImageExtensions) {
  AddEntry(L"a.jpg", {});
  AddEntry(L"b.txt", blue_);
  // The count in the message covers all listed entries: the empty a.jpg and the unsuitable b.txt
  // make 2.
  ExpectError(5, "no image entry among 2");
  EXPECT_TRUE(state_.extracted.empty());
  // Every listed image extension counts, in any case.
  for (const wchar_t* ext : {L"JPEG", L"jpe", L"gif", L"bmp", L"webp", L"avif", L"jxl", L"tga", L"Png"}) {
    state_.entries.clear();
    state_.bytes.clear();
    // This entry sorts before "1." and has decodable bytes, so it would become the cover if its
    // extension were accepted.
    AddEntry(L"0.psd", blue_);
    AddEntry(std::wstring(L"1.") + ext, blue_);
    auto r = Render();
    // The stand-in's bytes are a JPEG whatever the name says; the loader sniffs them.
    ASSERT_TRUE(r.image) << pellcore::WideToUtf8(ext) << " " << r.error->localizedDescription;
    EXPECT_EQ(r.image->entryName(), "1." + pellcore::WideToUtf8(ext));
  }
}

struct FailCase {
  ArcResult open, extract;
  bool encrypted;
  uint64_t size;  // 0 = the bytes' size
  bool undecodable;
  long code;
  std::string text;
  // False means the failure was settled by the open result or the listing, before any bytes were
  // asked for.
  bool extracts;
};

TEST_F(CoverTest, Failures) {
  // The size case lists 300 << 20 = 314572800 bytes while its real data is a small JPEG, so it is
  // the listed size that is refused, and refused before extraction.
  const FailCase cases[] = {
      {ArcResult::NeedPassword, ArcResult::Ok, false, 0, false, 6, "archive needs a password", false},
      {ArcResult::WrongPassword, ArcResult::Ok, false, 0, false, 6, "archive needs a password", false},
      {ArcResult::NotArchive, ArcResult::Ok, false, 0, false, 4, "archive open failed (4)", false},
      {ArcResult::Failed, ArcResult::Ok, false, 0, false, 4, "archive open failed (3)", false},
      {ArcResult::Ok, ArcResult::Ok, true, 0, false, 6, "cover entry is encrypted", false},
      {ArcResult::Ok, ArcResult::Ok, false, uint64_t(300) << 20, false, 3, "cover entry 314572800 bytes", false},
      {ArcResult::Ok, ArcResult::NeedPassword, false, 0, false, 6, "cover entry needs a password", true},
      {ArcResult::Ok, ArcResult::WrongPassword, false, 0, false, 6, "cover entry needs a password", true},
      {ArcResult::Ok, ArcResult::Failed, false, 0, false, 4, "cover extract failed (3)", true},
      {ArcResult::Ok, ArcResult::Ok, false, 0, true, 7, "cover decode failed", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Assignment keeps the address of state_, so gState remains valid; the previous archive is
    // already gone, as its live count was checked.
    state_ = {};
    state_.open = c.open;
    state_.extract = c.extract;
    // A table size of 0 is turned into the all-ones default, so AddEntry takes the byte count.
    AddEntry(L"1.jpg", c.undecodable ? std::vector<uint8_t>{'n', 'o', 'p', 'e'} : blue_, c.size ? c.size : ~uint64_t(0),
             c.encrypted);
    ExpectError(c.code, c.text);
    EXPECT_EQ(!state_.extracted.empty(), c.extracts);
    EXPECT_EQ(state_.live, 0);
  }
}

// 256 MiB exactly is still allowed.
TEST_F(CoverTest, EntryLimitIsInclusive) {
  // The listing says 256 << 20 = 268435456 bytes, the largest size accepted, while the data itself
  // stays small.
  AddEntry(L"1.jpg", blue_, uint64_t(256) << 20);
  state_.bytes[100] = blue_;
  auto r = Render();
  EXPECT_TRUE(r.image);
}

TEST_F(CoverTest, EmptyExtractionFails) {
  // The listed size of 10 gets the entry past the filter for empty ones. Extract then answers Ok
  // with no bytes, which still has to count as a failure.
  AddEntry(L"1.jpg", {}, 10);
  ExpectError(4, "cover extract failed (0)");
}

// The file-size limit of plain images does not apply to archives.
TEST_F(CoverTest, NoFileSizeLimit) {
  AddEntry(L"1.png", red_);
  // Extends the file to 600 << 20 = 629145600 bytes without writing that much data.
  ASSERT_EQ(truncate((dir_ / "book.cbz").c_str(), off_t(600) << 20), 0);
  EXPECT_TRUE(Render(PLQLPurposeThumbnail).image);
}

TEST_F(CoverTest, EveryComicExtension) {
  AddEntry(L"1.png", red_);
  for (const char* name : {"b.cbr", "b.CB7", "b.cbt"}) {
    testsupport::WriteText(dir_ / name, "x");
    auto r = qltest::Render(dir_ / name, 256, PLQLPurposePreview);
    ASSERT_TRUE(r.image) << name;
    EXPECT_EQ(r.image->method(), "cover");
  }
}

}  // namespace
