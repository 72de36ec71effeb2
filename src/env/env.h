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
// WaitMethod := 1, MultitaskerKind := 0, then the five probes in order:
// DESQview, Windows enhanced, OS/2, Windows standard, DoubleDOS; the first
// that finds its host wins). The module keeps the host for every later call;
// before the first call, releases, waits and AdvanceDate do nothing.
void DetectMultitasker(HostServices& host);

uint8_t GetMultitaskerKind();
uint8_t GetWaitMethod();
// The configuration hands its byte over unchanged, without a range test.
void SetWaitMethod(uint8_t method);
// True until the host's release call has once been refused.
bool HostReleaseWorks();

// Gives the processor away once (DESQview, DoubleDOS, or the virtual
// machine's release call falling back to DOS idle for good when refused),
// then enables interrupts.
void ReleaseTimeSlice();
// Waits about n BIOS ticks (about 55 ms each) while giving time slices away:
// first a poll without release until the clock changes, then release, read,
// count until n is used up. n <= 0 waits for one clock change and one
// release; a WaitMethod of 3 or more returns at once. A pending interrupt
// signal is acted on in every pass.
void WaitTicks(int16_t n);
// Moves the DOS date on by one day (every fourth year a leap year).
void AdvanceDate();

// For tests: forgets the host and the probes' findings, as before the first
// DetectMultitasker, so that no later test reaches a host that is gone.
void ResetEnvForTests();

}  // namespace torvex
