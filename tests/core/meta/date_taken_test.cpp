// Date taken from the record's texts, and the file basics of plain files and archive entries.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>

#include "core/meta/DateTaken.h"
#include "tests/core/meta/meta_testutil.h"
#include "tests/support/TestSupport.h"

namespace {

using pellcore::ExifInfo;

// 1970-01-01 in ticks of 100 nanoseconds counted from 1601.
constexpr uint64_t kEpoch1970 = 116444736000000000ull;
constexpr uint64_t kTicksPerSecond = 10000000ull;

// Also right for dates before 1970: the cast, product and sum wrap as unsigned numbers and come
// out exact. For 1800, -5364662400 seconds gives 62798112000000000 ticks.
uint64_t TicksOf(int64_t unixSeconds) { return kEpoch1970 + static_cast<uint64_t>(unixSeconds) * kTicksPerSecond; }

struct DateCase {
  const wchar_t* text;
  bool valid;
  // Not used when valid is false; the test then expects 0 ticks.
  int64_t unixSeconds;
};

// The rows mark the edges: 2000 is a leap year and 1900 is not, 1800 is the first year accepted, a
// second of 60 is lowered to 59, hour 24 is refused, and a date without a time means midnight.
const DateCase kDates[] = {
    {L"1970:01:01 00:00:00", true, 0},
    {L"2024:05:01 10:20:30", true, 1714558830},
    {L"2024-05-01T10:20:30+09:00", true, 1714558830},  // the offset is never read
    {L"2024:02:29 12:00:00", true, 1709208000},
    {L"2000:02:29 00:00:00", true, 951782400},
    {L"2023:02:29 12:00:00", false, 0},
    {L"1900:02:29 00:00:00", false, 0},
    {L"2023:06:15 23:59:60", true, 1686873599},
    {L"2023:06:15 23:59:59", true, 1686873599},
    {L"2023:06:15 24:00:00", false, 0},
    {L"2023:06:15", true, 1686787200},
    {L"1799:12:31 23:59:59", false, 0},
    {L"1800:01:01 00:00:00", true, -5364662400},
    {L"12023:01:01", false, 0},  // read as the year 1202
    {L"2023:04:31", false, 0},
    {L"2023\u65E506\u670815", true, 1686787200},  // any non-digit separates
    {L"2023:06", false, 0},
};

TEST(DateTaken, TextsToTicks) {
  for (const DateCase& c : kDates) {
    ExifInfo info;
    info.dateTimeOriginal = c.text;
    // A non-zero start shows that a failed call writes 0 instead of leaving the old value.
    uint64_t ticks = 99;
    EXPECT_EQ(pellcore::ExifDateTakenFromInfo(info, ticks), c.valid) << c.text;
    EXPECT_EQ(ticks, c.valid ? TicksOf(c.unixSeconds) : 0u) << c.text;
  }
}

// The original date comes first, then the digitized one, then dateTime. The first text that is
// present decides.
TEST(DateTaken, SourceOrderAndNoFallbackPastAnInvalidDigitizedDate) {
  ExifInfo info;
  uint64_t ticks = 5;
  EXPECT_FALSE(pellcore::ExifDateTakenFromInfo(info, ticks));
  EXPECT_EQ(ticks, 0u);
  info.dateTime = L"2020:01:01 00:00:00";
  ASSERT_TRUE(pellcore::ExifDateTakenFromInfo(info, ticks));
  EXPECT_EQ(ticks, TicksOf(1577836800));
  // dateTime still holds a valid 2020 date, but a digitized text that can't be read ends the
  // search instead of passing on to it.
  info.dateTimeDigitized = L"not a date";
  EXPECT_FALSE(pellcore::ExifDateTakenFromInfo(info, ticks));
  info.dateTimeOriginal = L"2021:01:01 00:00:00";
  ASSERT_TRUE(pellcore::ExifDateTakenFromInfo(info, ticks));
  EXPECT_EQ(ticks, TicksOf(1609459200));
}

TEST(DateTaken, FromTheBytesOfAFile) {
  metatest::TiffBuilder t;
  // Tag 36867 is DateTimeOriginal in the EXIF directory.
  t.Ascii(metatest::kExif, 36867, "2024:05:01 10:20:30");
  const metatest::Bytes jpeg = metatest::Jpeg({metatest::ExifApp1(t.Build())});
  uint64_t ticks = 0;
  ASSERT_TRUE(pellcore::ParseExifDateTaken(jpeg.data(), jpeg.size(), ticks));
  EXPECT_EQ(ticks, TicksOf(1714558830));
  // Seven bytes end before any EXIF data. ticks still holds the earlier success, so the zero below
  // proves that it is reset.
  EXPECT_FALSE(pellcore::ParseExifDateTaken(jpeg.data(), 7, ticks));
  EXPECT_EQ(ticks, 0u);
  const metatest::Bytes unknown(64, 0x42);
  EXPECT_FALSE(pellcore::ParseExifDateTaken(unknown.data(), unknown.size(), ticks));
}

// Runs the tests in a fixed zone nine hours ahead of UTC, so the expected local times don't depend
// on the machine.
class FileBasics : public ::testing::Test {
 protected:
  // The environment member is already set when this runs; tzset makes the C library take it up.
  void SetUp() override { tzset(); }
  void TearDown() override {
    // The variable has to be given back before tzset, or the library would read the test zone
    // again and keep it for later tests.
    tz_.reset();
    tzset();
  }
  // POSIX zone strings count west as positive, so "JST-9" means UTC+9. The pointer lets TearDown
  // end the setting before the fixture is destroyed.
  std::unique_ptr<testsupport::ScopedEnv> tz_ = std::make_unique<testsupport::ScopedEnv>("TZ", "JST-9");
  testsupport::TempDir dir_;
};

// Sets access and modification time alike. A failed assertion leaves only this helper, not the
// calling test.
void SetMtime(const std::filesystem::path& p, time_t t) {
  const struct timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// One record is reused for all three calls, so each also shows which fields are overwritten and
// which survive.
TEST_F(FileBasics, ArchiveEntriesUseTheGivenSizeAndLeaveTheTime) {
  ExifInfo info;
  info.modified = L"kept";
  info.format = L"stale";
  pellcore::FillExifFileBasics(L"photos.zip::dir/sub/IMG_0001.JPG", 2048, info);
  EXPECT_EQ(info.fileName, L"IMG_0001.JPG");
  EXPECT_EQ(info.format, L"JPEG");
  EXPECT_EQ(info.fileSize, L"2.00 KB");
  EXPECT_EQ(info.modified, L"kept");
  // A backslash separates folders inside an archive too, and the extension is matched without
  // regard to case.
  pellcore::FillExifFileBasics(L"a.cbz::dir\\page.QOI", 1048576, info);
  EXPECT_EQ(info.fileName, L"page.QOI");
  EXPECT_EQ(info.format, L"QOI");
  EXPECT_EQ(info.fileSize, L"1.00 MB");
  // An empty entry name clears name and format, replacing the values of the previous call.
  pellcore::FillExifFileBasics(L"archive.cbz::", 0, info);
  EXPECT_EQ(info.fileName, L"");
  EXPECT_EQ(info.format, L"");
  EXPECT_EQ(info.fileSize, L"1.00 MB");  // a size of 0 leaves it
}

TEST_F(FileBasics, PlainFilesTakeSizeAndTimeFromTheFileSystem) {
  struct Case {
    const char* name;
    size_t bytes;
    const wchar_t* size;
    const wchar_t* format;
  };
  // The unit is chosen from the byte count before rounding: 1048575 bytes is still below a
  // megabyte, and 1023.999 then rounds to "1024.00 KB". In ".hidden" everything after the dot
  // counts as the extension.
  const Case cases[] = {{"a.jpeg", 1048575, L"1024.00 KB", L"JPEG"},
                        {"b.Heic", 1048576, L"1.00 MB", L"HEIF"},
                        {"image.qoi", 10, L"0.01 KB", L"QOI"},
                        {"README", 3, L"0.00 KB", L""},
                        {".hidden", 3, L"0.00 KB", L"HIDDEN"},
                        {"trailing.", 3, L"0.00 KB", L""}};
  for (const Case& c : cases) {
    const auto p = dir_ / c.name;
    testsupport::WriteBytes(p, std::vector<uint8_t>(c.bytes, 1));
    // Has to follow the write, which would itself change the modification time.
    SetMtime(p, 1714558830);  // 2024-05-01 10:20:30 UTC
    ExifInfo info;
    // The 77 passed in must lose to the real size on disk.
    pellcore::FillExifFileBasics(p.wstring(), 77, info);
    EXPECT_EQ(info.fileName, std::filesystem::path(c.name).wstring()) << c.name;
    EXPECT_EQ(info.fileSize, c.size) << c.name;
    EXPECT_EQ(info.format, c.format) << c.name;
    EXPECT_EQ(info.modified, L"2024-05-01 19:20:30") << c.name;  // Tokyo time
  }
  // With no file on disk the given size is used (4096 bytes is 4.00 KB) and the time stays empty,
  // but the format still comes from the name.
  ExifInfo missing;
  pellcore::FillExifFileBasics((dir_ / "gone.png").wstring(), 4096, missing);
  EXPECT_EQ(missing.fileSize, L"4.00 KB");
  EXPECT_EQ(missing.modified, L"");
  EXPECT_EQ(missing.format, L"PNG");
}

// A real file whose name holds "::" is a plain file: its own name, size and time.
TEST_F(FileBasics, RealFileNamedWithDoubleColonIsThatFile) {
  const auto p = dir_ / "a::b.jpg";
  testsupport::WriteBytes(p, std::vector<uint8_t>(2048, 1));
  SetMtime(p, 1714558830);
  ExifInfo info;
  // Splitting at "::" first would give the name "b.jpg" and, with a size of 0, no size text. The
  // file system has to be asked before the path is treated as an archive entry.
  pellcore::FillExifFileBasics(p.wstring(), 0, info);
  EXPECT_EQ(info.fileName, L"a::b.jpg");
  EXPECT_EQ(info.fileSize, L"2.00 KB");
  EXPECT_EQ(info.modified, L"2024-05-01 19:20:30");
  EXPECT_EQ(info.format, L"JPEG");
}

TEST_F(FileBasics, AFolderKeepsItsSizeTextAndGetsItsTime) {
  // The dot in the folder name shows that the extension rule applies to folders as well, giving
  // the format "D".
  const auto folder = dir_ / "album.d";
  std::filesystem::create_directory(folder);
  SetMtime(folder, 0);
  ExifInfo info;
  info.fileSize = L"kept";
  // For a folder the 5000 passed in is ignored too, so the earlier size text remains.
  pellcore::FillExifFileBasics(folder.wstring(), 5000, info);
  EXPECT_EQ(info.fileSize, L"kept");
  // Time 0 is a real timestamp and not "unknown"; it shows as 09:00 because of the zone.
  EXPECT_EQ(info.modified, L"1970-01-01 09:00:00");
  EXPECT_EQ(info.format, L"D");
}

}  // namespace
