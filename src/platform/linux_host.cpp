#include "platform/linux_host.h"

#include <time.h>

namespace torvex {
namespace {

constexpr int64_t kTicksPerDay = 1573040;
constexpr int64_t kNanosPerDay = 86400LL * 1000000000LL;

int64_t MonotonicNanos() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void SleepAboutAMillisecond() {
  struct timespec ts {0, 1000000};
  nanosleep(&ts, nullptr);
}

// Returns v, after a short sleep when it repeats the previous reading and
// nothing gave the processor away in between: a wait polls its clock until
// the value changes, and that poll must not spin. After a release (the
// waits' main loop) the reading is returned at once, so each pass of that
// loop costs one sleep, not two.
template <typename T>
T Paced(T v, int64_t& last, bool& released) {
  if (static_cast<int64_t>(v) == last && !released) {
    struct timespec ts {0, 200000};
    nanosleep(&ts, nullptr);
  }
  released = false;
  last = static_cast<int64_t>(v);
  return v;
}

}  // namespace

int64_t MonotonicTicks() {
  // 128-bit product: nanoseconds times ticks a day overflows 64 bits after a
  // few days of uptime.
  __int128 n = static_cast<__int128>(MonotonicNanos()) * kTicksPerDay;
  return static_cast<int64_t>(n / kNanosPerDay);
}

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
  int64_t t = MonotonicTicks();
  int64_t day = t / kTicksPerDay;
  BiosClockReading r;
  r.lowWord = static_cast<uint16_t>(t % kTicksPerDay);
  r.midnight = day != lastDay_;
  lastDay_ = day;
  Paced(r.lowWord, lastBios_, released_);
  return r;
}

uint8_t LinuxHostServices::DosHundredths() {
  return Paced(static_cast<uint8_t>(MonotonicHundredths() % 100),
               lastHundredths_, released_);
}

uint32_t LinuxHostServices::BiosTickCount() {
  return Paced(static_cast<uint32_t>(MonotonicTicks() % kTicksPerDay),
               lastTicks_, released_);
}

DosDate LinuxHostServices::GetDate() {
  time_t now = time(nullptr);
  struct tm tm {};
  DosDate d;
  if (localtime_r(&now, &tm) == nullptr) return d;
  d.year = static_cast<uint16_t>(tm.tm_year + 1900);
  d.month = static_cast<uint8_t>(tm.tm_mon + 1);
  d.day = static_cast<uint8_t>(tm.tm_mday);
  d.dayOfWeek = static_cast<uint8_t>(tm.tm_wday);
  return d;
}

}  // namespace torvex
