/*
 * Plays the host from fields that a test sets. Probes and date calls note themselves in calls and
 * answer from those fields, and the give-away calls share GaveAway, which also runs the test's
 * callback. The three clocks stay out of calls and have counters of their own; each remembers its
 * last reading so that it can go on when its script is empty.
 */
#include "platform/fake_host.h"

namespace torvex {

int FakeHost::Count(HostCall c) const {
  int n = 0;
  for (HostCall x : calls)
    if (x == c) ++n;
  return n;
}

std::vector<HostCall> FakeHost::GiveAways() const {
  std::vector<HostCall> r;
  for (HostCall x : calls)
    if (x == HostCall::kDesqViewGiveUp || x == HostCall::kDoubleDosGiveAway ||
        x == HostCall::kReleaseVm || x == HostCall::kDosIdle)
      r.push_back(x);
  return r;
}

bool FakeHost::ProbeDesqView() {
  calls.push_back(HostCall::kProbeDesqView);
  return desqView;
}

bool FakeHost::ProbeWindowsEnhanced() {
  calls.push_back(HostCall::kProbeWindowsEnhanced);
  return windowsEnhanced;
}

DosVersionNumber FakeHost::DosVersion() {
  calls.push_back(HostCall::kDosVersion);
  return version;
}

bool FakeHost::ProbeWindowsStandard() {
  calls.push_back(HostCall::kProbeWindowsStandard);
  return windowsStandard;
}

bool FakeHost::ProbeDoubleDos() {
  calls.push_back(HostCall::kProbeDoubleDos);
  return doubleDos;
}

void FakeHost::GaveAway(HostCall c) {
  calls.push_back(c);
  // The call is recorded first, so the callback already finds it in calls. In ReleaseVmTimeSlice
  // the answer is read after this, so a callback that changes releaseSupported affects the same
  // call.
  if (onGiveAway) onGiveAway();
}

void FakeHost::DesqViewGiveUp() { GaveAway(HostCall::kDesqViewGiveUp); }
void FakeHost::DoubleDosGiveAway() { GaveAway(HostCall::kDoubleDosGiveAway); }

bool FakeHost::ReleaseVmTimeSlice() {
  GaveAway(HostCall::kReleaseVm);
  return releaseSupported;
}

void FakeHost::DosIdle() { GaveAway(HostCall::kDosIdle); }

void FakeHost::EnableInterrupts() {
  calls.push_back(HostCall::kEnableInterrupts);
}

BiosClockReading FakeHost::ReadBiosClock() {
  ++biosReads;
  BiosClockReading r;
  if (!biosReadings.empty()) {
    r = biosReadings.front();
    biosReadings.pop_front();
  } else {
    // The cast wraps at 16 bits: after 65535 a step of 1 gives 0. Without a script the first
    // reading is biosStep, since lastBios_ starts at 0.
    r.lowWord = static_cast<uint16_t>(lastBios_ + biosStep);
  }
  lastBios_ = r.lowWord;
  return r;
}

uint8_t FakeHost::DosHundredths() {
  ++hundredthsReads;
  uint8_t v;
  if (!hundredths.empty()) {
    v = hundredths.front();
    hundredths.pop_front();
  } else {
    // Stays within 0 to 99: after 99 a step of 1 gives 0.
    v = static_cast<uint8_t>((lastHundredths_ + hundredthsStep) % 100);
  }
  lastHundredths_ = v;
  return v;
}

uint32_t FakeHost::BiosTickCount() {
  ++tickReads;
  uint32_t v;
  if (!tickCounts.empty()) {
    v = tickCounts.front();
    tickCounts.pop_front();
  } else {
    // The highest count is 1573039; a step of 1 from there gives 0.
    v = (lastTicks_ + tickStep) % 1573040u;
  }
  lastTicks_ = v;
  return v;
}

DosDate FakeHost::GetDate() {
  calls.push_back(HostCall::kGetDate);
  return date;
}

void FakeHost::SetDate(const DosDate& d) {
  calls.push_back(HostCall::kSetDate);
  date = d;
  setDates.push_back(d);
}

}  // namespace torvex
