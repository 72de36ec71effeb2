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
constexpr std::string_view kFastExportName = "FSTEXPRT.BAT";
// The one-pass guard, in the BBS directory, removed at the pass's end.
constexpr std::string_view kPassGuardName = "FSTEXPRT.LCK";

// Echoes a few lines ahead are named to the message base for fetching.
constexpr int kAhead = 8;
// The largest SLEXPORT.BAT the copies hold in memory.
constexpr int64_t kHeldSlexportLimit = 8 << 20;

// The exit handlers of the pass find the pass that runs through `running`,
// which the pass sets at its start and clears when it is done; each handler
// is chained once in a run of the program, before the first pass needs it.
struct PassHandlers {
  ExportPass* running = nullptr;
  bool guardChained = false;  // the guard's release is on the chain
  bool batchChained = false;  // FSTEXPRT.BAT's install is on the chain
};
PassHandlers g_handlers;

// The name as the report shows it: in quotes when blanks at either end, or
// nothing at all, would not be seen.
std::string Shown(const std::string& name) {
  if (!name.empty() && name.front() != ' ' && name.back() != ' ') return name;
  return "\"" + name + "\"";
}

}  // namespace

PassWrites WritesOf(const RunOptions& options) {
  PassWrites w;
  if (options.dryRun) {
    w.batchOnDisk = false;
    w.index = false;
    w.memory = false;
    w.tidy = false;
    w.probeUnwritten = true;
  }
  return w;
}

ExportPass::ExportPass(FileService& files, Console& console, HostServices& host,
                       const RunOptions& options)
    : ExportPass(files, console, host, options, WritesOf(options)) {}

ExportPass::ExportPass(FileService& files, Console& console, HostServices& host,
                       const RunOptions& options, const PassWrites& writes)
    : files_(files),
      console_(console),
      host_(host),
      options_(options),
      writes_(writes),
      // --full: read every header file, whatever the memory holds (and
      // write the memory anew).
      memory_(files, !options.full, writes.memory) {}

ExportPass::ExportPass(const Platform& platform, const RunOptions& options)
    : ExportPass(*platform.files, *platform.console, *platform.host, options) {}

ExportPass::~ExportPass() {
  if (g_handlers.running == this) g_handlers.running = nullptr;
}

// At a fatal stop or an interrupt, FSTEXPRT.BAT becomes what the pass had
// written of it by then: its first lines and the whole entries.
void ExportPass::InstallBatchAtStop() {
  if (g_handlers.running != nullptr)
    InstallText(g_handlers.running->fstexprt_, kClosePlace);
}

void ExportPass::ReleaseGuardAtStop() {
  ExportPass* p = g_handlers.running;
  if (p != nullptr && p->guardHeld_) {
    p->guardHeld_ = false;
    p->files_.ReleasePassDirectory();
  }
}

// A dry run's FSTEXPRT.BAT, shown after the report: the bytes the file
// would hold.
void ExportPass::ShowDryRunBatch() {
  if (writes_.batchOnDisk) return;
  FlushText(fstexprt_, kPassPlace);
  if (rowOpen_) console_.WriteLn();
  rowOpen_ = false;
  console_.Write(fstexprt_.kept);
  console_.Flush();
}

// A handled failure: its message alone on a cleared screen, in the colour
// the program started with (nothing has changed it yet), on stderr the file
// and what the host said, the files named closed, exit code 66.
void ExportPass::GiveUp(std::string_view message, const std::string& detail,
                        bool closeEchoes, bool closeSlexport,
                        bool closeConfig) {
  console_.ClrScr();
  console_.WriteLn(message);
  FatalLine(detail);
  ShowDryRunBatch();
  CloseText(fstexprt_, kPassPlace);
  if (closeEchoes) CloseText(echoes_, kPassPlace);
  if (closeSlexport) CloseText(slexport_, kPassPlace);
  if (closeConfig) CloseConfig();
  Halt(exitcode::kNoInput);
}

std::string ExportPass::OpenFailure(std::string_view dosName, int code) {
  return FailureLine(files_, "cannot open", dosName, code);
}

// SUBBOARD.SL2 opens but is refused: its header's record size, or no room
// for the index.
std::string ExportPass::DirectoryFailure() {
  const SharedFile& f = SubboardDirectory().File;
  PString name = FileNameOf(f.file);
  int code = LastIoError();
  if (code != 0) return OpenFailure(name.View(), code);
  HostFailure h = files_.Explain(name.View());
  h.cause = f.RecordSize == 0 || f.RecordSize > kMaxSubboardRecord
                ? "record size " + std::to_string(f.RecordSize) +
                      " in its header is not that of a subboard directory"
                : "no room for its index in memory";
  return FailureLine("cannot use", name.View(), h, 0);
}

void ExportPass::EndRow() {
  console_.WriteLn();
  rowOpen_ = false;
}

void ExportPass::ShowVerboseReport() {
  Console& con = console_;
  if (rowOpen_) EndRow();
  con.TextColor(7);
  int counts[4] = {};
  for (const EchoResult& r : results_) {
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
        line +=
            "not in SLEXPORT.BAT (mail to export, but no line there holds "
            "the name as written)";
        break;
    }
    con.WriteLn(line);
  }
  auto n = [&](Outcome o) {
    return std::to_string(counts[static_cast<int>(o)]);
  };
  con.WriteLn(std::to_string(results_.size()) + " echoes: " +
              n(Outcome::kMail) + " to export, " + n(Outcome::kNothingNew) +
              " nothing new, " + n(Outcome::kNotValid) + " not valid, " +
              n(Outcome::kNotInSlexport) + " not in SLEXPORT.BAT");
}

// Whether the open base's range holds a message whose header is found and
// not yet exported; the lookups stop at the first one. (The message base
// runs the lookups of the range for us, skipping the numbers that no record
// can match.)
bool ExportPass::HasUnexportedMessage() {
  const SubboardHeader& h = CurrentBase().BoardHeader;
  return FindUnexportedMessage(h.FirstMessage(), h.LastMessage());
}

// Echoes a few lines ahead are named to the message base, which has their
// header files fetched from the disk meanwhile when the pass reads from it;
// only the lines ECHOES.LST's reading holds already are looked at, and an
// echo the pass's memory holds unchanged is left out: its file will not be
// read.
void ExportPass::AdviseEchoesAhead() {
  // A pass that has found every file in the host's cache gives no hints:
  // the names ahead are not even looked at.
  if (!PrefetchingMessageBases()) return;
  PString ahead[kAhead];
  int next = PeekTextLines(echoes_, ahead, kAhead);
  PString fileName;
  for (int i = advised_; i < next; ++i)
    if (MessageBaseFileAhead(ahead[i], &fileName) &&
        !memory_.RemembersUnchanged(ahead[i], fileName))
      PrefetchMessageBaseFile(fileName);
  advised_ = std::max(advised_, next);
}

// Looks the echo up and finds whether it holds unexported mail: from the
// pass's memory when its header file is unchanged since a pass read it,
// otherwise by opening and reading the file. Either way the lookups, the
// index entry and the screen come out the same. The base is left for the
// caller to close.
//
// An echo whose header file cannot be opened gets, in *failure, the line
// for stderr that names the file.
EchoOutcome ExportPass::ExamineEcho(const PString& name, std::string* failure) {
  const MessageBase& base = CurrentBase();
  PString fileName;
  // An open, and the reads after it, leave the shared-file layer's last
  // result at 0; an echo is taken from the memory only where it stands at 0
  // already, so that the report at the program's end is the same. The
  // memory may also know what the lookup's read of the directory record
  // would give (its header file's name): then nothing is read at all.
  RecalledEcho recalled;
  const uint16_t record = ExactLookupRecord(name);
  if (LastIoError() == 0 &&
      memory_.RecallEchoByName(name, record, &fileName, &recalled)) {
    CloseMessageBase();
    LookupAnsweredByRecord();
    AdoptMessageBaseHeader(name, recalled.header);
    return recalled.outcome;
  }
  if (!FindMessageBaseFile(name, &fileName)) return EchoOutcome::kNotASubboard;
  memory_.EchoLookedUp(record);
  if (LastIoError() == 0 && memory_.RecallEcho(name, fileName, &recalled)) {
    AdoptMessageBaseHeader(name, recalled.header);
    return recalled.outcome;
  }
  memory_.OpeningEcho(fileName);
  if (!OpenFoundMessageBase(name, fileName)) {
    *failure = OpenFailure(fileName.View(), LastIoError());
    return EchoOutcome::kNotASubboard;
  }
  AdviseEchoesAhead();
  memory_.ReadingEcho(name, fileName, base.HdrFile.file.handle);
  EchoOutcome outcome = HasUnexportedMessage() ? EchoOutcome::kUnexportedMail
                                               : EchoOutcome::kNothingToExport;
  memory_.EchoRead(base.BoardHeader, outcome);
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
void ExportPass::OpenSlexportForCopy() {
  FileIdentity now;
  if (slexportHeld_ && files_.Identify(kSlexportName, &now) == 0 &&
      now == slexportId_) {
    RereadHeldText(slexport_);
    return;
  }
  slexportHeld_ = false;
  FileService::DirectoryStamp stamp;
  if (!slexportNoStamp_) {
    stamp = files_.StampDirectoryOf(kSlexportName);
    slexportNoStamp_ = stamp.refused != FileService::StampRefusal::kNone;
  }
  CloseText(slexport_, kCopyPlace);
  int code = OpenTextForReading(files_, kSlexportName, slexport_);
  if (code != 0) RunError(code, kCopyPlace, OpenFailure(kSlexportName, code));
  if (slexportNoStamp_) return;
  FileIdentity id;
  if (!files_.IdentityAtOpen(slexport_.handle, &id) &&
      files_.IdentifyHandle(slexport_.handle, &id) != 0)
    return;
  if (id.device != stamp.device || id.changedNs >= stamp.ns ||
      id.modifiedNs >= stamp.ns || id.size != slexport_.size)
    return;
  if (!HoldTextWhole(slexport_, kHeldSlexportLimit, kCopyPlace)) return;
  // Held only as the open found it: one that shrank while it was read is
  // read anew by the next copy.
  slexportHeld_ = slexport_.size == id.size;
  slexportId_ = id;
}

// Opens SLEXPORT.BAT for the copy (OpenSlexportForCopy; a failure is the
// run-time error stop) and copies every line that holds name (as a substring,
// case counting; an empty name is found nowhere), with the line after it and a
// "cls", into FSTEXPRT.BAT; reports on the console a name it does not find.
// Tells whether the name was found, for the verbose report.
bool ExportPass::CopyExportEntryFound(const PString& name) {
  bool found = false;
  OpenSlexportForCopy();
  PString line, next;
  // Every line that holds the name (none when it is empty), with the line
  // after it; the lines in between are searched, not taken one by one.
  while (ReadTextLineHolding(slexport_, name.View(), line, kCopyPlace)) {
    found = true;
    ReadTextLine(slexport_, next, kCopyPlace);  // empty at the end
    WriteTextLine(fstexprt_, line.View());
    WriteTextLine(fstexprt_, next.View());
    WriteTextLine(fstexprt_, "cls");
  }
  FlushText(fstexprt_, kCopyPlace);
  if (!found) {
    console_.Write(name.View());
    console_.WriteLn(" is not in your SLEXPORT.BAT file!");
    rowOpen_ = false;
  }
  return found;
}

// --- What the pass's end tells -----------------------------------------------
// The counts by outcome, for the exit code and the closing line of a log,
// and the checks that FSTEXPRT.BAT and the files the pass keeps up to date
// can be written, which a dry run makes instead of writing them.

void ExportPass::Count(Outcome o) {
  ++tally_.echoes;
  switch (o) {
    case Outcome::kMail:
      ++tally_.copied;
      break;
    case Outcome::kNothingNew:
      ++tally_.nothingNew;
      break;
    case Outcome::kNotValid:
      ++tally_.notValid;
      break;
    case Outcome::kNotInSlexport:
      ++tally_.notInSlexport;
      break;
  }
}

// The line for a file that could not be made: the host's words of the
// failure in its directory when they are the ones of the code.
std::string ExportPass::CannotCreate(std::string_view what,
                                     std::string_view dosName, int code) {
  HostFailure h = files_.Explain(dosName);
  if (HostFailure there = files_.Explain();
      h.code != code && there.code == code) {
    h.cause = there.cause;
    h.code = code;
  }
  return FailureLine(what, dosName, h, code);
}

// Before anything else of the pass: a FSTEXPRT.BAT that could never be put
// in place stops it at once, with the reason, and the code that says so.
void ExportPass::CheckFastExportWritable() {
  int code = files_.ProbeReplace(kFastExportName, true);
  if (code == 0) return;
  FatalLine(CannotCreate("cannot create", kFastExportName, code));
  Halt(exitcode::kCantCreate);
}

// A dry run's account of the files the real pass would write at its end:
// the subboard index when the pass rebuilt or changed it (the same line the
// real pass's save gives) and the pass's memory.
void ExportPass::CheckFilesKeptWritable() {
  if (!writes_.probeUnwritten) return;
  if (!writes_.index) CheckSubboardIndexSavable();
  if (writes_.memory) return;
  if (int code = files_.ProbeReplace(kPassMemoryName, false); code != 0)
    FatalLine(CannotCreate("cannot create", kPassMemoryName, code) +
              "; the next pass reads every echo");
}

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

// --- The pass ----------------------------------------------------------------

// One pass at a time in a directory: a second one would write the same
// FSTEXPRT.BAT and TEMPF.$$$. It changes nothing and says so. The guard is
// a file of the pass's own that only a user who may write the directory can
// make or lock. A dry run writes nothing and makes no guard, but waits its
// turn behind a pass that holds one.
void ExportPass::TakePassGuard() {
  switch (int code = files_.LockPassDirectory(kPassGuardName, writes_.tidy,
                                              kFastExportName)) {
    case 0:
      break;
    case io::kLockViolation:
      FatalLine("torvex: another EXPORT pass is running in this directory");
      Halt(exitcode::kTryAgain);
    default:
      FatalLine(FailureLine(files_, "cannot lock", kPassGuardName, code));
      FatalLine(
          "torvex: no EXPORT pass runs without the guard against a second one");
      Halt(exitcode::kNoPermission);
  }
  guardHeld_ = true;
  if (!g_handlers.guardChained) {
    InstallExitHandler(ReleaseGuardAtStop);
    g_handlers.guardChained = true;
  }
}

// What the modules under the pass keep from one pass to the next is set
// back to what a program's start gives, and each is told what this pass
// writes.
void ExportPass::StartModulesForPass() {
  ClearLastIoError();
  ForgetConfig();
  BeginSubboardPass(writes_.index);
  BeginMessageBasePass();
}

void ExportPass::OpenInputs() {
  if (int code = OpenTextForReading(files_, "ECHOES.LST", echoes_); code != 0)
    GiveUp("Your ECHOES.LST file could not be found!",
           OpenFailure("ECHOES.LST", code), false, false, false);
  if (int code = OpenTextForReading(files_, kSlexportName, slexport_);
      code != 0)
    GiveUp("Your SLEXPORT.BAT file could not be opened!",
           OpenFailure(kSlexportName, code), true, false, false);
  if (!OpenConfig())
    GiveUp("Your CONFIG.SL2 file could not be opened!",
           OpenFailure(Concat(BbsPath(), "CONFIG.SL2").View(), 0), true, true,
           false);
  if (!OpenSubboardDirectory())
    GiveUp("Your SUBBOARD.SL2 file could not be opened!", DirectoryFailure(),
           true, true, true);
}

// One line of ECHOES.LST: its dot, its outcome, its entry copied.
void ExportPass::ExamineLine(const PString& name) {
  EchoResult result{name.Str(), Outcome::kNothingNew, {}};
  std::string failure;
  switch (ExamineEcho(name, &failure)) {
    case EchoOutcome::kUnexportedMail:
      result.outcome =
          CopyExportEntryFound(name) ? Outcome::kMail : Outcome::kNotInSlexport;
      break;
    case EchoOutcome::kNothingToExport:
      break;
    case EchoOutcome::kNotASubboard:
      result.outcome = Outcome::kNotValid;
      // Without "torvex: ".
      result.why = failure.empty() ? "no subboard of that name"
                                   : failure.substr(failure.find(' ') + 1);
      console_.Write(name.View());
      console_.WriteLn(" is not a valid subboard!");
      rowOpen_ = false;
      // After the screen's line, which it must not break in a log.
      if (!failure.empty()) FatalLine(failure);
      break;
  }
  Count(result.outcome);
  if (options_.verbose) results_.push_back(std::move(result));
  CloseMessageBase();
}

void ExportPass::Run() {
  g_handlers.running = this;
  results_.clear();
  tally_ = PassTally{};
  rowOpen_ = false;
  advised_ = 0;
  Console& con = console_;

  // First what the pass's end needs: a pass that could never put
  // FSTEXPRT.BAT in place says so before it starts.
  CheckFastExportWritable();
  TakePassGuard();
  // A dry run removes nothing, not even what ended passes left.
  if (writes_.tidy) {
    files_.RemoveStrayTemps(kFastExportName);
    RemoveStrayScratchFiles();
  }
  StartModulesForPass();

  colours_.Seed(host_.BiosTickCount());

  if (writes_.batchOnDisk) {
    // Written aside and put in place at the pass's end, whatever the end: a
    // node that runs FSTEXPRT.BAT meanwhile runs the last whole one.
    CreateReplacement(files_, kFastExportName, kPassPlace, fstexprt_);
  } else {
    OpenTextInMemory(kFastExportName, fstexprt_);
  }
  if (!g_handlers.batchChained) {
    InstallExitHandler(InstallBatchAtStop);
    g_handlers.batchChained = true;
  }
  WriteTextLine(fstexprt_, "@echo off");
  WriteTextLine(fstexprt_, "cls");
  FlushText(fstexprt_, kPassPlace);

  OpenInputs();

  const SubboardDirectoryState& directory = SubboardDirectory();
  memory_.Load(directory.File.file.name.View(),
               directory.directoryKnown ? &directory.directoryAtOpen : nullptr,
               directory.File.file.handle);
  con.ClrScr();
  con.TextColor(15);
  con.WriteLn("TORVEX v2.5 by the TORVEX authors");
  con.WriteLn();
  con.Write("Processing Conferences");
  rowOpen_ = true;

  PString name;
  while (!TextEof(echoes_, kPassPlace)) {
    // Each echo is a safe point for an interrupt: lookups of names that are
    // no subboard read no data file, and so reach no other safe point.
    PollSignals();
    con.TextColor(colours_.Next());
    con.Write(".");
    rowOpen_ = true;
    ReadTextLine(echoes_, name, kPassPlace);
    if (advised_ > 0) --advised_;
    ExamineLine(name);
  }

  CheckFilesKeptWritable();
  CloseSubboardDirectory();
  memory_.Save();
  if (options_.verbose) ShowVerboseReport();
  ShowDryRunBatch();
}

void ExportPass::Finish() {
  CloseText(echoes_, kClosePlace);
  CloseText(slexport_, kClosePlace);
  CloseText(fstexprt_, kClosePlace);
  // FSTEXPRT.BAT is in place: the next pass here, of this program or
  // another, may start.
  if (guardHeld_) {
    guardHeld_ = false;
    files_.ReleasePassDirectory();
  }
  if (g_handlers.running == this) g_handlers.running = nullptr;
}

void ResetFastExportForTests() { g_handlers = PassHandlers{}; }

}  // namespace torvex
