#include "app/fastexport.h"

#include <algorithm>

#include "app/passmemory.h"
#include "app/textfile.h"
#include "bbs/config/config.h"
#include "bbs/msgbase/msgbase.h"
#include "bbs/sharedfile/sharedfile.h"
#include "bbs/subboards/subboards.h"
#include "platform/console.h"
#include "platform/host.h"
#include "platform/platform.h"
#include "platform/runtime.h"

namespace torvex {
namespace {

constexpr std::string_view kPassPlace = "WriteFastExportBatch";
constexpr std::string_view kCopyPlace = "CopyExportEntry";
constexpr std::string_view kClosePlace = "CloseFastExportFiles";

constexpr std::string_view kSlexportName = "SLEXPORT.BAT";

// The pass's three text files, closed by the program after a normal end.
FileService* g_files = nullptr;
TextFile g_fstexprt;
TextFile g_echoes;
TextFile g_slexport;
Console* g_console = nullptr;
DotColourGenerator g_colours;

constexpr std::string_view kFastExportName = "FSTEXPRT.BAT";
// The sysexits code for "try again later".
constexpr int kExitTryAgain = 75;

// At a fatal stop or an interrupt, FSTEXPRT.BAT becomes what the pass had
// written of it by then: its first lines and the whole entries.
void FastExportExit() { InstallText(g_fstexprt, kClosePlace); }

// A handled failure: its message alone on a cleared screen, in the colour
// the program started with (nothing has changed it yet), the files named
// closed, exit code 0.
[[noreturn]] void GiveUp(std::string_view message, bool closeEchoes,
                         bool closeSlexport, bool closeConfig) {
  g_console->ClrScr();
  g_console->WriteLn(message);
  CloseText(g_fstexprt, kPassPlace);
  if (closeEchoes) CloseText(g_echoes, kPassPlace);
  if (closeSlexport) CloseText(g_slexport, kPassPlace);
  if (closeConfig) CloseConfig();
  Halt(0);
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
// only the lines ECHOES.LST's reading holds already are looked at.
// g_advised: the lines after the current one already named.
constexpr int kAhead = 8;
int g_advised = 0;

void AdviseEchoesAhead() {
  PString ahead[kAhead];
  int next = PeekTextLines(g_echoes, ahead, kAhead);
  for (int i = g_advised; i < next; ++i) PrefetchMessageBase(ahead[i]);
  g_advised = std::max(g_advised, next);
}

// Looks the echo up and finds whether it holds unexported mail: from the
// pass's memory when its header file is unchanged since a pass read it,
// otherwise by opening and reading the file. Either way the lookups, the
// index entry and the screen come out the same. The base is left for the
// caller to close.
EchoOutcome ExamineEcho(const PString& name) {
  MessageBase& base = CurrentBase();
  PString fileName;
  if (!FindMessageBaseFile(name, base, &fileName))
    return EchoOutcome::kNotASubboard;
  // An open, and the reads after it, leave the shared-file layer's last
  // result at 0; an echo is taken from the memory only where it stands at 0
  // already, so that the report at the program's end is the same.
  RecalledEcho recalled;
  if (LastIoError() == 0 && RecallEcho(name, fileName, &recalled)) {
    AdoptMessageBaseHeader(name, recalled.header, base);
    return recalled.outcome;
  }
  if (!OpenFoundMessageBase(name, fileName, base))
    return EchoOutcome::kNotASubboard;
  AdviseEchoesAhead();
  ReadingEcho(name, fileName, base.HdrFile.file.handle);
  EchoOutcome outcome = HasUnexportedMessage() ? EchoOutcome::kUnexportedMail
                                               : EchoOutcome::kNothingToExport;
  EchoRead(base.BoardHeader, outcome);
  return outcome;
}

}  // namespace

void CopyExportEntry(const PString& name) {
  bool found = false;
  // Opened anew for every copy, not rewound: the pass may have waited long
  // on a node's lock since the last copy, and a SLEXPORT.BAT replaced (or
  // deleted) meanwhile is the file that counts now.
  CloseText(g_slexport, kCopyPlace);
  int code = OpenTextForReading(*g_files, kSlexportName, g_slexport);
  if (code != 0) RunError(code, kCopyPlace);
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
  }
}

void WriteFastExportBatch(Platform& platform) {
  FileService& files = *platform.files;
  g_files = &files;
  g_console = platform.console;
  Console& con = *g_console;

  // One pass at a time in a directory: a second one would write the same
  // FSTEXPRT.BAT and TEMPF.$$$. It changes nothing and says so.
  if (files.LockPassDirectory() != 0) {
    FatalLine("torvex: another EXPORT pass is running in this directory");
    Halt(kExitTryAgain);
  }
  files.RemoveStrayTemps(kFastExportName);

  g_colours.Seed(platform.host->BiosTickCount());

  // Written aside and put in place at the pass's end, whatever the end: a
  // node that runs FSTEXPRT.BAT meanwhile runs the last whole one.
  CreateReplacement(files, kFastExportName, kPassPlace, g_fstexprt);
  static bool handlerChained = false;
  if (!handlerChained) {
    InstallExitHandler(FastExportExit);
    handlerChained = true;
  }
  WriteTextLine(g_fstexprt, "@echo off");
  WriteTextLine(g_fstexprt, "cls");
  FlushText(g_fstexprt, kPassPlace);

  if (OpenTextForReading(files, "ECHOES.LST", g_echoes) != 0)
    GiveUp("Your ECHOES.LST file could not be found!", false, false, false);
  if (OpenTextForReading(files, kSlexportName, g_slexport) != 0)
    GiveUp("Your SLEXPORT.BAT file could not be opened!", true, false, false);
  if (!OpenConfig())
    GiveUp("Your CONFIG.SL2 file could not be opened!", true, true, false);
  if (!OpenSubboardDirectory())
    GiveUp("Your SUBBOARD.SL2 file could not be opened!", true, true, true);

  LoadPassMemory(files, SubboardDirectory().File.file.name.View());
  con.ClrScr();
  con.TextColor(15);
  con.WriteLn("TORVEX v2.5 by the TORVEX authors");
  con.WriteLn();
  con.Write("Processing Conferences");

  PString name;
  g_advised = 0;
  while (!TextEof(g_echoes, kPassPlace)) {
    // Each echo is a safe point for an interrupt: lookups of names that are
    // no subboard read no data file, and so reach no other safe point.
    PollSignals();
    con.TextColor(g_colours.Next());
    con.Write(".");
    ReadTextLine(g_echoes, name, kPassPlace);
    if (g_advised > 0) --g_advised;
    switch (ExamineEcho(name)) {
      case EchoOutcome::kUnexportedMail:
        CopyExportEntry(name);
        break;
      case EchoOutcome::kNothingToExport:
        break;
      case EchoOutcome::kNotASubboard:
        con.Write(name.View());
        con.WriteLn(" is not a valid subboard!");
        break;
    }
    CloseMessageBase(CurrentBase());
  }

  CloseSubboardDirectory();
  SavePassMemory();
}

void CloseFastExportFiles() {
  CloseText(g_echoes, kClosePlace);
  CloseText(g_slexport, kClosePlace);
  CloseText(g_fstexprt, kClosePlace);
}

}  // namespace torvex
