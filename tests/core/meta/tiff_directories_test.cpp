// The TIFF block reader: value formatting, GPS, user comments and hostile directories.
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <memory>
#include <cwchar>
#include <functional>

#include "core/meta/TiffDirectories.h"
#include "tests/core/meta/meta_testutil.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace metatest;
using pellcore::ExifInfo;
using Field = std::wstring ExifInfo::*;

// Put in the field before parsing. It differs from an empty string, so a row can tell an entry
// that was ignored from one that set the field to nothing.
constexpr wchar_t kBefore[] = L"(before)";

// One entry in an otherwise empty block and the text it must give. The member pointer lets a
// single loop check whichever ExifInfo field a row names.
struct FieldCase {
  const char* name;
  std::function<void(TiffBuilder&)> add;
  Field field;
  const wchar_t* expected;  // kBefore: the entry left the field alone
};

// Bytes of UTF-16 text in the given order.
Bytes Utf16(const std::u16string& s, bool littleEndian) {
  Bytes b;
  // Goes by UTF-16 units, so a character beyond U+FFFF comes out as its two surrogates, each in
  // the chosen byte order. Splitting by hand keeps the result independent of the host's own order.
  for (char16_t c : s) {
    if (littleEndian) {
      b.push_back(c & 0xFF);
      b.push_back(c >> 8);
    } else {
      b.push_back(c >> 8);
      b.push_back(c & 0xFF);
    }
  }
  return b;
}

// A comment starts with an eight-byte character code. The parameter type accepts only literals of
// eight characters plus the closing NUL, so a code with too little padding does not compile.
Bytes Code(const char (&code)[9], const Bytes& rest) {
  Bytes b(code, code + 8);
  Append(b, rest);
  return b;
}

// Exposures under a second become 1/n with n rounded: 3/10 is 1/3.33, shown as 1/3. The maximum
// aperture is stored as an APEX value v and shown as 2^(v/2): 2.97 gives 2.8 and 0 gives 1. Flash
// values are bit fields: 0x4F is 0x40 red-eye, 0x08 forced, 0x06 return detected and 0x01 fired.
// L"" as the expected text means that the field was cleared, kBefore that it was not touched.
const FieldCase kFieldCases[] = {
    {"exposure_1_250", [](TiffBuilder& t) { t.Rational(kExif, 33434, {{1, 250}}); }, &ExifInfo::exposureTime, L"1/250 sec"},
    {"exposure_10_2500", [](TiffBuilder& t) { t.Rational(kExif, 33434, {{10, 2500}}); }, &ExifInfo::exposureTime, L"1/250 sec"},
    {"exposure_3_10", [](TiffBuilder& t) { t.Rational(kExif, 33434, {{3, 10}}); }, &ExifInfo::exposureTime, L"1/3 sec"},
    {"exposure_2_1", [](TiffBuilder& t) { t.Rational(kExif, 33434, {{2, 1}}); }, &ExifInfo::exposureTime, L"2.0 sec"},
    {"exposure_3_2", [](TiffBuilder& t) { t.Rational(kExif, 33434, {{3, 2}}); }, &ExifInfo::exposureTime, L"1.5 sec"},
    {"exposure_0_1", [](TiffBuilder& t) { t.Rational(kExif, 33434, {{0, 1}}); }, &ExifInfo::exposureTime, L"0.0 sec"},
    {"exposure_1_0", [](TiffBuilder& t) { t.Rational(kExif, 33434, {{1, 0}}); }, &ExifInfo::exposureTime, kBefore},
    {"exposure_srational", [](TiffBuilder& t) { t.SRational(kExif, 33434, {{1, 250}}); }, &ExifInfo::exposureTime, kBefore},
    {"fnumber_28_10", [](TiffBuilder& t) { t.Rational(kExif, 33437, {{28, 10}}); }, &ExifInfo::fNumber, L"f/2.8"},
    {"fnumber_8_1", [](TiffBuilder& t) { t.Rational(kExif, 33437, {{8, 1}}); }, &ExifInfo::fNumber, L"f/8"},
    {"fnumber_0_1", [](TiffBuilder& t) { t.Rational(kExif, 33437, {{0, 1}}); }, &ExifInfo::fNumber, L"f/0"},
    {"max_aperture_297_100", [](TiffBuilder& t) { t.Rational(kExif, 37381, {{297, 100}}); }, &ExifInfo::maxAperture, L"f/2.8"},
    {"max_aperture_0_1", [](TiffBuilder& t) { t.Rational(kExif, 37381, {{0, 1}}); }, &ExifInfo::maxAperture, L"f/1"},
    {"bias_rational_ignored", [](TiffBuilder& t) { t.Rational(kExif, 37380, {{1, 3}}); }, &ExifInfo::exposureBias, kBefore},
    {"bias_minus_third", [](TiffBuilder& t) { t.SRational(kExif, 37380, {{-1, 3}}); }, &ExifInfo::exposureBias, L"-0.3 EV"},
    {"bias_zero", [](TiffBuilder& t) { t.SRational(kExif, 37380, {{0, 1}}); }, &ExifInfo::exposureBias, L"+0.0 EV"},
    {"zoom_0_1", [](TiffBuilder& t) { t.Rational(kExif, 41988, {{0, 1}}); }, &ExifInfo::digitalZoom, kBefore},
    {"zoom_3_2", [](TiffBuilder& t) { t.Rational(kExif, 41988, {{3, 2}}); }, &ExifInfo::digitalZoom, L"1.5x"},
    {"focal_length", [](TiffBuilder& t) { t.Rational(kExif, 37386, {{500, 10}}); }, &ExifInfo::focalLength, L"50 mm"},
    {"focal_35mm_zero", [](TiffBuilder& t) { t.Short(kExif, 41989, {0}); }, &ExifInfo::focalLength35mm, kBefore},
    {"subject_distance", [](TiffBuilder& t) { t.Rational(kExif, 37382, {{2999, 1000}}); }, &ExifInfo::subjectDistance, L"3 m"},
    {"iso_zero", [](TiffBuilder& t) { t.Short(kExif, 34855, {0}); }, &ExifInfo::iso, kBefore},
    {"iso_400", [](TiffBuilder& t) { t.Short(kExif, 34855, {400}); }, &ExifInfo::iso, L"400"},
    {"orientation_6", [](TiffBuilder& t) { t.Short(kIfd0, 274, {6}); }, &ExifInfo::orientation, L"Rotated 90 CW"},
    {"orientation_9", [](TiffBuilder& t) { t.Short(kIfd0, 274, {9}); }, &ExifInfo::orientation, L""},
    {"orientation_rational", [](TiffBuilder& t) { t.Rational(kIfd0, 274, {{1, 1}}); }, &ExifInfo::orientation, L""},
    {"resolution_72", [](TiffBuilder& t) { t.Rational(kIfd0, 282, {{72, 1}}); }, &ExifInfo::xResolution, L"72"},
    {"resolution_unit_cm", [](TiffBuilder& t) { t.Short(kIfd0, 296, {3}); }, &ExifInfo::resolutionUnit, L"centimeters"},
    {"resolution_unit_5", [](TiffBuilder& t) { t.Short(kIfd0, 296, {5}); }, &ExifInfo::resolutionUnit, kBefore},
    {"colorspace_1", [](TiffBuilder& t) { t.Short(kExif, 40961, {1}); }, &ExifInfo::colorSpace, L"sRGB"},
    {"colorspace_2", [](TiffBuilder& t) { t.Short(kExif, 40961, {2}); }, &ExifInfo::colorSpace, L"Adobe RGB"},
    {"colorspace_65535", [](TiffBuilder& t) { t.Short(kExif, 40961, {65535}); }, &ExifInfo::colorSpace, L"Uncalibrated"},
    {"colorspace_count_0", [](TiffBuilder& t) { t.Short(kExif, 40961, {}); }, &ExifInfo::colorSpace, L"Adobe RGB"},
    {"flash_0", [](TiffBuilder& t) { t.Short(kExif, 37385, {0}); }, &ExifInfo::flash, L"Not fired"},
    {"flash_41", [](TiffBuilder& t) { t.Short(kExif, 37385, {0x41}); }, &ExifInfo::flash, L"Fired, Red-eye reduction"},
    {"flash_19", [](TiffBuilder& t) { t.Short(kExif, 37385, {0x19}); }, &ExifInfo::flash, L"Fired, Auto"},
    {"flash_10", [](TiffBuilder& t) { t.Short(kExif, 37385, {0x10}); }, &ExifInfo::flash, L"Not fired, Suppressed"},
    {"flash_4f", [](TiffBuilder& t) { t.Short(kExif, 37385, {0x4F}); }, &ExifInfo::flash,
     L"Fired, Return detected, Forced, Red-eye reduction"},
    {"metering_255", [](TiffBuilder& t) { t.Short(kExif, 37383, {255}); }, &ExifInfo::meteringMode, L"Other"},
    {"metering_0", [](TiffBuilder& t) { t.Short(kExif, 37383, {0}); }, &ExifInfo::meteringMode, L"Unknown"},
    {"program_0", [](TiffBuilder& t) { t.Short(kExif, 34850, {0}); }, &ExifInfo::exposureProgram, L"Not defined"},
    {"light_16", [](TiffBuilder& t) { t.Short(kExif, 37384, {16}); }, &ExifInfo::lightSource, L"Unknown"},
    {"light_21", [](TiffBuilder& t) { t.Short(kExif, 37384, {21}); }, &ExifInfo::lightSource, L"D65"},
    {"sensing_6", [](TiffBuilder& t) { t.Short(kExif, 41495, {6}); }, &ExifInfo::sensingMethod, L"Unknown"},
    {"distance_range_0", [](TiffBuilder& t) { t.Short(kExif, 41996, {0}); }, &ExifInfo::subjectDistanceRange, L"Unknown"},
    {"scene_3", [](TiffBuilder& t) { t.Short(kExif, 41990, {3}); }, &ExifInfo::sceneCaptureType, L"Night scene"},
    {"sharpness_2", [](TiffBuilder& t) { t.Short(kExif, 41994, {2}); }, &ExifInfo::sharpness, L"High"},
    {"exif_version", [](TiffBuilder& t) { t.Undefined(kExif, 36864, B("0232")); }, &ExifInfo::exifVersion, L"02.32"},
    {"make_of_wrong_type", [](TiffBuilder& t) { t.Short(kIfd0, 271, {1}); }, &ExifInfo::make, L""},
    {"comment_ascii", [](TiffBuilder& t) { t.Undefined(kExif, 37510, Code("ASCII\0\0\0", B("hello"))); }, &ExifInfo::comment, L"hello"},
    {"comment_ascii_only_nuls", [](TiffBuilder& t) { t.Undefined(kExif, 37510, Code("ASCII\0\0\0", Bytes(6, 0))); },
     &ExifInfo::comment, L""},
    {"comment_unicode_opposite_order",
     [](TiffBuilder& t) { t.Undefined(kExif, 37510, Code("UNICODE\0", Utf16(u"Hi", !t.littleEndian()))); },
     &ExifInfo::comment, L"Hi"},
    {"comment_unicode_block_order",
     [](TiffBuilder& t) { t.Undefined(kExif, 37510, Code("UNICODE\0", Utf16(u"\u00C5ngstr\u00F6m", t.littleEndian()))); },
     &ExifInfo::comment, L"\u00C5ngstr\u00F6m"},
    {"comment_unicode_big_endian_mark",
     [](TiffBuilder& t) {
       // FE FF is the big-endian mark. The text after it is big-endian in both runs, so in the
       // little-endian block the mark has to win over the block's own order. U+1F600 also checks
       // that a surrogate pair is joined into one character.
       Bytes text{0xFE, 0xFF};
       Append(text, Utf16(u"\U0001F600!", false));
       t.Undefined(kExif, 37510, Code("UNICODE\0", text));
     },
     &ExifInfo::comment, L"\U0001F600!"},
    {"comment_unicode_empty", [](TiffBuilder& t) { t.Undefined(kExif, 37510, Code("UNICODE\0", Bytes{0, 0})); },
     &ExifInfo::comment, kBefore},
    {"comment_jis", [](TiffBuilder& t) { t.Undefined(kExif, 37510, Code("JIS\0\0\0\0\0", B("abc"))); }, &ExifInfo::comment, kBefore},
};

// The parameter is the block's byte order, true for little-endian. The whole table runs once in
// each, since each number in a block is stored in that order.
class FieldFormatting : public ::testing::TestWithParam<bool> {};

TEST_P(FieldFormatting, EachEntryGivesItsDisplayText) {
  for (const FieldCase& c : kFieldCases) {
    TiffBuilder t(GetParam());
    c.add(t);
    const Bytes block = t.Build();
    ExifInfo info;
    info.*c.field = kBefore;
    // An entry that is ignored does not make the block fail: parsing succeeds for the kBefore rows
    // as well.
    ASSERT_TRUE(pellcore::ParseTiffBlock(block.data(), block.size(), info, nullptr)) << c.name;
    EXPECT_EQ(info.*c.field, c.expected) << c.name;
  }
}

// Names the two runs after the header bytes of each order, "II" for little-endian and "MM" for
// big-endian.
INSTANTIATE_TEST_SUITE_P(ByteOrders, FieldFormatting, ::testing::Values(true, false),
                         [](const auto& p) { return p.param ? "II" : "MM"; });

TEST(TiffDates, Ifd0DateTimeWinsOverDateTimeOriginal) {
  TiffBuilder t;
  // Tag 306 is DateTime in the first directory, 36867 DateTimeOriginal in the Exif one. With both
  // present, each goes to its own field.
  t.Ascii(kIfd0, 306, "2024:05:01 10:20:30").Ascii(kExif, 36867, "2023:01:02 03:04:05");
  Bytes block = t.Build();
  ExifInfo info;
  ASSERT_TRUE(pellcore::ParseTiffBlock(block.data(), block.size(), info, nullptr));
  EXPECT_EQ(info.dateTime, L"2024:05:01 10:20:30");
  EXPECT_EQ(info.dateTimeOriginal, L"2023:01:02 03:04:05");

  TiffBuilder alone;
  // Without tag 306, the original date fills dateTime as well. The two sub-second tags 37521 and
  // 37520 share one field, and the second does not overwrite the first.
  alone.Ascii(kExif, 36867, "2023:01:02 03:04:05").Ascii(kExif, 37521, "12").Ascii(kExif, 37520, "34");
  block = alone.Build();
  ExifInfo info2;
  ASSERT_TRUE(pellcore::ParseTiffBlock(block.data(), block.size(), info2, nullptr));
  EXPECT_EQ(info2.dateTime, L"2023:01:02 03:04:05");
  EXPECT_EQ(info2.subSecTime, L"12");  // the first one met
  EXPECT_TRUE(info2.reserved.empty());
}

// The number after the byte order mark decides how tag 23 is understood: as the ISO value under
// 85, and as an unknown tag under the ordinary 42.
TEST(TiffHeader, Rw2MagicReadsItsIsoTagOthersDoNot) {
  for (uint16_t magic : {uint16_t(85), uint16_t(42)}) {
    TiffBuilder t(true, magic);
    t.Short(kIfd0, 23, {800});
    const Bytes block = t.Build();
    ExifInfo info;
    ASSERT_TRUE(pellcore::ParseTiffBlock(block.data(), block.size(), info, nullptr));
    EXPECT_EQ(info.iso, magic == 85 ? L"800" : L"") << magic;
  }
  // 43 is neither of the accepted numbers, so the block is refused at its header and info is not
  // marked as parsed.
  Bytes bad = TiffBuilder(true, 43).Build();
  ExifInfo untouched;
  EXPECT_FALSE(pellcore::ParseTiffBlock(bad.data(), bad.size(), untouched, nullptr));
  EXPECT_FALSE(untouched.containerParsed);
}

// The texts carry the hemisphere as a letter, while lat and lon carry it as a sign: south and west
// are negative. When hasGps is false, both numbers stay 0.
struct GpsCase {
  const char* name;
  std::function<void(TiffBuilder&)> add;
  const wchar_t* latitude;
  const wchar_t* longitude;
  bool hasGps;
  double lat, lon;
  const wchar_t* altitude;
  const wchar_t* time;
};

// Degrees, minutes and seconds as rationals: 35 + 40/60 + 52.45/3600 = 35.681236 and 139 + 46/60 +
// 0.5/3600 = 139.766806. A null reference leaves out that entry only; the numbers are still
// written.
void Position(TiffBuilder& t, const char* latRef, const char* lonRef) {
  if (latRef) t.Ascii(kGps, 1, latRef);
  t.Rational(kGps, 2, {{35, 1}, {40, 1}, {5245, 100}});
  if (lonRef) t.Ascii(kGps, 3, lonRef);
  t.Rational(kGps, 4, {{139, 1}, {46, 1}, {1, 2}});
}

// Without its reference a coordinate has no known side, so the latitude stays empty and hasGps
// false, while the longitude still gets its text. Altitude reference 1 means below sea level and
// adds the minus. In the times 19/2 seconds is 9.5, cut to 09; a zero denominator makes the whole
// time empty, not just its seconds.
const GpsCase kGpsCases[] = {
    {"north_east", [](TiffBuilder& t) { Position(t, "N", "E"); }, L"35.681236\u00B0 N", L"139.766806\u00B0 E", true,
     35.681236, 139.766806, L"", L""},
    {"south_west", [](TiffBuilder& t) { Position(t, "S", "W"); }, L"35.681236\u00B0 S", L"139.766806\u00B0 W", true,
     -35.681236, -139.766806, L"", L""},
    {"no_latitude_ref", [](TiffBuilder& t) { Position(t, nullptr, "E"); }, L"", L"139.766806\u00B0 E", false, 0, 0, L"", L""},
    {"altitude_below",
     [](TiffBuilder& t) { t.Byte(kGps, 5, {1}).Rational(kGps, 6, {{1234, 10}}); }, L"", L"", false, 0, 0, L"-123.4 m", L""},
    {"altitude_above",
     [](TiffBuilder& t) { t.Byte(kGps, 5, {0}).Rational(kGps, 6, {{1234, 10}}); }, L"", L"", false, 0, 0, L"123.4 m", L""},
    {"time", [](TiffBuilder& t) { t.Rational(kGps, 7, {{13, 1}, {5, 1}, {19, 2}}); }, L"", L"", false, 0, 0, L"", L"13:05:09"},
    // A rational beyond int's range is clamped before it becomes an int.
    {"time_huge_hour", [](TiffBuilder& t) { t.Rational(kGps, 7, {{4294967295u, 1}, {5, 1}, {19, 2}}); }, L"", L"", false,
     0, 0, L"", L"2147483647:05:09"},
    {"time_unreadable_second", [](TiffBuilder& t) { t.Rational(kGps, 7, {{13, 1}, {5, 1}, {19, 0}}); }, L"", L"", false,
     0, 0, L"", L""},
};

TEST(GpsDirectory, PositionAltitudeAndTime) {
  for (bool le : {true, false}) {
    for (const GpsCase& c : kGpsCases) {
      TiffBuilder t(le);
      c.add(t);
      const Bytes block = t.Build();
      ExifInfo info;
      ASSERT_TRUE(pellcore::ParseTiffBlock(block.data(), block.size(), info, nullptr)) << c.name;
      EXPECT_EQ(info.gpsLatitude, c.latitude) << c.name;
      EXPECT_EQ(info.gpsLongitude, c.longitude) << c.name;
      EXPECT_EQ(info.hasGps, c.hasGps) << c.name;
      // The expected degrees are rounded to six decimals, so the exact sum differs by up to half a
      // millionth; 139.7668056 against 139.766806, for instance.
      EXPECT_NEAR(info.latitude, c.lat, 1e-6) << c.name;
      EXPECT_NEAR(info.longitude, c.lon, 1e-6) << c.name;
      EXPECT_EQ(info.gpsAltitude, c.altitude) << c.name;
      EXPECT_EQ(info.gpsTime, c.time) << c.name;
    }
  }
}

// The processing method has the same eight-byte code in front as a user comment, and the code must
// not show up in the text. The date is plain ASCII without one.
TEST(GpsDirectory, ProcessingMethodAndDate) {
  TiffBuilder t;
  t.Undefined(kGps, 27, Code("ASCII\0\0\0", B("GPS"))).Ascii(kGps, 29, "2024:05:01");
  const Bytes block = t.Build();
  ExifInfo info;
  ASSERT_TRUE(pellcore::ParseTiffBlock(block.data(), block.size(), info, nullptr));
  EXPECT_EQ(info.gpsProcessingMethod, L"GPS");
  EXPECT_EQ(info.gpsDate, L"2024:05:01");
}

// Fills all three directories with values of several types. Short ones fit inside their entry,
// longer ones lie elsewhere in the block, so cutting the block at different lengths loses
// different parts of it.
Bytes RichBlock(bool le) {
  TiffBuilder t(le);
  t.Ascii(kIfd0, 271, "Maker").Ascii(kIfd0, 272, "Model X").Short(kIfd0, 274, {3});
  t.Rational(kIfd0, 282, {{300, 1}}).Ascii(kIfd0, 306, "2024:05:01 10:20:30");
  t.Rational(kExif, 33434, {{1, 60}}).Rational(kExif, 33437, {{56, 10}}).Short(kExif, 34855, {100});
  t.Undefined(kExif, 37510, Code("UNICODE\0", Utf16(u"comment text", le)));
  t.Undefined(kExif, 36864, B("0231")).Ascii(kExif, 42036, "Lens 50mm");
  Position(t, "N", "E");
  t.Rational(kGps, 7, {{1, 1}, {2, 1}, {3, 1}});
  return t.Build();
}

TEST(HostileTiff, EveryTruncationStaysInsideTheBytes) {
  for (bool le : {true, false}) {
    const Bytes full = RichBlock(le);
    // A block reads once its first directory is whole; each value is then whole or absent.
    const auto at = [&](size_t off, int bytes) {
      // Reads a number in the block's own byte order. For big-endian the first byte gets the
      // highest shift: with two bytes, 8 and then 0.
      uint32_t v = 0;
      for (int i = 0; i < bytes; ++i) v |= uint32_t(full[off + size_t(i)]) << (8 * (le ? i : bytes - 1 - i));
      return v;
    };
    // The header holds the directory's offset at byte 4. The directory is a two-byte count and
    // twelve bytes per entry: at offset 8 with 7 entries it would end at 8 + 2 + 84 = 94. The link
    // to a next directory is not counted, so a block cut right after the last entry still reads.
    const size_t ifd0 = at(4, 4), ifd0End = ifd0 + 2 + 12 * size_t(at(ifd0, 2));
    ForEachPrefix(full, [&](const uint8_t* p, size_t n) {
      ExifInfo info;
      // The result must change from false to true at exactly this length, not merely somewhere
      // near it.
      EXPECT_EQ(pellcore::ParseTiffBlock(p, n, info, nullptr), n >= ifd0End) << n;
      EXPECT_TRUE(info.make.empty() || info.make == L"Maker") << n;
      EXPECT_TRUE(info.model.empty() || info.model == L"Model X") << n;
      EXPECT_TRUE(info.comment.empty() || info.comment == L"comment text") << n;
      EXPECT_TRUE(info.gpsTime.empty() || info.gpsTime == L"01:02:03") << n;
    });
    // The checks above also accept empty fields. Parsing the uncut block shows that the values do
    // arrive when their bytes are there.
    ExifInfo info;
    ASSERT_TRUE(pellcore::ParseTiffBlock(full.data(), full.size(), info, nullptr));
    EXPECT_EQ(info.model, L"Model X");
    EXPECT_EQ(info.comment, L"comment text");
    EXPECT_EQ(info.gpsTime, L"01:02:03");
  }
}

TEST(HostileTiff, OversizedAndOutOfBlockEntriesAreSkippedTheNextIsRead) {
  TiffBuilder t;
  // Raw writes type, count and bytes as given, so the count can claim more than the value holds.
  // 16777217 is 2^24 + 1.
  t.Raw(kIfd0, 271, 2, 16777217, B("Huge\0\0\0\0"));  // count beyond the limit
  t.Raw(kIfd0, 305, 2, 5000, B("Short\0\0\0"));        // value runs past the block
  t.Ascii(kIfd0, 272, "Kept");
  const Bytes block = t.Build();
  ExifInfo info;
  // A bad entry costs only its own field: the block still parses, and make and software stay
  // empty.
  ASSERT_TRUE(pellcore::ParseTiffBlock(block.data(), block.size(), info, nullptr));
  EXPECT_EQ(info.make, L"");
  EXPECT_EQ(info.software, L"");
  EXPECT_EQ(info.model, L"Kept");
}

TEST(HostileTiff, EntryTableBeyondTheBlockIsRefusedWhole) {
  Bytes block = B("II");
  // After "II" come the number 42, the directory offset 8 and the count. The table would need
  // 65,535 * 12 = 786,420 bytes from offset 10, but the block ends at 100. Unlike a single bad
  // value, this fails the block as a whole.
  Append(block, Bytes{42, 0, 8, 0, 0, 0, 0xFF, 0xFF});  // 65,535 entries claimed
  block.resize(100, 0x11);
  ExifInfo info;
  EXPECT_FALSE(pellcore::ParseTiffBlock(block.data(), block.size(), info, nullptr));
  EXPECT_FALSE(info.containerParsed);
}

TEST(HostileTiff, ExifPointerBackToIfd0IsReadOnceAsExif) {
  TiffBuilder t;
  // Both the Exif pointer (34665) and the GPS pointer (34853) lead back to offset 8, the first
  // directory itself. The ISO tag belongs to the Exif directory, so 250 shows up only if the same
  // table is read again in that role. Returning at all shows that the pointers met on that second
  // reading are not followed without end.
  t.Ascii(kIfd0, 271, "Loop").Short(kIfd0, 34855, {250}).Long(kIfd0, 34665, {8}).Long(kIfd0, 34853, {8});
  const Bytes block = t.Build();
  ExifInfo info;
  ASSERT_TRUE(pellcore::ParseTiffBlock(block.data(), block.size(), info, nullptr));
  EXPECT_EQ(info.make, L"Loop");
  EXPECT_EQ(info.iso, L"250");
}

TEST(Fmt, PointDecimalUnderACommaLocale) {
  if (!testsupport::HaveTool("localedef")) GTEST_SKIP() << "localedef missing";
  testsupport::TempDir dir;
  const auto r = testsupport::Run("localedef -i de_DE -f UTF-8 " + testsupport::Quote((dir / "de_DE.UTF-8").string()) +
                                  " 2>&1");
  // Goes by the folder localedef should have made and not by its exit code, which can be nonzero
  // for mere warnings.
  if (!std::filesystem::exists(dir / "de_DE.UTF-8")) GTEST_SKIP() << "localedef failed: " << r.output;
  testsupport::ScopedEnv locpath("LOCPATH", dir.path().string());
  // Copied into a string, because the next setlocale call may overwrite the buffer the returned
  // pointer leads to.
  const std::string old = std::setlocale(LC_ALL, nullptr);
  ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
  wchar_t probe[16];
  // Formats with the C library under the new locale. If this gave a point as well, the checks on
  // the parser's text would prove nothing.
  std::swprintf(probe, 16, L"%.1f", 2.5);
  const std::wstring local = probe;

  TiffBuilder t;
  t.Rational(kExif, 33437, {{28, 10}}).Rational(kExif, 33434, {{3, 2}});
  const Bytes block = t.Build();
  ExifInfo info;
  pellcore::ParseTiffBlock(block.data(), block.size(), info, nullptr);
  // The locale holds for the whole process, so it is put back before the checks and does not reach
  // later tests.
  std::setlocale(LC_ALL, old.c_str());
  EXPECT_EQ(local, L"2,5");  // the locale really is in force
  EXPECT_EQ(info.fNumber, L"f/2.8");
  EXPECT_EQ(info.exposureTime, L"1.5 sec");
}

TEST(Fmt, LongResultsKeepTheirFirst255Characters) {
  const std::wstring wide(300, L'x');
  // The result is cut at 255 characters without an error: 300 go in and the first 255 come back.
  EXPECT_EQ(pellcore::Fmt(L"%ls", wide.c_str()), std::wstring(255, L'x'));
  // Only zeros after the decimal point may go, so 100 must not shrink to 1.
  EXPECT_EQ(pellcore::TrimZeros(100.0), L"100");
  // The number is rounded before its zeros are trimmed, which is why 2.999 ends up as a bare 3.
  EXPECT_EQ(pellcore::TrimZeros(2.999), L"3");
}

}  // namespace
