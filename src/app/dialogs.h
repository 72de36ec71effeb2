// The three batch-file dialogs of the main menu: the import batch file
// (SLIMPORT.BAT), the export batch file (SLEXPORT.BAT), and all of them at
// once (both batch files, ECHOES.LST and, when asked, KILLMSG.BAT).
//
// The dialogs are one routine driven by a table of texts and colours per
// dialog (DialogLayout); its steps (AskEchoCount, AskEchoOptions,
// AskEchoEntry, OpenBatchForAppend and the entry writers) exist once. The
// batch-file entries are built by small pure functions that give the text
// lines of one entry.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/textwriter.h"
#include "platform/pstring.h"

namespace torvex {

class Console;
class FileService;
struct Platform;

// The SLMAIL switches chosen in a dialog; all off when a dialog starts.
struct EchoOptions {
  bool killMsgFiles = false;      // "-K ": kill MSG files after import
  bool exportNewOnly = false;     // "-N ": export new messages only
  bool disableThreading = false;  // "-D ": no threading, no personal indexes
  bool disableSharing = false;    // "-O ": no file sharing
  bool processAll = false;        // "-A ": all MSG files, imported or not
  bool allowColor = false;        // "-C ": colour codes
  bool allowAnsi = false;         // "-Q ": ANSI sequences
  bool verbose = false;           // "-V "
  bool updateKillMsg = false;     // a KILLMSG.BAT entry per echo; no switch
};

// How a dialog ended: normally, or because no more input will come (the
// program then ends as after choice 0 of the menu).
enum class DialogEnd { kDone, kEndOfInput };

// --- Entries
// -------------------------------------------------------------------

// The lines of one entry, without line ends. Names and paths go in as held.
std::vector<std::string> ImportEntryLines(std::string_view name,
                                          std::string_view path,
                                          const EchoOptions& o);
std::vector<std::string> ExportEntryLines(std::string_view name,
                                          std::string_view path,
                                          const EchoOptions& o);
std::vector<std::string> KillMsgEntryLines(std::string_view path);

// Write one entry to an open batch file, as a whole: a failed write leaves
// nothing of it behind and ends with the run-time error stop.
void WriteImportEntry(TextWriter& f, const PString& name, const PString& path,
                      const EchoOptions& o);
void WriteExportEntry(TextWriter& f, const PString& name, const PString& path,
                      const EchoOptions& o);
void WriteKillMsgEntry(TextWriter& f, const PString& name, const PString& path,
                       const EchoOptions& o);

// Opens a batch file for appending at its end (after cutting it at an
// end-of-file mark in its last 128 bytes); creates it with the header line
// when it does not exist. Failures are the run-time error stop at
// "OpenBatchForAppend", with an existing file left as it was.
void OpenBatchForAppend(FileService& fs, std::string_view name,
                        std::string_view header, TextWriter& f);

// --- Dialog tables
// -------------------------------------------------------------

struct OptionLine {
  int color;
  std::string_view text;
  bool EchoOptions::*option;
  int markerColor;
};

// A batch file the dialog appends one entry per echo to. `onlyIf`, when
// set, is the option without which the file is left alone.
struct BatchTarget {
  std::string_view file;
  std::string_view header;
  void (*write)(TextWriter&, const PString&, const PString&,
                const EchoOptions&);
  bool EchoOptions::*onlyIf = nullptr;
};

// Colour value meaning "set no colour here".
constexpr int kKeepColor = -1;

struct DialogLayout {
  int countColor;
  int headingColor;
  std::span<const OptionLine> options;  // rows 3 on
  int selectedColor;                    // before "is/are currently selected."
  int nameColor;
  int pathColor;
  bool echoList;                         // names go to ECHOES.LST as well
  std::span<const BatchTarget> targets;  // in the order they are written
};

extern const DialogLayout kImportDialog;
extern const DialogLayout kExportDialog;
extern const DialogLayout kCombinedDialog;

// --- Steps
// ---------------------------------------------------------------------

// Each returns false at the end of input.
bool AskEchoCount(Console& con, int color, int16_t& count);
bool AskEchoOptions(Console& con, const DialogLayout& d, EchoOptions& o);
// Asks for the name (folded to upper case) and then, on the next row, the
// MSG path; onName, when given, is called with the name before the path
// question.
bool AskEchoEntry(Console& con, int nameColor, int pathColor, PString& name,
                  PString& path,
                  const std::function<void(const PString&)>& onName = {});

// --- Dialogs
// -------------------------------------------------------------------

// Runs one dialog over the platform's console and files.
DialogEnd RunEchoDialog(Platform& p, const DialogLayout& d, EchoOptions& o);

DialogEnd WriteImportBatch(Platform& p, EchoOptions& o);
DialogEnd WriteExportBatch(Platform& p, EchoOptions& o);
DialogEnd WriteCombinedBatches(Platform& p, EchoOptions& o);

}  // namespace torvex
