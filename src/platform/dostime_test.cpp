/*
 * Checks the packed DOS time functions against values built by two helpers of its own. Dos packs
 * calendar fields by hand and LocalUnix turns the same fields into a Unix time through mktime, so
 * an expectation never comes from the function under test. The tables cover the two-second step
 * back, the conversion to DOS time with its clamping at both ends, and the way back. Both sides
 * use the host's time zone, so no particular zone has to be set.
 */
#include "platform/dostime.h"

#include <gtest/gtest.h>

#include <ctime>

namespace torvex {
namespace {

// Does no range checks, so a month or day of 0 can be packed on purpose, while a year before 1980
// would wrap. Dos(1980, 1, 1, 0, 0, 0) is 1 << 21 | 1 << 16, which is 0x00210000.
constexpr int32_t Dos(int year, int month, int day, int hour, int minute,
                      int second) {
  return static_cast<int32_t>(
      static_cast<uint32_t>(year - 1980) << 25 |
      static_cast<uint32_t>(month) << 21 | static_cast<uint32_t>(day) << 16 |
      static_cast<uint32_t>(hour) << 11 | static_cast<uint32_t>(minute) << 5 |
      static_cast<uint32_t>(second / 2));
}

TEST(DosTimeTest, StepBeforeBorrowsThroughEveryField) {
  struct Case {
    const char* what;
    int32_t t;
    int32_t before;
  } cases[] = {
      {"within a minute", Dos(2026, 7, 14, 12, 30, 18),
       Dos(2026, 7, 14, 12, 30, 16)},
      {"a minute's start", Dos(2026, 7, 14, 12, 30, 0),
       Dos(2026, 7, 14, 12, 29, 58)},
      {"an hour's start", Dos(2026, 7, 14, 12, 0, 0),
       Dos(2026, 7, 14, 11, 59, 58)},
      {"a day's start", Dos(2026, 7, 14, 0, 0, 0),
       Dos(2026, 7, 13, 23, 59, 58)},
      {"after a month of 30 days", Dos(2026, 5, 1, 0, 0, 0),
       Dos(2026, 4, 30, 23, 59, 58)},
      {"after a month of 31 days", Dos(2026, 8, 1, 0, 0, 0),
       Dos(2026, 7, 31, 23, 59, 58)},
      {"after February", Dos(2026, 3, 1, 0, 0, 0),
       Dos(2026, 2, 28, 23, 59, 58)},
      {"after a leap February", Dos(2024, 3, 1, 0, 0, 0),
       Dos(2024, 2, 29, 23, 59, 58)},
      {"after February of 2000", Dos(2000, 3, 1, 0, 0, 0),
       Dos(2000, 2, 29, 23, 59, 58)},
      {"after February of 2100", Dos(2100, 3, 1, 0, 0, 0),
       Dos(2100, 2, 28, 23, 59, 58)},
      {"a year's start", Dos(2027, 1, 1, 0, 0, 0),
       Dos(2026, 12, 31, 23, 59, 58)},
      {"the last time", Dos(2107, 12, 31, 23, 59, 58),
       Dos(2107, 12, 31, 23, 59, 56)},
      {"the earliest time", kDosTimeEarliest, kDosTimeEarliest},
      {"no month", Dos(2026, 0, 1, 0, 0, 0), Dos(2026, 0, 1, 0, 0, 0)},
      {"no day", Dos(2026, 5, 0, 0, 0, 0), Dos(2026, 5, 0, 0, 0, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(DosTimeStepBefore(c.t), c.before);
    // Values without a predecessor come back unchanged, so the order check leaves them out.
    if (c.before != c.t) {
      EXPECT_LT(c.before, c.t);
    }
  }
  static_assert(Dos(1980, 1, 1, 0, 0, 0) == kDosTimeEarliest);
}

// With tm_isdst at -1, mktime decides itself whether daylight saving time applies on that date.
int64_t LocalUnix(int y, int mo, int d, int h, int mi, int s) {
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&tm));
}

TEST(DosTimeTest, PacksLocalTimeAndClamps) {
  struct Case {
    const char* name;
    int64_t unix;
    int32_t dos;
  };
  const Case cases[] = {
      {"ordinary", LocalUnix(1995, 6, 15, 13, 45, 30),
       Dos(1995, 6, 15, 13, 45, 30)},
      {"odd second halved", LocalUnix(1995, 6, 15, 13, 45, 31),
       Dos(1995, 6, 15, 13, 45, 30)},
      {"first second", LocalUnix(1980, 1, 1, 0, 0, 0), 0x00210000},
      {"before 1980", LocalUnix(1979, 12, 31, 23, 59, 59), 0x00210000},
      {"epoch", 0, 0x00210000},
      {"last second", LocalUnix(2107, 12, 31, 23, 59, 58),
       Dos(2107, 12, 31, 23, 59, 58)},
      {"after 2107", LocalUnix(2110, 3, 1, 12, 0, 0),
       Dos(2107, 12, 31, 23, 59, 58)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DosTimeFromUnix(c.unix), c.dos);
  }
}

// The seconds here are even, because an odd second is lost in packing and could not come back.
TEST(DosTimeTest, UnpacksToTheSecond) {
  EXPECT_EQ(UnixFromDosTime(Dos(1995, 6, 15, 13, 45, 30)),
            LocalUnix(1995, 6, 15, 13, 45, 30));
  EXPECT_EQ(UnixFromDosTime(Dos(2024, 2, 29, 23, 59, 58)),
            LocalUnix(2024, 2, 29, 23, 59, 58));
}

}  // namespace
}  // namespace torvex
