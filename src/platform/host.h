// The host services behind timed waits and multitasker detection: the
// multitasker probes and give-away calls, the three clock readings and the
// DOS date. On Linux every probe reports absent, the release and idle calls
// sleep about a millisecond, and the clocks come from the monotonic clock.
#pragma once

#include <cstdint>
#include <string>

namespace torvex {

struct DosDate {
  uint16_t year = 1980;
  uint8_t month = 1;  // 1 to 12
  uint8_t day = 1;    // 1 to 31
  uint8_t dayOfWeek = 0;
};

struct BiosClockReading {
  uint16_t lowWord = 0;   // low word of the tick count since midnight
  bool midnight = false;  // midnight passed since the last read (flag cleared)
};

struct DosVersionNumber {
  uint8_t major = 5;
  uint8_t minor = 0;  // 0 to 99: 3.30 has minor 30
};

class HostServices {
 public:
  virtual ~HostServices() = default;

  // Probes: true when the host is present.
  virtual bool ProbeDesqView() = 0;
  virtual bool ProbeWindowsEnhanced() = 0;
  virtual DosVersionNumber DosVersion() = 0;  // OS/2 reports major 20
  virtual bool ProbeWindowsStandard() = 0;
  virtual bool ProbeDoubleDos() = 0;

  // Giving the processor away.
  virtual void DesqViewGiveUp() = 0;
  virtual void DoubleDosGiveAway() = 0;
  // The virtual machine's release call: true when supported (AL = 00h).
  virtual bool ReleaseVmTimeSlice() = 0;
  virtual void DosIdle() = 0;
  virtual void EnableInterrupts() = 0;

  // Clocks.
  virtual BiosClockReading ReadBiosClock() = 0;
  virtual uint8_t DosHundredths() = 0;   // 0 to 99
  virtual uint32_t BiosTickCount() = 0;  // ticks since midnight

  virtual DosDate GetDate() = 0;
  virtual void SetDate(const DosDate& d) = 0;

  // --- For the line a pass ends its log with
  // ---------------------------------- A reading of the monotonic clock in
  // nanoseconds, for how long the pass took; 0 where the host has none.
  virtual int64_t MonotonicNs() { return 0; }
  // The local date and time now, ISO 8601 with the offset from UTC
  // ("2027-01-04T21:40:02+01:00"); "" where the host cannot tell.
  virtual std::string LocalTimestamp() { return {}; }
};

}  // namespace torvex
