// The host services on Linux. No DOS multitasker is ever present: every probe
// reports absent and the DOS version reads 5.00. The release call is
// accepted and, like DOS idle, sleeps about a millisecond, so a wait uses
// almost no processor time. The three clocks all come from the monotonic
// clock, so a change of the system time never stretches or cuts a wait; the
// DOS date is the local date and is never set.
//
// A wait starts by polling a clock without releasing until it changes. So
// that this poll neither spins the processor for up to a tick nor wakes up
// more often than the clock moves, a clock read that would return the same
// value as that clock's previous read (with no release in between) sleeps
// until the clock moves on, and returns the new value.
#pragma once

#include <cstdint>

#include "platform/host.h"

namespace torvex {

class LinuxHostServices : public HostServices {
 public:
  LinuxHostServices();

  bool ProbeDesqView() override { return false; }
  bool ProbeWindowsEnhanced() override { return false; }
  DosVersionNumber DosVersion() override { return {5, 0}; }
  bool ProbeWindowsStandard() override { return false; }
  bool ProbeDoubleDos() override { return false; }

  void DesqViewGiveUp() override;
  void DoubleDosGiveAway() override;
  bool ReleaseVmTimeSlice() override;
  void DosIdle() override;
  void EnableInterrupts() override {}

  // The tick count is monotonic ticks (1,573,040 a day) modulo one day; the
  // midnight flag reports that the count wrapped since the last ReadBiosClock.
  BiosClockReading ReadBiosClock() override;
  uint8_t DosHundredths() override;
  uint32_t BiosTickCount() override;

  DosDate GetDate() override;
  void SetDate(const DosDate&) override {}  // the host keeps its own date

  int64_t MonotonicNs() override;
  std::string LocalTimestamp() override;  // localtime_r: TZ counts

 private:
  int64_t lastDay_;  // day number of the monotonic ticks at the last read
  int64_t lastBios_ = -1, lastHundredths_ = -1, lastTicks_ = -1;
  // The processor was given away since the last clock read: a repeated
  // reading then needs no pause of its own.
  bool released_ = false;
};

// Monotonic time as BIOS ticks since an arbitrary start, and in hundredths.
int64_t MonotonicTicks();
int64_t MonotonicHundredths();

}  // namespace torvex
