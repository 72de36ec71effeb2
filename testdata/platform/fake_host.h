// A scripted host for tests of the wait and detection logic: the probes
// answer as set, the three clocks return scripted readings, and every
// give-away call, interrupt enable and date change is recorded in order.
//
// Each clock read takes the next scripted reading. When a script runs out,
// the clock goes on from its last reading by its step per read (wrapping as
// the real clock wraps), so a wait under test always ends.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "platform/host.h"

namespace torvex {

enum class HostCall : uint8_t {
  kProbeDesqView,
  kProbeWindowsEnhanced,
  kDosVersion,
  kProbeWindowsStandard,
  kProbeDoubleDos,
  kDesqViewGiveUp,
  kDoubleDosGiveAway,
  kReleaseVm,
  kDosIdle,
  kEnableInterrupts,
  kGetDate,
  kSetDate,
};

class FakeHost : public HostServices {
 public:
  // Probe answers. The default is plain DOS 5.00 with no multitasker.
  bool desqView = false;
  bool windowsEnhanced = false;
  DosVersionNumber version{5, 0};
  bool windowsStandard = false;
  bool doubleDos = false;
  // The release call's answer: false makes it report "not supported".
  bool releaseSupported = true;

  // Clock scripts and the steps that follow them.
  std::deque<BiosClockReading> biosReadings;
  uint16_t biosStep = 1;
  std::deque<uint8_t> hundredths;
  uint8_t hundredthsStep = 1;  // modulo 100
  std::deque<uint32_t> tickCounts;
  uint32_t tickStep = 1;  // modulo 1,573,040

  // The DOS date; SetDate changes it and appends to setDates.
  DosDate date{1995, 6, 15, 4};
  std::vector<DosDate> setDates;

  // Every call but the clock reads, in order.
  std::vector<HostCall> calls;
  int biosReads = 0;
  int hundredthsReads = 0;
  int tickReads = 0;

  // Runs inside every give-away call (DESQview, DoubleDOS, release, idle):
  // lets a test change the world while the program waits.
  std::function<void()> onGiveAway;

  int Count(HostCall c) const;
  // The give-away calls alone, in order.
  std::vector<HostCall> GiveAways() const;

  bool ProbeDesqView() override;
  bool ProbeWindowsEnhanced() override;
  DosVersionNumber DosVersion() override;
  bool ProbeWindowsStandard() override;
  bool ProbeDoubleDos() override;
  void DesqViewGiveUp() override;
  void DoubleDosGiveAway() override;
  bool ReleaseVmTimeSlice() override;
  void DosIdle() override;
  void EnableInterrupts() override;
  BiosClockReading ReadBiosClock() override;
  uint8_t DosHundredths() override;
  uint32_t BiosTickCount() override;
  DosDate GetDate() override;
  void SetDate(const DosDate& d) override;

 private:
  void GaveAway(HostCall c);
  uint16_t lastBios_ = 0;
  uint8_t lastHundredths_ = 0;
  uint32_t lastTicks_ = 0;
};

}  // namespace torvex
