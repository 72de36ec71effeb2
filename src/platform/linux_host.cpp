#include "platform/linux_host.h"

#include <time.h>

namespace torvex {
namespace {

constexpr int64_t kTicksPerDay = 1573040;
constexpr int64_t kNanosPerSecond = 1000000000LL;
constexpr int64_t kSecondsPerDay = 86400LL;
constexpr int64_t kNanosPerDay = kSecondsPerDay * kNanosPerSecond;
constexpr int64_t kHundredthsPerSecond = 100;

// struct tm counts years from this one.
constexpr int kTmFirstYear = 1900;

int64_t MonotonicNanos() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kNanosPerSecond + ts.tv_nsec;
}

void SleepAboutAMillisecond() {
  struct timespec ts {
    0, kNanosPerSecond / 1000
  };
  nanosleep(&ts, nullptr);
}

// The clock counts `perDay` units a day: the unit that monotonic time t
// falls in, and the time at which the next unit begins.
int64_t UnitAt(int64_t t, int64_t perDay) {
  // 128-bit product: nanoseconds times units a day overflows 64 bits after
  // a few days of uptime.
  return static_cast<int64_t>(static_cast<__int128>(t) * perDay / kNanosPerDay);
}
int64_t NextUnitStart(int64_t t, int64_t perDay) {
  __int128 next = static_cast<__int128>(UnitAt(t, perDay) + 1) * kNanosPerDay;
  return static_cast<int64_t>((next + perDay - 1) / perDay);
}

void SleepUntil(int64_t t) {
  struct timespec ts {};
  ts.tv_sec = static_cast<time_t>(t / 1000000000LL);
  ts.tv_nsec = static_cast<long>(t % 1000000000LL);
  clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
}

// The clock's unit now. When its value repeats the previous reading and
// nothing gave the processor away in between, the read first sleeps until
// the clock moves on and reads it then: a wait polls its clock until the
// value changes, and that poll must neither spin nor wake more often than
// the clock moves. After a release (the waits' main loop) the reading is
// returned at once, so each pass of that loop costs one sleep, not two.
// valueOf turns the unit into the reading compared.
template <typename ValueOf>
int64_t PacedUnit(int64_t perDay, ValueOf valueOf, int64_t& last,
                  bool& released) {
  int64_t t = MonotonicNanos();
  int64_t unit = UnitAt(t, perDay);
  if (valueOf(unit) == last && !released) {
    SleepUntil(NextUnitStart(t, perDay));
    unit = UnitAt(MonotonicNanos(), perDay);
  }
  released = false;
  last = valueOf(unit);
  return unit;
}

constexpr int64_t kHundredthsPerDay = kSecondsPerDay * kHundredthsPerSecond;

}  // namespace

int64_t MonotonicTicks() { return UnitAt(MonotonicNanos(), kTicksPerDay); }

int64_t MonotonicHundredths() { return MonotonicNanos() / 10000000LL; }

LinuxHostServices::LinuxHostServices()
    : lastDay_(MonotonicTicks() / kTicksPerDay) {}

void LinuxHostServices::DesqViewGiveUp() {
  SleepAboutAMillisecond();
  released_ = true;
}
void LinuxHostServices::DoubleDosGiveAway() {
  SleepAboutAMillisecond();
  released_ = true;
}

bool LinuxHostServices::ReleaseVmTimeSlice() {
  SleepAboutAMillisecond();
  released_ = true;
  return true;
}

void LinuxHostServices::DosIdle() {
  SleepAboutAMillisecond();
  released_ = true;
}

BiosClockReading LinuxHostServices::ReadBiosClock() {
  int64_t t = PacedUnit(
      kTicksPerDay,
      [](int64_t u) {
        return int64_t{static_cast<uint16_t>(u % kTicksPerDay)};
      },
      lastBios_, released_);
  int64_t day = t / kTicksPerDay;
  BiosClockReading r;
  r.lowWord = static_cast<uint16_t>(t % kTicksPerDay);
  r.midnight = day != lastDay_;
  lastDay_ = day;
  return r;
}

uint8_t LinuxHostServices::DosHundredths() {
  int64_t h = PacedUnit(
      kHundredthsPerDay, [](int64_t u) { return u % kHundredthsPerSecond; },
      lastHundredths_, released_);
  return static_cast<uint8_t>(h % kHundredthsPerSecond);
}

uint32_t LinuxHostServices::BiosTickCount() {
  int64_t t = PacedUnit(
      kTicksPerDay, [](int64_t u) { return u % kTicksPerDay; }, lastTicks_,
      released_);
  return static_cast<uint32_t>(t % kTicksPerDay);
}

DosDate LinuxHostServices::GetDate() {
  time_t now = time(nullptr);
  struct tm tm {};
  DosDate d;
  if (localtime_r(&now, &tm) == nullptr) return d;
  d.year = static_cast<uint16_t>(tm.tm_year + kTmFirstYear);
  d.month = static_cast<uint8_t>(tm.tm_mon + 1);
  d.day = static_cast<uint8_t>(tm.tm_mday);
  d.dayOfWeek = static_cast<uint8_t>(tm.tm_wday);
  return d;
}

int64_t LinuxHostServices::MonotonicNs() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::string LinuxHostServices::LocalTimestamp() {
  time_t now = time(nullptr);
  struct tm local {};
  if (localtime_r(&now, &local) == nullptr) return {};
  char text[40];
  // %z gives +hhmm; ISO 8601's extended form wants +hh:mm.
  size_t n = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &local);
  if (n < 5) return {};
  // The colon put in by parts: an insert into the string makes the s390x
  // build's optimiser warn of a false overlap of the copy.
  std::string s(text, n - 2);
  s += ':';
  s.append(text + n - 2, 2);
  return s;
}

}  // namespace torvex
