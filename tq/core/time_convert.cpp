/*
 * Converts packed MS-DOS times and FILETIME counts to Unix seconds, and Unix seconds to MS-DOS
 * times. Local values go through the C library, so the results depend on the process's time zone.
 */
#include "tq/core/time_convert.h"

#include <time.h>

namespace tq {

int64_t dos_to_unix(uint32_t dos) {
  unsigned year = (dos >> 25) & 0x7F;
  unsigned month = (dos >> 21) & 0x0F;
  unsigned day = (dos >> 16) & 0x1F;
  unsigned hour = (dos >> 11) & 0x1F;
  unsigned minute = (dos >> 5) & 0x3F;
  unsigned second2 = dos & 0x1F;
  // The subtraction is unsigned, so month 0 wraps to a huge number and one test refuses 0 and 13
  // to 15.
  if (month - 1 >= 12 || day == 0) return kNoTime;
  struct tm t = {};
  t.tm_year = static_cast<int>(year) + 80;
  t.tm_mon = static_cast<int>(month) - 1;
  t.tm_mday = static_cast<int>(day);
  t.tm_hour = static_cast<int>(hour);
  t.tm_min = static_cast<int>(minute);
  t.tm_sec = static_cast<int>(second2) * 2;
  t.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&t));
}

uint32_t unix_to_dos(int64_t seconds) {
  time_t s = static_cast<time_t>(seconds);
  struct tm t;
  if (!localtime_r(&s, &t) || t.tm_year < 80) return 0x00210000;
  int year = t.tm_year - 80;
  if (year > 127) year = 127;
  return static_cast<uint32_t>(year) << 25 | static_cast<uint32_t>(t.tm_mon + 1) << 21 |
         static_cast<uint32_t>(t.tm_mday) << 16 | static_cast<uint32_t>(t.tm_hour) << 11 |
         static_cast<uint32_t>(t.tm_min) << 5 | static_cast<uint32_t>(t.tm_sec / 2);
}

namespace sz {
int64_t filetime_to_unix_s(uint64_t filetime) {
  if (filetime == 0) return kNoTime;
  // 116444736000000000 gives 11644473600 - 11644473600 = 0, the Unix epoch.
  return static_cast<int64_t>(filetime / 10000000) - 11644473600LL;
}
}  // namespace sz

int64_t local_filetime_to_unix(uint64_t filetime) {
  if (filetime == 0) return kNoTime;
  int64_t plain = sz::filetime_to_unix_s(filetime);
  time_t s = static_cast<time_t>(plain);
  struct tm t;
  // gmtime_r only splits the count into fields, which mktime then reads as local time: at UTC+2,
  // 12:00 becomes 10:00 UTC.
  if (!gmtime_r(&s, &t)) return plain;
  t.tm_isdst = -1;
  time_t local = mktime(&t);
  if (local == static_cast<time_t>(-1)) return plain;
  return static_cast<int64_t>(local);
}

}  // namespace tq
