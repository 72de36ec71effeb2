#include "app/fastexport.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "app/options.h"
#include "app/passmemory.h"
#include "app/textreader.h"
#include "app/textwriter.h"
#include "bbs/config/config.h"
#include "bbs/msgbase/msgbase.h"
#include "bbs/sharedfile/sharedfile.h"
#include "bbs/subboards/subboards.h"
#include "mem/blockstore.h"
#include "platform/console.h"
#include "platform/host.h"
#include "platform/platform.h"
#include "platform/report.h"
#include "platform/runtime.h"

namespace torvex {
namespace {

constexpr std::string_view kPassPlace = "WriteFastExportBatch";
constexpr std::string_view kCopyPlace = "CopyExportEntry";
constexpr std::string_view kClosePlace = "CloseFastExportFiles";

constexpr std::string_view kSlexportName = "SLEXPORT.BAT";

// The pass's three text files, closed by the program after a normal end.
FileService* g_files = nullptr;
TextWriter g_fstexprt;
TextReader g_echoes;
TextReader g_slexport;
Console* g_console = nullptr;
DotColourGenerator g_colours;
RunOptions g_options;
// The screen row in progress holds text (the dots of the pass).
bool g_rowOpen = false;
bool g_exitChained = false;  // FastExportExit is on the exit-handler chain

// What became of each line of ECHOES.LST, for the verbose report.
enum class Outcome { kMail, kNothingNew, kNotValid, kNotInSlexport };
struct EchoResult {
  std::string name;
  Outcome outcome;
  std::string why;  // the file at fault, when one was
};
std::vector<EchoResult> g_results;

// A dry run's FSTEXPRT.BAT, shown after the report: the bytes the file
// would hold.
void ShowDryRunBatch() {
  if (!g_options.dryRun) return;
  FlushText(g_fstexprt, kPassPlace);
  if (g_rowOpen) g_console->WriteLn();
  g_rowOpen = false;
  g_console->Write(g_fstexprt.kept);
  g_console->Flush();
}

constexpr std::string_view kFastExportName = "FSTEXPRT.BAT";
// The one-pass guard, in the BBS directory, removed at the pass's end.
constexpr std::string_view kPassGuardName = "FSTEXPRT.LCK";
bool g_guardChained = false;  // ReleasePassGuard is on the exit-handler chain
void ReleasePassGuard() {
  if (g_files != nullptr) g_files->ReleasePassDirectory();
}

// At a fatal stop or an interrupt, FSTEXPRT.BAT becomes what the pass had
// written of it by then: its first lines and the whole entries.
void FastExportExit() { InstallText(g_fstexprt, kClosePlace); }

// A handled failure: its message alone on a cleared screen, in the colour
// the program started with (nothing has changed it yet), on stderr the file
// and what the host said, the files named closed, exit code 66.
[[noreturn]] void GiveUp(std::string_view message, const std::string& detail,
                         bool closeEchoes, bool closeSlexport, bool closeConfig) {
  g_console->ClrScr();
  g_console->WriteLn(message);
  FatalLine(detail);
  ShowDryRunBatch();
  CloseText(g_fstexprt, kPassPlace);
  if (closeEchoes) CloseText(g_echoes, kPassPlace);
  if (closeSlexport) CloseText(g_slexport, kPassPlace);
  if (closeConfig) CloseConfig();
  Halt(exitcode::kNoInput);
}

std::string OpenFailure(std::string_view dosName, int code) {
  return FailureLine(*g_files, "cannot open", dosName, code);
}

// SUBBOARD.SL2 opens but is refused: its header's record size, or no room
// for the index.
std::string DirectoryFailure() {
  const SharedFile& f = SubboardDirectory().File;
  PString name = FileNameOf(f.file);
  int code = LastIoError();
  if (code != 0) return OpenFailure(name.View(), code);
  HostFailure h = g_files->Explain(name.View());
  h.cause = f.RecordSize == 0 || f.RecordSize > kMaxSubboardRecord
                ? "record size " + std::to_string(f.RecordSize) +
                      " in its header is not that of a subboard directory"
                : "no room for its index in memory";
  return FailureLine("cannot use", name.View(), h, 0);
}

void EndRow() {
  g_console->WriteLn();
  g_rowOpen = false;
}

// The name as the report shows it: in quotes when blanks at either end, or
// nothing at all, would not be seen.
std::string Shown(const std::string& name) {
  if (!name.empty() && name.front() != ' ' && name.back() != ' ') return name;
  return "\"" + name + "\"";
}

void ShowVerboseReport() {
  Console& con = *g_console;
  if (g_rowOpen) EndRow();
  con.TextColor(7);
  int counts[4] = {};
  for (const EchoResult& r : g_results) {
    ++counts[static_cast<int>(r.outcome)];
    std::string line = Shown(r.name) + ": ";
    switch (r.outcome) {
      case Outcome::kMail:
        line += "mail to export";
        break;
      case Outcome::kNothingNew:
        line += "nothing new";
        break;
      case Outcome::kNotValid:
        line += "not a valid subboard (" + r.why + ")";
        break;
      case Outcome::kNotInSlexport:
        line += "not in SLEXPORT.BAT (mail to export, but no line there holds "
                "the name as written)";
        break;
    }
    con.WriteLn(line);
  }
  auto n = [&](Outcome o) { return std::to_string(counts[static_cast<int>(o)]); };
  con.WriteLn(std::to_string(g_results.size()) + " echoes: " + n(Outcome::kMail) +
              " to export, " + n(Outcome::kNothingNew) + " nothing new, " +
              n(Outcome::kNotValid) + " not valid, " + n(Outcome::kNotInSlexport) +
              " not in SLEXPORT.BAT");
}

// Whether the open base's range holds a message whose header is found and
// not yet exported; the lookups stop at the first one. (The message base
// runs the lookups of the range for us, skipping the numbers that no record
// can match.)
bool HasUnexportedMessage() {
  const SubboardHeader& h = CurrentBase().BoardHeader;
  return FindUnexportedMessage(h.FirstMessage(), h.LastMessage());
}

// Echoes a few lines ahead are named to the message base, which has their
// header files fetched from the disk meanwhile when the pass reads from it;
// only the lines ECHOES.LST's reading holds already are looked at, and an
// echo the pass's memory holds unchanged is left out: its file will not be
// read.
// g_advised: the lines after the current one already named.
constexpr int kAhead = 8;
int g_advised = 0;

void AdviseEchoesAhead() {
  // A pass that has found every file in the host's cache gives no hints:
  // the names ahead are not even looked at.
  if (!PrefetchingMessageBases()) return;
  PString ahead[kAhead];
  int next = PeekTextLines(g_echoes, ahead, kAhead);
  PString fileName;
  for (int i = g_advised; i < next; ++i)
    if (MessageBaseFileAhead(ahead[i], &fileName) && !RemembersUnchanged(ahead[i], fileName))
      PrefetchMessageBaseFile(fileName);
  g_advised = std::max(g_advised, next);
}

// Looks the echo up and finds whether it holds unexported mail: from the
// pass's memory when its header file is unchanged since a pass read it,
// otherwise by opening and reading the file. Either way the lookups, the
// index entry and the screen come out the same. The base is left for the
// caller to close.
//
// An echo whose header file cannot be opened gets, in *failure, the line
// for stderr that names the file.
EchoOutcome ExamineEcho(const PString& name, std::string* failure) {
  const MessageBase& base = CurrentBase();
  PString fileName;
  // An open, and the reads after it, leave the shared-file layer's last
  // result at 0; an echo is taken from the memory only where it stands at 0
  // already, so that the report at the program's end is the same. The
  // memory may also know what the lookup's read of the directory record
  // would give (its header file's name): then nothing is read at all.
  RecalledEcho recalled;
  const uint16_t record = ExactLookupRecord(name);
  if (LastIoError() == 0 && RecallEchoByName(name, record, &fileName, &recalled)) {
    CloseMessageBase();
    LookupAnsweredByRecord();
    AdoptMessageBaseHeader(name, recalled.header);
    return recalled.outcome;
  }
  if (!FindMessageBaseFile(name, &fileName))
    return EchoOutcome::kNotASubboard;
  EchoLookedUp(record);
  if (LastIoError() == 0 && RecallEcho(name, fileName, &recalled)) {
    AdoptMessageBaseHeader(name, recalled.header);
    return recalled.outcome;
  }
  OpeningEcho(fileName);
  if (!OpenFoundMessageBase(name, fileName)) {
    *failure = OpenFailure(fileName.View(), LastIoError());
    return EchoOutcome::kNotASubboard;
  }
  AdviseEchoesAhead();
  ReadingEcho(name, fileName, base.HdrFile.file.handle);
  EchoOutcome outcome = HasUnexportedMessage() ? EchoOutcome::kUnexportedMail
                                               : EchoOutcome::kNothingToExport;
  EchoRead(base.BoardHeader, outcome);
  return outcome;
}

// SLEXPORT.BAT as the copies read it. Every copy reads the file that
// stands under the name at that moment: the pass may have waited long on a
// node's lock since the last copy, and a SLEXPORT.BAT replaced, rewritten
// or deleted meanwhile is the one that counts now. So that this costs a
// stat a copy and not a read of the whole file, the file is held in memory
// once read, with the identity (device, inode, size, change and
// modification times) its open found; a copy whose stat of the name gives
// that identity again takes the lines from memory, and any other copy
// opens the file anew and reads it, as every copy once did (a name that
// has gone fails there, as the open did). The text is held only when both
// of its times are older than a stamp of its directory taken before the
// open: a write after the stamp gives the file a later change time, while
// one on the tick of the times the open found could leave them as they
// were. A directory that gives no stamp (a file system whose status may
// be stale) and a file above kHeldSlexportLimit are read anew by every copy.
constexpr int64_t kHeldSlexportLimit = 8 << 20;
bool g_slexportHeld = false;     // g_slexport holds the file whole, as of:
FileIdentity g_slexportId;
bool g_slexportNoStamp = false;  // its directory gave no stamp this pass

// Opens SLEXPORT.BAT for a copy, at its start.
void OpenSlexportForCopy() {
  FileIdentity now;
  if (g_slexportHeld && g_files->Identify(kSlexportName, &now) == 0 &&
      now == g_slexportId) {
    RereadHeldText(g_slexport);
    return;
  }
  g_slexportHeld = false;
  FileService::DirectoryStamp stamp;
  if (!g_slexportNoStamp) {
    stamp = g_files->StampDirectoryOf(kSlexportName);
    g_slexportNoStamp = stamp.refused != FileService::StampRefusal::kNone;
  }
  CloseText(g_slexport, kCopyPlace);
  int code = OpenTextForReading(*g_files, kSlexportName, g_slexport);
  if (code != 0) RunError(code, kCopyPlace, OpenFailure(kSlexportName, code));
  if (g_slexportNoStamp) return;
  FileIdentity id;
  if (!g_files->IdentityAtOpen(g_slexport.handle, &id) &&
      g_files->IdentifyHandle(g_slexport.handle, &id) != 0)
    return;
  if (id.device != stamp.device || id.changedNs >= stamp.ns ||
      id.modifiedNs >= stamp.ns || id.size != g_slexport.size)
    return;
  if (!HoldTextWhole(g_slexport, kHeldSlexportLimit, kCopyPlace)) return;
  // Held only as the open found it: one that shrank while it was read is
  // read anew by the next copy.
  g_slexportHeld = g_slexport.size == id.size;
  g_slexportId = id;
}

// CopyExportEntry, telling whether the name was found, for the verbose
// report.
bool CopyExportEntryFound(const PString& name) {
  bool found = false;
  OpenSlexportForCopy();
  PString line, next;
  // Every line that holds the name (none when it is empty), with the line
  // after it; the lines in between are searched, not taken one by one.
  while (ReadTextLineHolding(g_slexport, name.View(), line, kCopyPlace)) {
    found = true;
    ReadTextLine(g_slexport, next, kCopyPlace);  // empty at the end
    WriteTextLine(g_fstexprt, line.View());
    WriteTextLine(g_fstexprt, next.View());
    WriteTextLine(g_fstexprt, "cls");
  }
  FlushText(g_fstexprt, kCopyPlace);
  if (!found) {
    g_console->Write(name.View());
    g_console->WriteLn(" is not in your SLEXPORT.BAT file!");
    g_rowOpen = false;
  }
  return found;
}

// --- What the pass's end tells -----------------------------------------------
// The counts by outcome, for the exit code and the closing line of a log,
// and the checks that FSTEXPRT.BAT and the files the pass keeps up to date
// can be written, which a dry run makes instead of writing them.

PassTally g_tally;

void Tally(Outcome o) {
  ++g_tally.echoes;
  switch (o) {
    case Outcome::kMail: ++g_tally.copied; break;
    case Outcome::kNothingNew: ++g_tally.nothingNew; break;
    case Outcome::kNotValid: ++g_tally.notValid; break;
    case Outcome::kNotInSlexport: ++g_tally.notInSlexport; break;
  }
}

// The line for a file that could not be made: the host's words of the
// failure in its directory when they are the ones of the code.
std::string CannotCreate(std::string_view what, std::string_view dosName, int code) {
  HostFailure h = g_files->Explain(dosName);
  if (HostFailure there = g_files->Explain(); h.code != code && there.code == code) {
    h.cause = there.cause;
    h.code = code;
  }
  return FailureLine(what, dosName, h, code);
}

// Before anything else of the pass: a FSTEXPRT.BAT that could never be put
// in place stops it at once, with the reason, and the code that says so.
void CheckFastExportWritable() {
  int code = g_files->ProbeReplace(kFastExportName, true);
  if (code == 0) return;
  FatalLine(CannotCreate("cannot create", kFastExportName, code));
  Halt(exitcode::kCantCreate);
}

// A dry run's account of the files the real pass would write at its end:
// the subboard index when the pass rebuilt or changed it (the same line the
// real pass's save gives) and the pass's memory.
void CheckFilesKeptWritable() {
  CheckSubboardIndexSavable();
  if (int code = g_files->ProbeReplace(kPassMemoryName, false); code != 0)
    FatalLine(CannotCreate("cannot create", kPassMemoryName, code) +
              "; the next pass reads every echo");
}

}  // namespace

PassTally LastPassTally() { return g_tally; }

std::string PassEndLine(const PassTally& t, bool dryRun, std::string_view time,
                        double seconds) {
  std::string line = "torvex: ";
  if (!time.empty()) line += std::string(time) + " ";
  line += dryRun ? "dry run ended: " : "pass ended: ";
  line += std::to_string(t.echoes) + (t.echoes == 1 ? " echo" : " echoes");
  const std::pair<int, const char*> parts[] = {
      {t.copied, "copied"},
      {t.nothingNew, "nothing new"},
      {t.notValid, "not a valid subboard"},
      {t.notInSlexport, "not in SLEXPORT.BAT"},
  };
  for (const auto& [n, what] : parts)
    if (n > 0) line += ", " + std::to_string(n) + " " + what;
  line += dryRun ? "; FSTEXPRT.BAT would be put in place; "
                 : "; FSTEXPRT.BAT put in place; ";
  char secs[32];
  std::snprintf(secs, sizeof secs, "%.2f s", seconds);
  return line + secs;
}

void CopyExportEntry(const PString& name) { CopyExportEntryFound(name); }

void WriteFastExportBatch(Platform& platform, const RunOptions& options) {
  FileService& files = *platform.files;
  g_files = &files;
  g_console = platform.console;
  g_options = options;
  g_results.clear();
  g_tally = PassTally{};
  g_rowOpen = false;
  Console& con = *g_console;

  // One pass at a time in a directory: a second one would write the same
  // FSTEXPRT.BAT and TEMPF.$$$. It changes nothing and says so.
  // First what the pass's end needs: a pass that could never put
  // FSTEXPRT.BAT in place says so before it starts.
  CheckFastExportWritable();
  // The guard is a file of the pass's own that only a user who may write
  // the directory can make or lock. A dry run writes nothing and makes no
  // guard, but waits its turn behind a pass that holds one.
  switch (int code = files.LockPassDirectory(kPassGuardName, !options.dryRun,
                                             kFastExportName)) {
    case 0:
      break;
    case io::kLockViolation:
      FatalLine("torvex: another EXPORT pass is running in this directory");
      Halt(exitcode::kTryAgain);
    default:
      FatalLine(FailureLine(files, "cannot lock", kPassGuardName, code));
      FatalLine("torvex: no EXPORT pass runs without the guard against a second one");
      Halt(exitcode::kNoPermission);
  }
  if (!g_guardChained) {
    InstallExitHandler(ReleasePassGuard);
    g_guardChained = true;
  }
  // A dry run removes nothing, not even what ended passes left.
  if (!options.dryRun) {
    files.RemoveStrayTemps(kFastExportName);
    RemoveStrayScratchFiles();
  }

  g_colours.Seed(platform.host->BiosTickCount());

  // A dry run changes no file: FSTEXPRT.BAT is written into memory and the
  // subboard index is never saved.
  if (options.dryRun) {
    OpenTextInMemory(kFastExportName, g_fstexprt);
    SetSubboardIndexSaving(false);
  } else {
    // Written aside and put in place at the pass's end, whatever the end: a
    // node that runs FSTEXPRT.BAT meanwhile runs the last whole one.
    CreateReplacement(files, kFastExportName, kPassPlace, g_fstexprt);
  }
  if (!g_exitChained) {
    InstallExitHandler(FastExportExit);
    g_exitChained = true;
  }
  WriteTextLine(g_fstexprt, "@echo off");
  WriteTextLine(g_fstexprt, "cls");
  FlushText(g_fstexprt, kPassPlace);

  if (int code = OpenTextForReading(files, "ECHOES.LST", g_echoes); code != 0)
    GiveUp("Your ECHOES.LST file could not be found!",
           OpenFailure("ECHOES.LST", code), false, false, false);
  g_slexportHeld = false;
  g_slexportNoStamp = false;
  if (int code = OpenTextForReading(files, kSlexportName, g_slexport); code != 0)
    GiveUp("Your SLEXPORT.BAT file could not be opened!",
           OpenFailure(kSlexportName, code), true, false, false);
  if (!OpenConfig())
    GiveUp("Your CONFIG.SL2 file could not be opened!",
           OpenFailure(Concat(BbsPath(), "CONFIG.SL2").View(), 0), true, true,
           false);
  if (!OpenSubboardDirectory())
    GiveUp("Your SUBBOARD.SL2 file could not be opened!", DirectoryFailure(),
           true, true, true);

  const SubboardDirectoryState& directory = SubboardDirectory();
  LoadPassMemory(files, directory.File.file.name.View(),
                 directory.directoryKnown ? &directory.directoryAtOpen : nullptr,
                 directory.File.file.handle);
  con.ClrScr();
  con.TextColor(15);
  con.WriteLn("TORVEX v2.5 by the TORVEX authors");
  con.WriteLn();
  con.Write("Processing Conferences");
  g_rowOpen = true;

  PString name;
  g_advised = 0;
  while (!TextEof(g_echoes, kPassPlace)) {
    // Each echo is a safe point for an interrupt: lookups of names that are
    // no subboard read no data file, and so reach no other safe point.
    PollSignals();
    con.TextColor(g_colours.Next());
    con.Write(".");
    g_rowOpen = true;
    ReadTextLine(g_echoes, name, kPassPlace);
    if (g_advised > 0) --g_advised;
    EchoResult result{name.Str(), Outcome::kNothingNew, {}};
    std::string failure;
    switch (ExamineEcho(name, &failure)) {
      case EchoOutcome::kUnexportedMail:
        result.outcome = CopyExportEntryFound(name) ? Outcome::kMail
                                                    : Outcome::kNotInSlexport;
        break;
      case EchoOutcome::kNothingToExport:
        break;
      case EchoOutcome::kNotASubboard:
        result.outcome = Outcome::kNotValid;
        // Without "torvex: ".
        result.why = failure.empty() ? "no subboard of that name"
                                     : failure.substr(failure.find(' ') + 1);
        con.Write(name.View());
        con.WriteLn(" is not a valid subboard!");
        g_rowOpen = false;
        // After the screen's line, which it must not break in a log.
        if (!failure.empty()) FatalLine(failure);
        break;
    }
    Tally(result.outcome);
    if (options.verbose) g_results.push_back(std::move(result));
    CloseMessageBase();
  }

  if (options.dryRun) CheckFilesKeptWritable();
  CloseSubboardDirectory();
  SavePassMemory();
  if (options.verbose) ShowVerboseReport();
  ShowDryRunBatch();
}

void WriteFastExportBatch(Platform& platform) {
  WriteFastExportBatch(platform, RunOptions{});
}

void CloseFastExportFiles() {
  CloseText(g_echoes, kClosePlace);
  CloseText(g_slexport, kClosePlace);
  CloseText(g_fstexprt, kClosePlace);
}

void ResetFastExportForTests() {
  g_exitChained = false;
  g_guardChained = false;
}

}  // namespace torvex
