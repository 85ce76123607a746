/*
 * Converts the date texts of a metadata record into a tick count, and separately fills the
 * record's file facts from a path. For the date, the raw bytes are first parsed into a temporary
 * record, whose best date text is split into numbers, range-checked and turned into days, seconds
 * and ticks. The file facts come from stat when the path names something that exists; otherwise
 * the caller's size is used and no modification time is set. The two jobs share no state.
 */
#include "core/meta/DateTaken.h"

#include <sys/stat.h>

#include <ctime>
#include <cwctype>

#include "core/PlatformUtil.h"
#include "core/meta/MetaContainers.h"
#include "core/meta/TiffDirectories.h"

namespace pellcore {
namespace {

// The 100-ns ticks from 1601-01-01 to 1970-01-01, that is 11644473600 seconds times 10000000.
constexpr uint64_t kUnixEpochTicks = 116444736000000000ull;

bool LeapYear(int y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// Days from 1970-01-01 to the date, proleptic Gregorian.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the previous year, so a leap day is the last day of
  // its year and needs no special case below.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the year counted from 1 March. May is month 2 on that count: (153 * 2 + 2) / 5 = 61,
  // the days of March and April.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years or 146097 days. For 1970-01-01 the year is 1969, era 4 and doe 135080, so
  // 584388 + 135080 - 719468 gives 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Format {
  const wchar_t* ext;
  const wchar_t* name;
};
// Extensions must be lower case here, because the lookup lowers the file's extension and then
// compares exactly.
constexpr Format kFormats[] = {
    {L"jpg", L"JPEG"},   {L"jpeg", L"JPEG"}, {L"jpe", L"JPEG"},   {L"jfif", L"JPEG"}, {L"png", L"PNG"},
    {L"gif", L"GIF"},    {L"bmp", L"BMP"},   {L"dib", L"BMP"},    {L"tif", L"TIFF"},  {L"tiff", L"TIFF"},
    {L"webp", L"WebP"},  {L"heif", L"HEIF"}, {L"heic", L"HEIF"},  {L"avif", L"AVIF"}, {L"jxl", L"JPEG-XL"},
    {L"svg", L"SVG"},    {L"ico", L"ICO"},   {L"psd", L"PSD"},    {L"raw", L"RAW"},   {L"cr2", L"RAW"},
    {L"cr3", L"RAW"},    {L"nef", L"RAW"},   {L"arw", L"RAW"},    {L"dng", L"RAW"},   {L"orf", L"RAW"},
    {L"rw2", L"RAW"},    {L"raf", L"RAW"},   {L"exr", L"OpenEXR"}, {L"bpg", L"BPG"}};
static_assert(sizeof(kFormats) / sizeof(kFormats[0]) == 29);

}  // namespace

// The text is chosen by being non-empty, not by being valid: a malformed original date makes the
// call fail and does not fall back to the digitized one. On failure ticks is 0.
bool ExifDateTakenFromInfo(const ExifInfo& info, uint64_t& ticks) {
  ticks = 0;
  const std::wstring& text = !info.dateTimeOriginal.empty()    ? info.dateTimeOriginal
                             : !info.dateTimeDigitized.empty() ? info.dateTimeDigitized
                                                               : info.dateTime;
  if (text.empty()) return false;
  int numbers[6] = {0, 0, 0, 0, 0, 0};
  int found = 0;
  size_t i = 0;
  while (i < text.size() && found < 6) {
    if (text[i] < L'0' || text[i] > L'9') {
      ++i;
      continue;
    }
    // Digits beyond the limit are consumed but dropped. "2023:07:14 09:05:33" gives six numbers,
    // while "20230714" gives only 2023 and is then rejected for having fewer than three.
    const int maxDigits = found == 0 ? 4 : 2;
    int value = 0, digits = 0;
    while (i < text.size() && text[i] >= L'0' && text[i] <= L'9') {
      if (digits < maxDigits) {
        value = value * 10 + (text[i] - L'0');
        ++digits;
      }
      ++i;
    }
    numbers[found++] = value;
  }
  // Missing time fields stay 0, so a bare date means midnight.
  if (found < 3) return false;
  const int year = numbers[0], month = numbers[1], day = numbers[2];
  const int hour = numbers[3], minute = numbers[4];
  int second = numbers[5];
  static const int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be checked before it indexes the table below. The lower year limit also keeps
  // the tick sum positive, as 1800 lies after 1601 even though its Unix seconds are negative.
  if (year < 1800 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
  const int monthDays = kMonthDays[month - 1] + (month == 2 && LeapYear(year) ? 1 : 0);
  if (day > monthDays || hour > 23 || minute > 59 || second > 60) return false;
  // A leap second is folded into the second before it, so the result stays within the same minute.
  if (second == 60) second = 59;
  const int64_t seconds = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                          hour * 3600 + minute * 60 + second;
  ticks = static_cast<uint64_t>(seconds * 10000000 + static_cast<int64_t>(kUnixEpochTicks));
  return true;
}

bool ParseExifDateTaken(const uint8_t* data, size_t size, uint64_t& ticks) {
  ticks = 0;
  if (!data || size < 8) return false;
  ExifInfo info;
  if (!ParseExifFull(data, size, nullptr, info)) return false;
  return ExifDateTakenFromInfo(info, ticks);
}

void FillExifFileBasics(const std::wstring& path, uint64_t size, ExifInfo& info) {
  std::wstring name;
  const size_t sep = path.find(L"::");
  // A real file whose name holds "::" is that file; only a path no file has is an entry.
  struct stat st {};
  const bool exists = ::stat(WideToUtf8(path).c_str(), &st) == 0;
  if (sep != std::wstring::npos && !exists) {
    const std::wstring entry = path.substr(sep + 2);
    // Entry names may use either slash, while a real path is split at '/' only.
    const size_t slash = entry.find_last_of(L"\\/");
    name = slash == std::wstring::npos ? entry : entry.substr(slash + 1);
  } else {
    const size_t slash = path.find_last_of(L'/');
    name = slash == std::wstring::npos ? path : path.substr(slash + 1);
    if (exists) {
      // For an existing file the size on disk replaces the caller's. A directory gets 0, which
      // leaves fileSize as it was.
      size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
      struct tm local {};
      const time_t mtime = st.st_mtime;
      if (localtime_r(&mtime, &local))
        info.modified = Fmt(L"%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                            local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    }
  }
  info.fileName = name;
  // The unit changes at 1 MiB: 1536 bytes read "1.50 KB" and 1572864 bytes read "1.50 MB".
  if (size != 0)
    info.fileSize = size >= 1048576 ? Fmt(L"%.2f MB", size / 1048576.0) : Fmt(L"%.2f KB", size / 1024.0);
  info.format.clear();
  const size_t dot = name.find_last_of(L'.');
  // A name without a dot, or ending in one, leaves the format empty.
  if (dot == std::wstring::npos || dot + 1 == name.size()) return;
  std::wstring ext = name.substr(dot + 1);
  for (wchar_t& c : ext) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  for (const Format& f : kFormats) {
    if (ext == f.ext) {
      info.format = f.name;
      return;
    }
  }
  // An extension outside the table is shown as itself in capitals, so "xyz" gives "XYZ".
  for (wchar_t& c : ext) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
  info.format = ext;
}

}  // namespace pellcore
