/*
 * Checks host detection, giving away time slices, timed waits and the one-day date step against a
 * scripted host, plus one run on the real Linux host. The module under test keeps its host and
 * flags between calls, so each case binds a host of its own with DetectMultitasker before it does
 * anything else. That call also resets the wait method, which is why SetWaitMethod comes after it.
 * Cases set the fake host's answers or clock readings, run one operation and then compare the
 * recorded calls, counts or dates. Calls made by detection are cleared first where they would mix
 * with the calls being examined.
 */
#include "env/env.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <vector>

#include "platform/fake_host.h"
#include "platform/linux_host.h"
#include "platform/runtime.h"

namespace torvex {
namespace {

using HC = HostCall;

// --- Detection ---------------------------------------------------------------

struct ProbeCase {
  const char* name;
  bool desq, winEnh;
  // In the table a major version of 20 counts as OS/2 and 10 does not. OS/2 has no probe call of
  // its own; it is recognised by the kDosVersion query.
  uint8_t dosMajor;
  bool winStd, dbl;
  uint8_t kind;
  std::vector<HC> probes;  // the probes that ran, in order
};

// The full sequence, expected both when nothing is found and when DoubleDOS, the last in line, is
// the one found.
const std::vector<HC> kAllProbes = {
    HC::kProbeDesqView, HC::kProbeWindowsEnhanced, HC::kDosVersion,
    HC::kProbeWindowsStandard, HC::kProbeDoubleDos};

TEST(DetectMultitasker, ProbesInOrderAndTheEarlierWins) {
  // In the rows named "beats", the hosts that come after the winner are present too. A wrong order
  // would therefore change the kind, and a search that ran on after its find would lengthen the
  // probe list.
  const ProbeCase cases[] = {
      {"plain DOS", false, false, 5, false, false, kNone, kAllProbes},
      {"DESQview beats all",
       true,
       true,
       20,
       true,
       true,
       kDesqView,
       {HC::kProbeDesqView}},
      {"Windows enhanced beats OS/2",
       false,
       true,
       20,
       true,
       true,
       kWindowsEnhanced,
       {HC::kProbeDesqView, HC::kProbeWindowsEnhanced}},
      {"OS/2 beats Windows standard",
       false,
       false,
       20,
       true,
       true,
       kOs2,
       {HC::kProbeDesqView, HC::kProbeWindowsEnhanced, HC::kDosVersion}},
      {"Windows standard beats DoubleDOS",
       false,
       false,
       5,
       true,
       true,
       kWindowsStandard,
       {HC::kProbeDesqView, HC::kProbeWindowsEnhanced, HC::kDosVersion,
        HC::kProbeWindowsStandard}},
      {"DoubleDOS last", false, false, 3, false, true, kDoubleDos, kAllProbes},
      {"DOS 10 is not OS/2", false, false, 10, false, false, kNone, kAllProbes},
  };
  for (const ProbeCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    host.desqView = c.desq;
    host.windowsEnhanced = c.winEnh;
    host.version = {c.dosMajor, 0};
    host.windowsStandard = c.winStd;
    host.doubleDos = c.dbl;
    DetectMultitasker(host);
    EXPECT_EQ(GetMultitaskerKind(), c.kind);
    // The call list is not cleared after detection, so this exact comparison also fails if
    // detection makes any further recorded call, such as a release.
    EXPECT_EQ(host.calls, c.probes);
  }
}

TEST(DetectMultitasker, ResetsWaitMethodAndReleaseFlag) {
  FakeHost first;
  // A refused release is what takes the flag down. Together with method 7 this leaves both
  // settings away from their start values before the second detection.
  first.releaseSupported = false;
  DetectMultitasker(first);
  ReleaseTimeSlice();
  SetWaitMethod(7);
  // Without this check the test could pass although the flag had never gone down and nothing had
  // been reset.
  ASSERT_FALSE(HostReleaseWorks());
  FakeHost host;
  DetectMultitasker(host);
  EXPECT_TRUE(HostReleaseWorks());
  EXPECT_EQ(GetWaitMethod(), kDosTimeWait);
}

// --- Releasing ---------------------------------------------------------------

struct ReleaseCase {
  const char* name;
  bool desq, dbl, winEnh;
  // False in the DESQview and DoubleDOS rows, where it must not matter: these kinds use their own
  // call and try neither kReleaseVm nor DOS idle.
  bool releaseSupported;
  std::vector<HC> first, later;  // give-aways of the first and of a later call
};

TEST(ReleaseTimeSlice, ByKindAndOneWayFallback) {
  const ReleaseCase cases[] = {
      {"plain DOS",
       false,
       false,
       false,
       false,
       {HC::kReleaseVm, HC::kDosIdle},
       {HC::kDosIdle}},
      {"host that releases",
       false,
       false,
       false,
       true,
       {HC::kReleaseVm},
       {HC::kReleaseVm}},
      {"Windows enhanced",
       false,
       false,
       true,
       true,
       {HC::kReleaseVm},
       {HC::kReleaseVm}},
      {"DESQview",
       true,
       false,
       false,
       false,
       {HC::kDesqViewGiveUp},
       {HC::kDesqViewGiveUp}},
      {"DoubleDOS",
       false,
       true,
       false,
       false,
       {HC::kDoubleDosGiveAway},
       {HC::kDoubleDosGiveAway}},
  };
  for (const ReleaseCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    host.desqView = c.desq;
    host.doubleDos = c.dbl;
    host.windowsEnhanced = c.winEnh;
    host.releaseSupported = c.releaseSupported;
    DetectMultitasker(host);
    // Drops the probe calls, so that only the calls of the release remain.
    host.calls.clear();
    ReleaseTimeSlice();
    EXPECT_EQ(host.GiveAways(), c.first);
    EXPECT_EQ(host.calls.back(), HC::kEnableInterrupts);
    // Repeats show that the state has settled: on plain DOS the first call tries kReleaseVm and
    // then idles, while the next three only idle.
    for (int i = 0; i < 3; ++i) {
      host.calls.clear();
      ReleaseTimeSlice();
      EXPECT_EQ(host.GiveAways(), c.later);
      EXPECT_EQ(host.calls.back(), HC::kEnableInterrupts);
    }
  }
}

TEST(ReleaseTimeSlice, FallbackStaysEvenIfTheHostLaterAccepts) {
  FakeHost host;
  host.releaseSupported = false;
  DetectMultitasker(host);
  ReleaseTimeSlice();
  // The host would accept from here on, yet kReleaseVm must not even be tried. The refusal is
  // remembered until the next DetectMultitasker.
  host.releaseSupported = true;
  host.calls.clear();
  ReleaseTimeSlice();
  EXPECT_EQ(host.GiveAways(), std::vector<HC>{HC::kDosIdle});
}

// --- Waiting -----------------------------------------------------------------

// A host whose clocks step by one per read once their scripts are used up.
struct WaitCase {
  const char* name;
  uint8_t method;
  int16_t n;
  // Of the three scripts a row fills only the one its method reads. The first reading is the
  // starting value and the first different one is the edge; counting begins there.
  std::vector<BiosClockReading> bios;
  std::vector<uint8_t> hundredths;
  std::vector<uint32_t> ticks;
  int releases;
  int dateSets;
};

TEST(WaitTicks, CountsTheClockAsScripted) {
  // Hundredths follow 5.5 per tick with the fraction dropped: 9 ticks give 49.5, so 49, and 4 give
  // 22. In the wrap row the sums are 3, 9 and 24, so only the third release reaches 22. In the
  // low-word row 7 + 9 makes exactly 16 after two releases. The stall of 40000 would be -25536 as
  // a signed 16-bit number, and such a wait would go on. Over midnight the tick counter adds 3 + 4
  // + 1 + 1 = 9, taking a day as 1573040 ticks.
  const WaitCase cases[] = {
      // n of 0 or less: one clock change, then exactly one release.
      {"bios n=0", kBiosClockWait, 0, {{500, false}}, {}, {}, 1, 0},
      {"bios n<0", kBiosClockWait, -5, {{500, false}}, {}, {}, 1, 0},
      {"dos n=0", kDosTimeWait, 0, {}, {40}, {}, 1, 0},
      {"dos n<0", kDosTimeWait, -300, {}, {40}, {}, 1, 0},
      {"ticks n=0", kTickCounterWait, 0, {}, {}, {900}, 1, 0},
      {"ticks n<0", kTickCounterWait, -1, {}, {}, {900}, 1, 0},
      // One step per read: the releases equal the units to wait.
      {"bios 9 ticks", kBiosClockWait, 9, {{7, false}}, {}, {}, 9, 0},
      {"dos 9 ticks are 49 hundredths", kDosTimeWait, 9, {}, {10}, {}, 49, 0},
      {"dos 4 ticks are 22 hundredths", kDosTimeWait, 4, {}, {10}, {}, 22, 0},
      {"ticks 9", kTickCounterWait, 9, {}, {}, {77}, 9, 0},
      // The first phase polls without release until the clock changes.
      {"bios waits for the edge",
       kBiosClockWait,
       1,
       {{5, false}, {5, false}, {5, false}, {6, false}},
       {},
       {},
       1,
       0},
      {"dos waits for the edge",
       kDosTimeWait,
       0,
       {},
       {3, 3, 3, 3, 4},
       {},
       1,
       0},
      {"ticks wait for the edge",
       kTickCounterWait,
       1,
       {},
       {},
       {8, 8, 8, 9},
       1,
       0},
      // Hundredths wrap at 100: 96 -> 99 -> 5 -> 20 counts 3 + 6 + 15 = 24.
      {"dos wrap", kDosTimeWait, 4, {}, {95, 96, 99, 5, 20}, {}, 3, 0},
      // The low word wraps past FFFFh: FFF8h -> 0001h is 9 ticks.
      {"bios low-word wrap",
       kBiosClockWait,
       16,
       {{0xFFF0, false}, {0xFFF1, false}, {0xFFF8, false}, {0x0001, false}},
       {},
       {},
       2,
       0},
      // Midnight: from 00A0h (count 1800A0h) to 0005h is 10h + 5 ticks.
      {"bios midnight restart",
       kBiosClockWait,
       21,
       {{0x9F, false}, {0xA0, false}, {0x05, true}},
       {},
       {},
       1,
       1},
      {"bios midnight in both phases",
       kBiosClockWait,
       3,
       {{0xAF, true}, {0xAF, false}, {0x00, true}, {0x01, false}, {0x02, true}},
       {},
       {},
       3,
       3},
      // A backward step whose midnight report another reader took: ends early.
      {"bios restart without report",
       kBiosClockWait,
       500,
       {{0xA0, false}, {0xA1, false}, {0x02, false}},
       {},
       {},
       1,
       0},
      // A long stall (40000 ticks) ends the wait; it does not wrap the count.
      {"bios long stall",
       kBiosClockWait,
       9,
       {{10, false}, {11, false}, {40011, false}},
       {},
       {},
       1,
       0},
      // The tick count restarts at midnight: 1573035 -> 2 -> 3 -> 4 is 9 ticks.
      {"ticks over midnight",
       kTickCounterWait,
       9,
       {},
       {},
       {1573034, 1573035, 1573038, 2, 3, 4},
       4,
       0},
  };
  for (const WaitCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    DetectMultitasker(host);
    SetWaitMethod(c.method);
    host.biosReadings.assign(c.bios.begin(), c.bios.end());
    host.hundredths.assign(c.hundredths.begin(), c.hundredths.end());
    host.tickCounts.assign(c.ticks.begin(), c.ticks.end());
    host.calls.clear();
    WaitTicks(c.n);
    // Counting kReleaseVm alone is enough because this host accepts the call; after a refusal the
    // later releases would appear as DOS idle.
    EXPECT_EQ(host.Count(HC::kReleaseVm), c.releases);
    EXPECT_EQ(static_cast<int>(host.setDates.size()), c.dateSets);
    // Empty scripts prove that the wait read at least as far as the last scripted value and did
    // not end early with the right count by chance.
    EXPECT_TRUE(host.biosReadings.empty());
    EXPECT_TRUE(host.hundredths.empty());
    EXPECT_TRUE(host.tickCounts.empty());
  }
}

TEST(WaitTicks, MidnightReportsAdvanceTheDate) {
  FakeHost host;
  DetectMultitasker(host);
  // Needed because detection selects the DOS time method, and only the BIOS readings carry a
  // midnight report.
  SetWaitMethod(kBiosClockWait);
  host.date = {1999, 12, 31, 5};
  host.biosReadings = {{0xA0, false}, {0xA1, false}, {0x02, true}};
  // From A1h to 02h over midnight is 15 + 2 = 17 ticks, so the wait of 50 goes on past the script.
  // The single date set then shows that later readings without a report leave the date alone.
  WaitTicks(50);
  ASSERT_EQ(host.setDates.size(), 1u);
  EXPECT_EQ(host.date.year, 2000);
  EXPECT_EQ(host.date.month, 1);
  EXPECT_EQ(host.date.day, 1);
}

TEST(WaitTicks, UnknownMethodReturnsAtOnce) {
  // 3 is the first value beyond the known methods and 255 the largest the byte can hold.
  for (uint8_t method : {3, 7, 255}) {
    SCOPED_TRACE(method);
    FakeHost host;
    DetectMultitasker(host);
    SetWaitMethod(method);
    host.calls.clear();
    WaitTicks(9);
    EXPECT_TRUE(host.calls.empty());
    // Clock reads have counters of their own, so both checks together show that neither a call nor
    // a read took place.
    EXPECT_EQ(host.biosReads + host.hundredthsReads + host.tickReads, 0);
  }
}

// A wait on a clock that stands still after its edge, with an interrupt
// signal arriving during the first release.
void WaitThroughASignal() {
  ResetRuntimeForTests();
  InstallSignalHandlers();
  FakeHost host;
  DetectMultitasker(host);
  // With a step of 0 the clock stays at 2 once the script is used up. The edge from 1 to 2 ends
  // the first phase, but the 49 hundredths never pass, so only the signal can end this wait.
  host.hundredthsStep = 0;
  host.hundredths = {1, 2};
  host.onGiveAway = [] { raise(SIGTERM); };
  WaitTicks(9);
  // Reached only if the wait returns normally; exit code 0 then fails the expectation of 128 +
  // SIGTERM.
  _exit(0);
}

TEST(WaitTicks, PendingSignalEndsTheWait) {
  // The death test runs the function in a child process, so the signal handlers and the exit do
  // not touch the test program itself.
  EXPECT_EXIT(WaitThroughASignal(), ::testing::ExitedWithCode(128 + SIGTERM),
              "");
}

TEST(WaitTicks, LinuxHostIsPlainAndReleases) {
  LinuxHostServices host;
  DetectMultitasker(host);
  EXPECT_EQ(GetMultitaskerKind(), kNone);
  for (uint8_t method : {kBiosClockWait, kDosTimeWait, kTickCounterWait}) {
    SetWaitMethod(method);
    // A wait of 0 keeps the test short on real clocks: one clock change and one release for each
    // method.
    WaitTicks(0);
  }
  EXPECT_TRUE(HostReleaseWorks());
  EXPECT_LT(host.DosHundredths(), 100);
  // The count must stay below the length of a day, 1573040 ticks, the value at which the wait over
  // midnight wraps.
  EXPECT_LT(host.BiosTickCount(), 1573040u);
}

// --- The date ----------------------------------------------------------------

TEST(AdvanceDate, MovesOnOneDay) {
  struct Case {
    DosDate from, to;
  };
  // Row order matters for February: 1997 follows a leap year, so a length of 29 left over from
  // 1996 would give 29 February instead of 1 March.
  const Case cases[] = {
      {{1999, 12, 31}, {2000, 1, 1}},
      {{1996, 2, 28}, {1996, 2, 29}},
      {{1997, 2, 28}, {1997, 3, 1}},  // February rewritten after a leap year
      {{1996, 2, 29}, {1996, 3, 1}},
      {{1900, 2, 28}, {1900, 2, 29}},  // no century rule
      {{1995, 4, 30}, {1995, 5, 1}},
      {{1995, 1, 31}, {1995, 2, 1}},
      {{1995, 6, 15}, {1995, 6, 16}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from.year << "-" << int(c.from.month)
                                    << "-" << int(c.from.day));
    FakeHost host;
    DetectMultitasker(host);
    host.date = c.from;
    AdvanceDate();
    // Exactly one set is required, so a step that wrote the date twice would fail even if it ended
    // on the right day.
    ASSERT_EQ(host.setDates.size(), 1u);
    EXPECT_EQ(host.date.year, c.to.year);
    EXPECT_EQ(host.date.month, c.to.month);
    EXPECT_EQ(host.date.day, c.to.day);
  }
}

}  // namespace
}  // namespace torvex
