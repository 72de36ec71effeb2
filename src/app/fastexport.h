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
#include <vector>

#include "app/echooutcome.h"
#include "app/options.h"
#include "app/passmemory.h"
#include "app/textreader.h"
#include "app/textwriter.h"
#include "platform/files.h"
#include "platform/pstring.h"

namespace torvex {

class Console;
class FileService;
class HostServices;
struct Platform;

// What the pass's end tells: the counts by outcome of the lines of
// ECHOES.LST.
struct PassTally {
  int echoes = 0;  // lines examined
  int copied = 0;  // mail to export, entries copied
  int nothingNew = 0;
  int notValid = 0;       // no subboard of that name, or its .HDR did not open
  int notInSlexport = 0;  // mail to export, but no SLEXPORT.BAT line holds it
  // A line was left out: FSTEXPRT.BAT misses mail that is waiting.
  bool LeftOut() const { return notValid + notInSlexport > 0; }
};
// The one line a pass ends a log with:
//   torvex: 2027-01-04T21:40:02+00:00 pass ended: 12 echoes, 3 copied,
//   8 nothing new, 1 not a valid subboard; FSTEXPRT.BAT put in place; 0.04 s
// (one line; counts of 0 left out; "dry run ended" and "would be put in
// place" for a dry run; no time when time is empty).
std::string PassEndLine(const PassTally& t, bool dryRun, std::string_view time,
                        double seconds);

// What a pass writes, decided in one place from its options (WritesOf) and
// handed to each part of the pass that writes. A dry run writes none of it:
// its FSTEXPRT.BAT is kept in memory and shown after the report, and the
// files the real pass would keep up to date are only checked for whether
// they could be written.
struct PassWrites {
  bool batchOnDisk = true;  // FSTEXPRT.BAT put in place (else in memory)
  bool index = true;        // SUBBOARD.SQX saved when rebuilt or changed
  bool memory = true;       // FSTEXPRT.MEM written at the end
  // The guard file made, and what ended passes left of their temporary
  // files removed.
  bool tidy = true;
  // The files not written are checked for whether they could have been,
  // with a line for each that could not.
  bool probeUnwritten = false;
  bool DryRun() const { return !batchOnDisk; }
};
PassWrites WritesOf(const RunOptions& options);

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

// One run of the pass, built with what it works with. Several may run one
// after the other in a process, in the same directory or in others: each
// starts from nothing the one before left.
class ExportPass {
 public:
  ExportPass(FileService& files, Console& console, HostServices& host,
             const RunOptions& options);
  // With other writes than the options' (a harness's reference pass that
  // leaves the memory alone).
  ExportPass(FileService& files, Console& console, HostServices& host,
             const RunOptions& options, const PassWrites& writes);
  ExportPass(const Platform& platform, const RunOptions& options);
  ~ExportPass();
  ExportPass(const ExportPass&) = delete;
  ExportPass& operator=(const ExportPass&) = delete;

  // The pass itself. First of all it checks that FSTEXPRT.BAT can be put in
  // place at all: when not, it ends the program with a line naming the
  // reason and exit code 73, in a dry run too. On a normal end it returns
  // with FSTEXPRT.BAT, ECHOES.LST and SLEXPORT.BAT still open; on its
  // handled failures (ECHOES.LST, SLEXPORT.BAT, CONFIG.SL2 or SUBBOARD.SL2
  // cannot be opened) it ends the program itself with exit code 66, after
  // its message and, on stderr, a line naming the file, its host path and
  // the host's text. An echo skipped because its .HDR file cannot be opened
  // gets such a line too.
  //
  // Verbose: after the pass, one line per ECHOES.LST line with its outcome,
  // and a line with the counts. Dry run: the same pass and report, but no
  // file is created, changed or replaced; FSTEXPRT.BAT is written into
  // memory and shown after the report, and the subboard index is not saved:
  // instead, a subboard index that the real pass would save, and
  // FSTEXPRT.MEM, are checked for whether they could be written, with a line
  // for each that could not.
  //
  // Needs the modules started in the program's order (StartModules,
  // app/startup.h); the modules' state a pass uses is set back at its start.
  void Run();

  // Closes ECHOES.LST, SLEXPORT.BAT and FSTEXPRT.BAT, in that order (so
  // FSTEXPRT.BAT is in place once it returns), then lets the one-pass guard
  // go; harmless on files that are not open.
  void Finish();

  // What the pass made of the lines of ECHOES.LST, by outcome.
  const PassTally& Tally() const { return tally_; }
  const PassWrites& Writes() const { return writes_; }
  const PassMemory& Memory() const { return memory_; }

 private:
  // What became of each line of ECHOES.LST, for the verbose report.
  enum class Outcome { kMail, kNothingNew, kNotValid, kNotInSlexport };
  struct EchoResult {
    std::string name;
    Outcome outcome;
    std::string why;  // the file at fault, when one was
  };

  void CheckFastExportWritable();
  void TakePassGuard();
  void StartModulesForPass();
  void OpenInputs();
  void ExamineLine(const PString& name);
  EchoOutcome ExamineEcho(const PString& name, std::string* failure);
  bool HasUnexportedMessage();
  void AdviseEchoesAhead();
  void OpenSlexportForCopy();
  bool CopyExportEntryFound(const PString& name);
  void CheckFilesKeptWritable();
  void ShowVerboseReport();
  void ShowDryRunBatch();
  void EndRow();
  void Count(Outcome o);
  [[noreturn]] void GiveUp(std::string_view message, const std::string& detail,
                           bool closeEchoes, bool closeSlexport,
                           bool closeConfig);
  std::string OpenFailure(std::string_view dosName, int code);
  std::string DirectoryFailure();
  std::string CannotCreate(std::string_view what, std::string_view dosName,
                           int code);

  // The exit handlers' work, on the pass that runs.
  static void InstallBatchAtStop();
  static void ReleaseGuardAtStop();

  FileService& files_;
  Console& console_;
  HostServices& host_;
  const RunOptions options_;
  const PassWrites writes_;
  PassMemory memory_;

  // The pass's three text files, closed by Finish after a normal end.
  TextWriter fstexprt_;
  TextReader echoes_;
  TextReader slexport_;
  // SLEXPORT.BAT held whole by the copies (OpenSlexportForCopy), as of
  // slexportId_; slexportNoStamp_: its directory gave no stamp this pass.
  bool slexportHeld_ = false;
  FileIdentity slexportId_;
  bool slexportNoStamp_ = false;

  DotColourGenerator colours_;
  PassTally tally_;
  std::vector<EchoResult> results_;
  // The screen row in progress holds text (the dots of the pass).
  bool rowOpen_ = false;
  // The lines after the current one of ECHOES.LST already named to the
  // message base for fetching ahead.
  int advised_ = 0;
  bool guardHeld_ = false;
};

// For tests, with the run-time's handlers forgotten: the next pass chains
// its exit handlers again.
void ResetFastExportForTests();

}  // namespace torvex
