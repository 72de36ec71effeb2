// The unattended pass started with the word EXPORT: FSTEXPRT.BAT with the
// SLEXPORT.BAT entries of only the echoes that hold unexported mail.
//
// Needs the modules started in the program's order (StartModules,
// app/startup.h).
//
// An echo whose header file is unchanged since a pass read it is taken from
// the pass's memory, FSTEXPRT.MEM (passmemory.h), instead of being read
// again; the outcome is the same.
//
// FSTEXPRT.BAT is written in whole pieces: its two first lines at once, then
// each copied echo's lines together, so whatever stops the program, the file
// ends after a whole entry.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/pstring.h"

namespace torvex {

struct Platform;
struct RunOptions;

// Runs the pass. First of all it checks that FSTEXPRT.BAT can be put in
// place at all: when not, it ends the program with a line naming the reason
// and exit code 73, in a dry run too. On a normal end it returns with
// FSTEXPRT.BAT, ECHOES.LST and SLEXPORT.BAT still open; on its handled
// failures (ECHOES.LST,
// SLEXPORT.BAT, CONFIG.SL2 or SUBBOARD.SL2 cannot be opened) it ends the
// program itself with exit code 66, after its message and, on stderr, a
// line naming the file, its host path and the host's text. An echo skipped
// because its .HDR file cannot be opened gets such a line too.
//
// Verbose: after the pass, one line per ECHOES.LST line with its outcome,
// and a line with the counts. Dry run: the same pass and report, but no
// file is created, changed or replaced; FSTEXPRT.BAT is written into memory
// and shown after the report, and the subboard index is not saved: instead,
// a subboard index that the real pass would save, and FSTEXPRT.MEM, are
// checked for whether they could be written, with a line for each that
// could not.
void WriteFastExportBatch(Platform& platform, const RunOptions& options);
void WriteFastExportBatch(Platform& platform);  // no options
// What the last pass made of the lines of ECHOES.LST, by outcome.
struct PassTally {
  int echoes = 0;        // lines examined
  int copied = 0;        // mail to export, entries copied
  int nothingNew = 0;
  int notValid = 0;      // no subboard of that name, or its .HDR did not open
  int notInSlexport = 0; // mail to export, but no SLEXPORT.BAT line holds it
  // A line was left out: FSTEXPRT.BAT misses mail that is waiting.
  bool LeftOut() const { return notValid + notInSlexport > 0; }
};
PassTally LastPassTally();
// The one line a pass ends a log with:
//   torvex: 2027-01-04T21:40:02+00:00 pass ended: 12 echoes, 3 copied,
//   8 nothing new, 1 not a valid subboard; FSTEXPRT.BAT put in place; 0.04 s
// (one line; counts of 0 left out; "dry run ended" and "would be put in
// place" for a dry run; no time when time is empty).
std::string PassEndLine(const PassTally& t, bool dryRun, std::string_view time,
                        double seconds);

// Closes ECHOES.LST, SLEXPORT.BAT and FSTEXPRT.BAT, in that order; harmless
// on files that are not open.
void CloseFastExportFiles();
// For tests, with the run-time's handlers forgotten: the next pass chains
// its exit handler again.
void ResetFastExportForTests();

// Opens SLEXPORT.BAT again from its start (a failure is the run-time error
// stop at CopyExportEntry) and copies every line that holds name (as a
// substring, case counting; an empty name is found nowhere), with the line
// after it and a "cls", into FSTEXPRT.BAT; reports on the console a name it
// does not find. The pass's files must be open.
void CopyExportEntry(const PString& name);

// The colours of the progress dots: 1 to 15, each equally likely. The pass
// seeds it from the time of day (the BIOS tick count).
class DotColourGenerator {
 public:
  void Seed(uint32_t seed) { state_ = seed; }
  int Next() {
    state_ = state_ * 134775813u + 1u;
    return 1 + static_cast<int>((static_cast<uint64_t>(state_) * 15u) >> 32);
  }

 private:
  uint32_t state_ = 0;
};

}  // namespace torvex
