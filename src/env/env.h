// Host detection and timed waits. A wait never spins idly: in every pass of
// its loop it hands the rest of its time slice back to the host, so the BBS
// nodes running beside this program get the processor.
#pragma once

#include <cstdint>

namespace torvex {

class HostServices;

enum MultitaskerKind : uint8_t {
  kNone = 0,
  kDoubleDos = 1,
  kDesqView = 2,
  kWindowsStandard = 3,
  kWindowsEnhanced = 4,
  kOs2 = 5,
};

// Clock sources of WaitTicks.
enum WaitMethodValue : uint8_t {
  kBiosClockWait = 0,
  kDosTimeWait = 1,
  kTickCounterWait = 2,
};

// Start-up: binds the host and runs the probes (HostReleaseWorks := true,
// WaitMethod := 1, MultitaskerKind := 0, then the five probes in order).
void DetectMultitasker(HostServices& host);

uint8_t GetMultitaskerKind();
uint8_t GetWaitMethod();
// The configuration hands its byte over unchanged, without a range test.
void SetWaitMethod(uint8_t method);

void ReleaseTimeSlice();
// Waits about n BIOS ticks (about 55 ms each) while giving time slices away.
void WaitTicks(int16_t n);
// Moves the DOS date on by one day.
void AdvanceDate();

}  // namespace torvex
