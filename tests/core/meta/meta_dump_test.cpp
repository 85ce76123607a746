// The tag dump: rows of every directory, value texts by type, limits, the dispatch, and the
// dump of an ISO base media file whose extents lie beyond the bytes it was given.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <functional>

#include "core/meta/MetaDump.h"
#include "tests/core/meta/meta_testutil.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace metatest;

// For input that must be accepted: both the return value and the parsed flag are checked. Tests of
// refused input call ParseMetaDump directly.
pellcore::MetaDump Dump(const Bytes& data, const std::wstring& ext = L"") {
  pellcore::MetaDump dump;
  EXPECT_TRUE(pellcore::ParseMetaDump(data.data(), data.size(), ext, dump));
  EXPECT_TRUE(dump.parsed);
  return dump;
}

// The pointer leads into d.rows, so the dump must outlive it; pass a named dump, not a temporary.
// With repeated tags the first row wins, and null means there is none.
const pellcore::MetaTagRow* Find(const pellcore::MetaDump& d, int group, uint16_t tag) {
  for (const auto& r : d.rows)
    if (r.group == group && r.tag == tag) return &r;
  return nullptr;
}

// The "<no row>" text keeps a missing row apart from a row with an empty value, which the
// count_zero case relies on.
std::wstring ValueOf(const pellcore::MetaDump& d, int group, uint16_t tag) {
  const pellcore::MetaTagRow* r = Find(d, group, tag);
  return r ? r->value : L"<no row>";
}

// Low byte first whatever the builder's byte order, and no terminator is added.
Bytes Utf16Le(const std::u16string& s) {
  Bytes b;
  for (char16_t c : s) {
    b.push_back(c & 0xFF);
    b.push_back(c >> 8);
  }
  return b;
}

// Build adds pointer entries 34665, 34853 and 40965 to IFD0 and Exif, and the expected list shows
// that they give no rows. In IFD1 the same tag 34665 is plain data: it must appear with its number
// 1234 and not be followed as an offset.
TEST(MetaDumpRows, DirectoriesInOrderWithoutTheirPointers) {
  TiffBuilder t;
  t.Ascii(kIfd0, 271, "Cam").Short(kExif, 34855, {100}).Ascii(kGps, 1, "N").Ascii(kInterop, 1, "R98");
  t.Long(kIfd1, 34665, {1234}).Long(kIfd1, 513, {0});
  const pellcore::MetaDump d = Dump(t.Build());
  std::vector<std::pair<int, uint16_t>> order;
  for (const auto& r : d.rows) order.emplace_back(r.group, r.tag);
  EXPECT_EQ(order, (std::vector<std::pair<int, uint16_t>>{{0, 271}, {1, 34855}, {2, 1}, {3, 1}, {4, 34665}, {4, 513}}));
  const pellcore::MetaTagRow* exifInIfd1 = Find(d, 4, 34665);
  ASSERT_NE(exifInIfd1, nullptr);
  EXPECT_EQ(exifInIfd1->name, L"ExifOffset");
  EXPECT_EQ(exifInIfd1->type, 4);
  EXPECT_EQ(exifInIfd1->value, L"1234");
  EXPECT_EQ(Find(d, 2, 1)->name, L"GPSLatitudeRef");
  EXPECT_EQ(Find(d, 3, 1)->name, L"InteropIndex");
}

// One entry to add, where to find its row, and the text expected there; the name appears in the
// failure message.
struct ValueCase {
  const char* name;
  std::function<void(TiffBuilder&)> add;
  int group;
  uint16_t tag;
  const wchar_t* value;
};

// Long lists are cut and end in the full count: nine rationals show eight values and then "...
// (9)". Undefined data takes three forms here: "0230" is shown as text, the four bytes 1 2 3 0 as
// numbers, and twenty bytes of 0xF0 only as a size. A zero denominator stays a fraction, "0/0",
// since there is no quotient to print.
const ValueCase kValues[] = {
    {"thirty_shorts", [](TiffBuilder& t) { t.Short(kIfd0, 258, std::vector<uint16_t>(30, 8)); }, 0, 258,
     L"8 8 8 8 8 8 8 8 8 8 8 8 8 8 8 8 8 8 8 8 8 8 8 8 ... (30)"},
    {"rational_72", [](TiffBuilder& t) { t.Rational(kIfd0, 282, {{72, 1}}); }, 0, 282, L"72"},
    {"rational_third", [](TiffBuilder& t) { t.Rational(kIfd0, 282, {{1, 3}}); }, 0, 282, L"0.333333"},
    {"rational_zero_denominator", [](TiffBuilder& t) { t.Rational(kIfd0, 282, {{0, 0}}); }, 0, 282, L"0/0"},
    {"srational_half", [](TiffBuilder& t) { t.SRational(kExif, 37380, {{-1, 2}}); }, 1, 37380, L"-0.5"},
    {"nine_rationals",
     [](TiffBuilder& t) { t.Rational(kIfd0, 532, std::vector<std::pair<uint32_t, uint32_t>>(9, {1, 2})); }, 0, 532,
     L"0.5 0.5 0.5 0.5 0.5 0.5 0.5 0.5 ... (9)"},
    {"signed_types",
     [](TiffBuilder& t) {
       // The builder has no method for signed shorts (type 8), so the bytes are made by hand.
       // Put16 keeps them in the block's byte order: -3 is 0xFFFD, stored as FD FF in an II block
       // and FF FD in an MM block.
       Bytes v;
       t.Put16(v, static_cast<uint16_t>(-3));
       t.Put16(v, 7);
       t.Raw(kIfd0, 1000, 8, 2, v);
     },
     0, 1000, L"-3 7"},
    {"float_and_double",
     [](TiffBuilder& t) {
       // The float's bit pattern is copied into an integer so that Put32 can order its bytes; type
       // 11 is a 4-byte float.
       float f = 1.25f;
       uint32_t bits;
       std::memcpy(&bits, &f, 4);
       Bytes v;
       t.Put32(v, bits);
       t.Raw(kIfd0, 1001, 11, 1, v);
     },
     0, 1001, L"1.25"},
    {"undefined_version_text", [](TiffBuilder& t) { t.Undefined(kExif, 36864, B("0230")); }, 1, 36864, L"0230"},
    {"undefined_small_bytes", [](TiffBuilder& t) { t.Undefined(kExif, 41728, Bytes{1, 2, 3, 0}); }, 1, 41728, L"1 2 3 0"},
    {"undefined_twenty_bytes", [](TiffBuilder& t) { t.Undefined(kExif, 41730, Bytes(20, 0xF0)); }, 1, 41730, L"(20 bytes)"},
    {"maker_note", [](TiffBuilder& t) { t.Undefined(kExif, 37500, Bytes(5000, 'a')); }, 1, 37500, L"(5000 bytes)"},
    {"user_comment_ascii", [](TiffBuilder& t) { t.Undefined(kExif, 37510, B(std::string("ASCII\0\0\0hello", 13))); }, 1,
     37510, L"hello"},
    {"user_comment_undefined_code", [](TiffBuilder& t) { t.Undefined(kExif, 37510, B(std::string(8, '\0') + "  text")); },
     1, 37510, L"text"},
    {"gps_processing_method", [](TiffBuilder& t) { t.Undefined(kGps, 27, B(std::string("ASCII\0\0\0GPS", 11))); }, 2, 27,
     L"GPS"},
    {"ascii", [](TiffBuilder& t) { t.Ascii(kIfd0, 305, "Tool 1.0"); }, 0, 305, L"Tool 1.0"},
    {"count_zero", [](TiffBuilder& t) { t.Short(kIfd0, 259, {}); }, 0, 259, L""},
    {"unknown_tag_has_no_name_but_a_value", [](TiffBuilder& t) { t.Long(kIfd0, 65000, {5}); }, 0, 65000, L"5"},
};

// Each case runs in a little-endian and a big-endian block and must give the same text, so a
// reader that ignores the byte order fails on one of them.
TEST(MetaDumpValues, ByTypeAndTag) {
  for (bool le : {true, false}) {
    for (const ValueCase& c : kValues) {
      TiffBuilder t(le);
      c.add(t);
      const pellcore::MetaDump d = Dump(t.Build());
      EXPECT_EQ(ValueOf(d, c.group, c.tag), c.value) << c.name << (le ? " II" : " MM");
    }
  }
}

// The XP tags hold UTF-16LE bytes even under an MM header. As the entry type is BYTE, the builder
// does not swap them, and a reader that applied the block's order would garble the text.
TEST(MetaDumpValues, XpTitleIsLittleEndianInABigEndianBlock) {
  TiffBuilder t(false);
  t.Byte(kIfd0, 40091, Utf16Le(u"Title\u00E9"));
  const pellcore::MetaDump d = Dump(t.Build());
  EXPECT_EQ(ValueOf(d, 0, 40091), L"Title\u00E9");
  EXPECT_EQ(Find(d, 0, 40091)->name, L"XPTitle");
}

// The limit covers the whole dump and not each directory: IFD0 alone uses up all 1024 rows, so the
// Exif entry added last gets none.
TEST(MetaDumpLimits, TwoThousandEntriesGiveOneThousandTwentyFourRows) {
  TiffBuilder t;
  for (int i = 0; i < 2000; ++i) t.Short(kIfd0, static_cast<uint16_t>(1 + i), {1});
  t.Short(kExif, 34855, {100});
  const pellcore::MetaDump d = Dump(t.Build());
  ASSERT_EQ(d.rows.size(), 1024u);
  for (const auto& r : d.rows) EXPECT_EQ(r.group, 0);
}

TEST(MetaDumpLimits, AnIfd1LinkBackToIfd0IsNotFollowed) {
  Bytes block = TiffBuilder().Ascii(kIfd0, 271, "Cam").Build();
  // The link follows the 8-byte header, the 2-byte count and one 12-byte entry, so its low byte is
  // at offset 22. "Cam" with its NUL fits inside the entry. If the link were followed, the same
  // tag would appear again as a row of group 4.
  block[8 + 2 + 12] = 8;  // the next-directory link points at IFD0 itself
  const pellcore::MetaDump d = Dump(block);
  EXPECT_EQ(d.rows.size(), 1u);
}

TEST(MetaDumpDispatch, RecognisedContainersAndTheAiParameterRow) {
  pellcore::MetaDump untouched;
  // Seven bytes are refused even with the right extension, while the ten below, which match the
  // PNG signature only in their first two bytes, are accepted.
  const Bytes seven{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A};
  EXPECT_FALSE(pellcore::ParseMetaDump(seven.data(), seven.size(), L"png", untouched));
  EXPECT_FALSE(untouched.parsed);
  const Bytes junkPng{0x89, 0x50, 1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_TRUE(Dump(junkPng).parsed);
  const Bytes unknown(64, 0x42);
  EXPECT_FALSE(pellcore::ParseMetaDump(unknown.data(), unknown.size(), L"", untouched));

  TiffBuilder t;
  // The explicit length is needed because of the NULs inside the text. It counts 8 bytes of
  // character code, 15 characters and the literal's closing NUL, which the expected value no
  // longer has.
  t.Undefined(kExif, 37510, B(std::string("ASCII\0\0\0a cat\nSteps: 20", 24)));
  const pellcore::MetaDump jpeg = Dump(Jpeg({ExifApp1(t.Build())}));
  ASSERT_EQ(jpeg.ai.size(), 1u);
  EXPECT_EQ(jpeg.ai[0], (std::pair<std::wstring, std::wstring>(L"parameters", L"a cat\nSteps: 20")));
}

// A HEIF whose Exif item lies beyond the bytes handed over: the dump must not look for it
// in a file named after the extension (a decoy of that name waits in the working folder).
TEST(MetaDumpIsobmff, ExtentsBeyondTheBytesAreNotReadFromAnyFile) {
  testsupport::TempDir dir;
  TiffBuilder decoyTiff;
  decoyTiff.Ascii(kIfd0, 271, "Decoy");
  const Bytes heif = HeifWithExif(ExifItemPayload(decoyTiff.Build()), false);
  // The decoy is the complete file, stored under the bare name "heic", so reading it would produce
  // the Make row.
  testsupport::WriteBytes(dir / "heic", heif);
  // With inIdat false the Exif payload is the last thing in the file, so taking off its size
  // leaves ftyp and meta: the item is still declared, but its bytes are gone.
  const size_t metaEnd = heif.size() - ExifItemPayload(decoyTiff.Build()).size();
  const Bytes head(heif.begin(), heif.begin() + static_cast<long>(metaEnd));
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  pellcore::MetaDump d;
  const bool ok = pellcore::ParseMetaDump(head.data(), head.size(), L"heic", d);
  // The working folder belongs to the whole process, so it is restored before the results are
  // checked.
  ASSERT_EQ(chdir(old), 0);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(d.rows.empty());
  // Counter-check: the uncut bytes do give the row, so the empty result above comes from the cut
  // and not from a malformed file.
  const pellcore::MetaDump whole = Dump(heif, L"heic");
  EXPECT_EQ(ValueOf(whole, 0, 271), L"Decoy");
}

// Results are ignored, since a prefix may be accepted or refused; what counts is that no read
// leaves the block. The entries are picked to reach different decoders: XP text, rationals, a
// UNICODE comment, XMP in tag 700 and ICC in tag 34675.
TEST(MetaDumpHostile, EveryTruncationStaysInsideTheBytes) {
  TiffBuilder t;
  t.Ascii(kIfd0, 271, "Cam").Byte(kIfd0, 40092, Utf16Le(u"note")).Rational(kExif, 33434, {{1, 8}});
  t.Undefined(kExif, 37510, B(std::string("UNICODE\0h\0i\0", 12))).Undefined(kIfd0, 700, B("<x:xmpmeta/>"));
  t.Rational(kGps, 2, {{1, 1}, {2, 1}, {3, 1}}).Ascii(kInterop, 1, "R98").Short(kIfd1, 259, {6});
  Bytes icc(140, 0);
  // Byte 131 is the low byte of the profile's big-endian tag count. It announces one tag, yet only
  // 8 bytes follow where a tag entry takes 12.
  icc[131] = 1;
  t.Undefined(kIfd0, 34675, icc);
  const Bytes block = t.Build();
  for (const Bytes& f : {block, Jpeg({ExifApp1(block)}), HeifWithExif(ExifItemPayload(block), true)}) {
    ForEachPrefix(f, [](const uint8_t* p, size_t n) {
      pellcore::MetaDump d;
      pellcore::ParseMetaDump(p, n, L"", d);
    });
  }
}

}  // namespace
