#include "env/env.h"

#include "platform/host.h"
#include "platform/runtime.h"

namespace torvex {
namespace {

// The BIOS tick count restarts at midnight after this many ticks.
constexpr int64_t kTicksPerDay = 0x1800B0;
// What the low word of the count loses when it wraps past FFFFh.
constexpr int32_t kLowWordWrap = 0x10000;
constexpr int kHundredthsPerSecond = 100;
// The DOS major version that OS/2's DOS sessions report.
constexpr uint8_t kOs2DosMajor = 20;

HostServices* g_host = nullptr;
uint8_t g_kind = kNone;
uint8_t g_waitMethod = kDosTimeWait;
// Goes false at the first release call the host refuses; never true again.
bool g_hostReleaseWorks = true;
uint16_t g_daysInMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// The ticks that passed between two BIOS clock reads, from the low words.
//
// A reading below the previous one has two causes. When the read reports
// midnight the count restarted at 0: the ticks are those from prev to the end
// of the day (1800B0h, whose low word is 00B0h) plus now. Otherwise the low
// word wrapped past FFFFh: the ticks are now + 10000h - prev. Both are at
// most FFFFh + 00B0h, so a wait never hangs on a backward step; a step whose
// midnight report another reader of the clock consumed counts as a low-word
// wrap, which only ends the wait early.
int32_t BiosTicksBetween(uint16_t prev, uint16_t now, bool midnight) {
  if (now >= prev) return now - prev;
  if (midnight) {
    uint16_t toEndOfDay = static_cast<uint16_t>((kTicksPerDay & 0xFFFF) - prev);
    return static_cast<int32_t>(toEndOfDay) + now;
  }
  return static_cast<int32_t>(now) + kLowWordWrap - prev;
}

BiosClockReading ReadBiosClock() {
  BiosClockReading r = g_host->ReadBiosClock();
  if (r.midnight) AdvanceDate();
  return r;
}

// The count left is kept in 32 bits: one pass that sees a long gap (the
// machine suspended, the task starved for an hour) must end the wait, not
// wrap a 16-bit count round to a large positive one.
void BiosClockWait(int16_t n) {
  uint16_t prev = ReadBiosClock().lowWord;
  BiosClockReading r;
  do {
    PollSignals();
    r = ReadBiosClock();
  } while (r.lowWord == prev);
  prev = r.lowWord;
  int32_t left = n;
  do {
    ReleaseTimeSlice();
    PollSignals();
    r = ReadBiosClock();
    left -= BiosTicksBetween(prev, r.lowWord, r.midnight);
    prev = r.lowWord;
  } while (left > 0);
}

void DosTimeWait(int16_t n) {
  // Hundredths of a second: 18.2 ticks a second makes a tick about 5.5
  // hundredths. Kept in 16 bits, so n above 5957 does not fit.
  int16_t h = static_cast<int16_t>(5 * n + n / 2);
  uint8_t first = g_host->DosHundredths();
  uint8_t prev;
  do {
    PollSignals();
    prev = g_host->DosHundredths();
  } while (prev == first);
  do {
    ReleaseTimeSlice();
    PollSignals();
    uint8_t now = g_host->DosHundredths();
    // Only the hundredths are compared: a gap of a second or more counts as
    // its remainder below one second.
    int elapsed =
        now >= prev ? now - prev : (kHundredthsPerSecond - prev) + now;
    h = static_cast<int16_t>(h - elapsed);
    prev = now;
  } while (h > 0);
}

// The count restarts at 0 at midnight. The loop counts the days it has seen
// go by (a reading below the previous one) and compares the count as if it
// had gone on rising, so a wait across midnight still ends after n ticks.
void TickCounterWait(int16_t n) {
  uint32_t first = g_host->BiosTickCount();
  uint32_t start;
  do {
    PollSignals();
    start = g_host->BiosTickCount();
  } while (start == first);
  int64_t target = static_cast<int64_t>(start) + n;
  int64_t days = 0;
  uint32_t prev = start;
  for (;;) {
    ReleaseTimeSlice();
    PollSignals();
    uint32_t now = g_host->BiosTickCount();
    if (now < prev) days += kTicksPerDay;
    prev = now;
    if (static_cast<int64_t>(now) + days >= target) break;
  }
}

}  // namespace

void DetectMultitasker(HostServices& host) {
  g_host = &host;
  g_hostReleaseWorks = true;
  g_waitMethod = kDosTimeWait;
  g_kind = kNone;
  if (g_kind == kNone && host.ProbeDesqView()) g_kind = kDesqView;
  if (g_kind == kNone && host.ProbeWindowsEnhanced()) g_kind = kWindowsEnhanced;
  if (g_kind == kNone && host.DosVersion().major == kOs2DosMajor) g_kind = kOs2;
  if (g_kind == kNone && host.ProbeWindowsStandard()) g_kind = kWindowsStandard;
  if (g_kind == kNone && host.ProbeDoubleDos()) g_kind = kDoubleDos;
}

uint8_t GetMultitaskerKind() { return g_kind; }
uint8_t GetWaitMethod() { return g_waitMethod; }
void SetWaitMethod(uint8_t method) { g_waitMethod = method; }
bool HostReleaseWorks() { return g_hostReleaseWorks; }

void ReleaseTimeSlice() {
  if (g_host == nullptr) return;
  switch (g_kind) {
    case kDesqView:
      g_host->DesqViewGiveUp();
      break;
    case kDoubleDos:
      g_host->DoubleDosGiveAway();
      break;
    default:
      // Windows, OS/2 and plain DOS: the virtual machine's release call while
      // the host accepts it; plain DOS refuses it once and is idled after.
      if (g_hostReleaseWorks) {
        if (!g_host->ReleaseVmTimeSlice()) {
          g_hostReleaseWorks = false;
          g_host->DosIdle();
        }
      } else {
        g_host->DosIdle();
      }
      break;
  }
  g_host->EnableInterrupts();
}

void WaitTicks(int16_t n) {
  if (g_host == nullptr) return;
  switch (g_waitMethod) {
    case kBiosClockWait:
      BiosClockWait(n);
      break;
    case kDosTimeWait:
      DosTimeWait(n);
      break;
    case kTickCounterWait:
      TickCounterWait(n);
      break;
    default:
      break;  // an unknown clock source: no wait at all
  }
}

void AdvanceDate() {
  if (g_host == nullptr) return;
  DosDate d = g_host->GetDate();
  // The table is indexed by the month; a date the host should never report
  // is left alone rather than read outside it.
  if (d.month < 1 || d.month > 12) return;
  // Every fourth year is a leap year; the century rule is not applied.
  g_daysInMonth[1] = (d.year % 4 == 0) ? 29 : 28;
  ++d.day;
  if (d.day > g_daysInMonth[d.month - 1]) {
    d.day = 1;
    ++d.month;
  }
  if (d.month > 12) {
    d.month = 1;
    ++d.year;
  }
  g_host->SetDate(d);
}

void ResetEnvForTests() {
  g_host = nullptr;
  g_kind = kNone;
  g_waitMethod = kDosTimeWait;
  g_hostReleaseWorks = true;
}

}  // namespace torvex
