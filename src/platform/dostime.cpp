#include "platform/dostime.h"

#include <ctime>

namespace torvex {

namespace {

// A packed DOS date and time: the date in the high word (years since 1980,
// month, day), the time of day in the low word (hours, minutes, seconds
// halved). Each field's place and width in the 32 bits.
struct DosTimeField {
  int shift;
  uint32_t mask;
  constexpr uint32_t Get(uint32_t v) const { return (v >> shift) & mask; }
  constexpr uint32_t Put(uint32_t x) const { return (x & mask) << shift; }
};
constexpr DosTimeField kDosYear{25, 0x7F};
constexpr DosTimeField kDosMonth{21, 0x0F};
constexpr DosTimeField kDosDay{16, 0x1F};
constexpr DosTimeField kDosHour{11, 0x1F};
constexpr DosTimeField kDosMinute{5, 0x3F};
constexpr DosTimeField kDosHalfSecond{0, 0x1F};
// The year field counts from 1980 (struct tm's years from 1900).
constexpr int kDosFirstYear = 80;
constexpr int kDosLastYear = kDosFirstYear + static_cast<int>(kDosYear.mask);
// 1980-01-01 00:00:00 and 2107-12-31 23:59:58.
constexpr uint32_t kDosTimeFirst = kDosMonth.Put(1) | kDosDay.Put(1);
constexpr uint32_t kDosTimeLast =
    kDosYear.Put(kDosYear.mask) | kDosMonth.Put(12) | kDosDay.Put(31) |
    kDosHour.Put(23) | kDosMinute.Put(59) | kDosHalfSecond.Put(29);
static_assert(kDosTimeFirst == static_cast<uint32_t>(kDosTimeEarliest) &&
              kDosTimeLast == 0xFF9FBF7D);

}  // namespace

int32_t DosTimeFromUnix(int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr || tm.tm_year < kDosFirstYear)
    return static_cast<int32_t>(kDosTimeFirst);
  // The year field holds 1980 to 2107; a later time stays at the last second
  // it can hold instead of wrapping round to an early year.
  if (tm.tm_year > kDosLastYear) return static_cast<int32_t>(kDosTimeLast);
  const auto u = [](int x) { return static_cast<uint32_t>(x); };
  return static_cast<int32_t>(
      kDosYear.Put(u(tm.tm_year - kDosFirstYear)) |
      kDosMonth.Put(u(tm.tm_mon + 1)) | kDosDay.Put(u(tm.tm_mday)) |
      kDosHour.Put(u(tm.tm_hour)) | kDosMinute.Put(u(tm.tm_min)) |
      kDosHalfSecond.Put(u(tm.tm_sec / 2)));
}

int64_t UnixFromDosTime(int32_t dosTime) {
  uint32_t v = static_cast<uint32_t>(dosTime);
  struct tm tm {};
  tm.tm_year = static_cast<int>(kDosYear.Get(v)) + kDosFirstYear;
  tm.tm_mon = static_cast<int>(kDosMonth.Get(v)) - 1;
  tm.tm_mday = static_cast<int>(kDosDay.Get(v));
  tm.tm_hour = static_cast<int>(kDosHour.Get(v));
  tm.tm_min = static_cast<int>(kDosMinute.Get(v));
  tm.tm_sec = static_cast<int>(kDosHalfSecond.Get(v)) * 2;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&tm));
}

}  // namespace torvex
