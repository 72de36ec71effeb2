// Packed DOS dates and times, as DOS files carry them: the date in the high
// word (years since 1980, month, day), the time of day in the low word
// (hours, minutes, seconds halved), in local time. Two such values compare as
// signed 32-bit numbers in the order of the times they stand for, and the
// smallest step between two times is two seconds.
#pragma once

#include <cstdint>

namespace torvex {

// 1980-01-01 00:00:00, the earliest time a DOS file can have.
constexpr int32_t kDosTimeEarliest = 0x00210000;

namespace dostime_detail {
constexpr int kYearShift = 25, kMonthShift = 21, kDayShift = 16;
constexpr int kHourShift = 11, kMinuteShift = 5;
constexpr uint32_t kYearMask = 0x7F, kMonthMask = 0x0F, kDayMask = 0x1F;
constexpr uint32_t kHourMask = 0x1F, kMinuteMask = 0x3F, kHalfSecondMask = 0x1F;
constexpr int kFirstYear = 1980;

constexpr uint32_t DaysInMonth(uint32_t year, uint32_t month) {
  constexpr uint8_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  return month == 2 && leap ? 29 : kDays[month - 1];
}
}  // namespace dostime_detail

// The time one step (two seconds) before t, with the borrow carried through
// the minutes, hours, days (each month's own length, 29 in the Februaries of
// leap years), months and years. The earliest time has none before it and is
// returned as it is; so is a value whose date is no date (a month or day of
// 0, a month past 12).
constexpr int32_t DosTimeStepBefore(int32_t t) {
  using namespace dostime_detail;
  const uint32_t v = static_cast<uint32_t>(t);
  uint32_t year = (v >> kYearShift) & kYearMask;
  uint32_t month = (v >> kMonthShift) & kMonthMask;
  uint32_t day = (v >> kDayShift) & kDayMask;
  uint32_t hour = (v >> kHourShift) & kHourMask;
  uint32_t minute = (v >> kMinuteShift) & kMinuteMask;
  uint32_t half = v & kHalfSecondMask;
  if (month < 1 || month > 12 || day < 1) return t;
  if (half > 0) return t - 1;
  half = 29;
  if (minute > 0) {
    --minute;
  } else {
    minute = 59;
    if (hour > 0) {
      --hour;
    } else {
      hour = 23;
      if (day > 1) {
        --day;
      } else if (month > 1) {
        --month;
        day = DaysInMonth(kFirstYear + year, month);
      } else if (year > 0) {
        --year;
        month = 12;
        day = 31;
      } else {
        return t;
      }
    }
  }
  return static_cast<int32_t>(year << kYearShift | month << kMonthShift |
                              day << kDayShift | hour << kHourShift |
                              minute << kMinuteShift | half);
}

// Packed DOS date and time (local time) from a Unix time and back, through
// the host's time zone. Years before 1980 clamp to 1980-01-01 00:00:00,
// years after 2107 to 2107-12-31 23:59:58.
int32_t DosTimeFromUnix(int64_t unixSeconds);
int64_t UnixFromDosTime(int32_t dosTime);

}  // namespace torvex
