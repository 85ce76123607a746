// MS-DOS, Unix and FILETIME conversions under fixed time zones.
#include "tq/core/time_convert.h"

#include <gtest/gtest.h>
#include <time.h>

#include "tests/support/TestSupport.h"

namespace {

class TimeZone {
 public:
  // env_ is initialised before the body runs, so tzset() already reads the new TZ.
  explicit TimeZone(const char* tz) : env_("TZ", std::string(tz)) { tzset(); }
  ~TimeZone() { tzset(); }

 private:
  testsupport::ScopedEnv env_;
};

// Packs a date into the MS-DOS layout: year since 1980, month and day above hour, minute and
// half-seconds. 1980-01-01 00:00 gives 1 << 21 | 1 << 16 = 0x00210000. Nothing is range-checked,
// which lets the tables below build month 13, day 0 and hour 24.
uint32_t Dos(int year, int month, int day, int hour, int minute, int second) {
  return uint32_t(year - 1980) << 25 | uint32_t(month) << 21 | uint32_t(day) << 16 |
         uint32_t(hour) << 11 | uint32_t(minute) << 5 | uint32_t(second / 2);
}

// Seconds since 1970 of a wall-clock time taken as UTC.
int64_t Utc(int year, int month, int day, int hour, int minute, int second) {
  struct tm t = {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  // timegm ignores TZ, so the tables can be built before a zone is chosen.
  return static_cast<int64_t>(timegm(&t));
}

TEST(TimeConvert, DosToUnixByZone) {
  struct Case {
    const char* tz;
    uint32_t dos;
    int64_t expected;
  };
  // The stored time is local, so the expected value is the wall clock minus the zone's offset:
  // noon in Seoul is 03:00 UTC. A month or day out of range gives kNoTime, whereas hour 24 is
  // carried over.
  const Case cases[] = {
      {"Asia/Seoul", 0x00210000, Utc(1980, 1, 1, 0, 0, 0) - 9 * 3600},
      {"Europe/Berlin", 0x00210000, Utc(1980, 1, 1, 0, 0, 0) - 3600},
      // Berlin in summer time (UTC+2) and in winter (UTC+1), either side of the change.
      {"Europe/Berlin", Dos(2021, 3, 28, 1, 59, 58), Utc(2021, 3, 28, 0, 59, 58)},
      {"Europe/Berlin", Dos(2021, 3, 28, 3, 0, 0), Utc(2021, 3, 28, 1, 0, 0)},
      {"Europe/Berlin", Dos(2021, 7, 1, 12, 0, 0), Utc(2021, 7, 1, 10, 0, 0)},
      {"Asia/Seoul", Dos(2021, 7, 1, 12, 0, 0), Utc(2021, 7, 1, 3, 0, 0)},
      // An hour field of 24 rolls into the next day.
      {"Asia/Seoul", Dos(2021, 7, 1, 24, 0, 0), Utc(2021, 7, 2, 0, 0, 0) - 9 * 3600},
      {"Asia/Seoul", 0, tq::kNoTime},                         // month 0
      {"Asia/Seoul", Dos(2021, 13, 1, 0, 0, 0), tq::kNoTime},  // month 13
      {"Asia/Seoul", Dos(2021, 5, 0, 0, 0, 0) , tq::kNoTime},  // day 0
  };
  for (const Case& c : cases) {
    TimeZone zone(c.tz);
    EXPECT_EQ(tq::dos_to_unix(c.dos), c.expected) << c.tz << " " << std::hex << c.dos;
  }
}

TEST(TimeConvert, UnixToDosByZone) {
  struct Case {
    const char* tz;
    int64_t seconds;
    uint32_t expected;
  };
  // The two October rows are an hour apart in UTC yet give the same 02:30, once at UTC+2 and once
  // at UTC+1, so that hour can't be converted back uniquely. Times before 1980 are raised to
  // 0x00210000. Past 2107 the year is held there while month, day and time are kept.
  const Case cases[] = {
      {"Asia/Seoul", Utc(2021, 7, 1, 3, 0, 1), Dos(2021, 7, 1, 12, 0, 0)},  // odd second rounds down
      {"Europe/Berlin", Utc(2021, 3, 28, 1, 0, 0), Dos(2021, 3, 28, 3, 0, 0)},
      {"Europe/Berlin", Utc(2021, 10, 31, 0, 30, 0), Dos(2021, 10, 31, 2, 30, 0)},  // still summer
      {"Europe/Berlin", Utc(2021, 10, 31, 1, 30, 0), Dos(2021, 10, 31, 2, 30, 0)},  // winter again
      {"Asia/Seoul", Utc(1975, 6, 1, 0, 0, 0), 0x00210000},
      {"Asia/Seoul", Utc(1979, 12, 31, 14, 59, 59), 0x00210000},  // 23:59:59 local
      {"Asia/Seoul", Utc(1979, 12, 31, 15, 0, 0), 0x00210000},    // 1980-01-01 00:00 local
      {"Asia/Seoul", Utc(2150, 6, 15, 3, 4, 6), Dos(2107, 6, 15, 12, 4, 6)},
  };
  for (const Case& c : cases) {
    TimeZone zone(c.tz);
    EXPECT_EQ(tq::unix_to_dos(c.seconds), c.expected) << c.tz << " " << c.seconds;
  }
  TimeZone zone("Asia/Seoul");
  // 2107 - 1980 = 127, the largest value of the seven-bit year field.
  EXPECT_EQ(tq::unix_to_dos(Utc(2150, 6, 15, 3, 4, 6)) >> 25, 127u) << "the year field saturates";
}

TEST(TimeConvert, DosRoundTripsThroughUnix) {
  for (const char* tz : {"Asia/Seoul", "Europe/Berlin"}) {
    TimeZone zone(tz);
    // The samples have even seconds, as an odd one would lose its last unit, and they avoid the
    // hours that a clock change skips or repeats.
    for (uint32_t dos : {Dos(1980, 1, 1, 0, 0, 0), Dos(1999, 12, 31, 23, 59, 58),
                         Dos(2021, 7, 1, 12, 34, 56), Dos(2107, 12, 31, 23, 59, 58)})
      EXPECT_EQ(tq::unix_to_dos(tq::dos_to_unix(dos)), dos) << tz << " " << std::hex << dos;
  }
}

TEST(TimeConvert, Filetime) {
  const uint64_t kEpoch = 116444736000000000ULL;  // 1970-01-01 in 100 ns since 1601
  EXPECT_EQ(tq::sz::filetime_to_unix_s(kEpoch), 0);
  EXPECT_EQ(tq::sz::filetime_to_unix_s(0), tq::kNoTime);
  // One tick after 1601 is a real time, 11644473600 seconds before 1970. Exactly 0 is what stands
  // for no time.
  EXPECT_EQ(tq::sz::filetime_to_unix_s(1), -11644473600LL);
  for (int64_t s : {int64_t(0), int64_t(1), int64_t(1700000000), int64_t(-86400), int64_t(4102444800)}) {
    // Adds one tick less than a second. For -86400 this checks rounding down: division towards
    // zero would give -86399. The negative product wraps when made unsigned, and the addition
    // wraps it back to a value below kEpoch.
    uint64_t ft = kEpoch + static_cast<uint64_t>(s * 10000000) + 9999999;  // sub-second dropped
    EXPECT_EQ(tq::sz::filetime_to_unix_s(ft), s);
  }
  {
    TimeZone zone("Asia/Seoul");
    EXPECT_EQ(tq::local_filetime_to_unix(0), tq::kNoTime);
    // A stored local wall-clock 1970-01-01 09:00 is 00:00 UTC in Seoul.
    EXPECT_EQ(tq::local_filetime_to_unix(kEpoch + 9ULL * 3600 * 10000000), 0);
  }
  {
    TimeZone zone("Europe/Berlin");
    // Noon counted as if it were UTC, the way a local FILETIME holds it. Berlin's summer offset
    // then takes two hours off.
    int64_t wall = Utc(2021, 7, 1, 12, 0, 0);
    EXPECT_EQ(tq::local_filetime_to_unix(kEpoch + static_cast<uint64_t>(wall) * 10000000),
              Utc(2021, 7, 1, 10, 0, 0));
  }
}

}  // namespace
