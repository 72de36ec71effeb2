/*
 * Asks how many echoes to add, which options to use and the name and path of each echo, and
 * appends the commands for them to batch files. One routine, RunEchoDialog, runs all three
 * dialogs; a DialogLayout gives it the colours, the option lines and the batch files to write. The
 * choices are kept in the caller's EchoOptions, reached through member pointers, and the switch
 * tables turn them into command-line text. An echo's batch entries are written only once both its
 * name and its path have been read, so input that ends between the two leaves no half-made entry.
 */
#include "app/dialogs.h"

#include "platform/console.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace torvex {
namespace {

// The blank at the end belongs to the line, since the name is put directly behind it.
constexpr std::string_view kEntryHead = "Echo PROCESSING ----- ";
constexpr std::string_view kEchoList = "ECHOES.LST";

// A switch and the option that writes it, in the order SLMAIL's command
// lines carry them.
struct Switch {
  // A pointer to the member and not to a value, so one constant table serves whichever EchoOptions
  // is passed in.
  bool EchoOptions::*option;
  std::string_view text;
};

// The order of the rows is the order on the command line, whatever order the user picked the
// options in.
constexpr Switch kImportSwitches[] = {
    {&EchoOptions::killMsgFiles, "-K "},
    {&EchoOptions::disableThreading, "-D "},
    {&EchoOptions::disableSharing, "-O "},
    {&EchoOptions::processAll, "-A "},
    {&EchoOptions::allowColor, "-C "},
    {&EchoOptions::allowAnsi, "-Q "},
    {&EchoOptions::verbose, "-V "},
};
constexpr Switch kExportSwitches[] = {
    {&EchoOptions::exportNewOnly, "-N "},
    {&EchoOptions::disableThreading, "-D "},
    {&EchoOptions::disableSharing, "-O "},
    {&EchoOptions::processAll, "-A "},
    {&EchoOptions::allowColor, "-C "},
    {&EchoOptions::allowAnsi, "-Q "},
    {&EchoOptions::verbose, "-V "},
};

// Every text ends in a blank, so the result is empty or ends in one, and -G can follow directly.
// With killMsgFiles and verbose set it is "-K -V ".
std::string Switches(std::span<const Switch> table, const EchoOptions& o) {
  std::string s;
  for (const Switch& sw : table)
    if (o.*sw.option) s += sw.text;
  return s;
}

// Flushes once, after the last line, so the lines of an entry go out together.
void WriteEntry(TextWriter& f, const std::vector<std::string>& lines,
                std::string_view place) {
  for (const std::string& l : lines) WriteTextLine(f, l);
  FlushText(f, place);
}

// --- The tables of the three dialogs ---

constexpr OptionLine kImportOptions[] = {
    {11, "1. Kill MSG Files After Import", &EchoOptions::killMsgFiles, 12},
    {12, "2. Disable Threading and Personal Indexes",
     &EchoOptions::disableThreading, 14},
    {15, "3. Disable File Sharing", &EchoOptions::disableSharing, 2},
    {9, "4. Process ALL MSG files Regardless of being imported already",
     &EchoOptions::processAll, 9},
    {10, "5. Allow Color Codes", &EchoOptions::allowColor, 13},
    {14, "6. Allow ANSI Sequences", &EchoOptions::allowAnsi, 15},
    {13, "7. Verbose Mode", &EchoOptions::verbose, 11},
};

// AskEchoOptions finds a row by its position, not by the number in its text, so the two must be
// kept in step. Moving a row means renumbering the texts.
constexpr OptionLine kExportOptions[] = {
    {12, "1. Export New Messages Only", &EchoOptions::exportNewOnly, 12},
    {3, "2. Disable Threading and Personal Indexes",
     &EchoOptions::disableThreading, 14},
    {13, "3. Disable File Sharing", &EchoOptions::disableSharing, 10},
    {14, "4. Process ALL MSG files Regardless of being imported already",
     &EchoOptions::processAll, 9},
    {2, "5. Allow Color Codes", &EchoOptions::allowColor, 13},
    {9, "6. Allow ANSI Sequences", &EchoOptions::allowAnsi, 15},
    {11, "7. Verbose Mode", &EchoOptions::verbose, 11},
};

// The numbers do not carry over from the other dialogs: 3 is threading here and file sharing
// there.
constexpr OptionLine kCombinedOptions[] = {
    {14, "1. Kill MSG Files After Import (Import only)",
     &EchoOptions::killMsgFiles, 12},
    {15, "2. Export new messages only (Export only)",
     &EchoOptions::exportNewOnly, 14},
    {10, "3. Disable Threading and Personal Indexes (Both)",
     &EchoOptions::disableThreading, 10},
    {12, "4. Disable File Sharing (Both)", &EchoOptions::disableSharing, 9},
    {13, "5. Process ALL MSG files Regardless of being imported already (Both)",
     &EchoOptions::processAll, 13},
    {9, "6. Allow Color Codes (Both)", &EchoOptions::allowColor, 15},
    {14, "7. Allow ANSI Sequences (Both)", &EchoOptions::allowAnsi, 12},
    {15, "8. Verbose Mode (Both)", &EchoOptions::verbose, 11},
    {10, "9. Update KILLMSG.BAT File", &EchoOptions::updateKillMsg, 14},
};

constexpr BatchTarget kImportTarget = {"SLIMPORT.BAT", "@echo off",
                                       WriteImportEntry};
constexpr BatchTarget kExportTarget = {"SLEXPORT.BAT", "@echo off",
                                       WriteExportEntry};
// The last field ties the file to an option: KILLMSG.BAT is left alone unless updateKillMsg is
// set. The other two targets have no such condition.
constexpr BatchTarget kKillMsgTarget = {
    "KILLMSG.BAT", "@ECHO OFF", WriteKillMsgEntry, &EchoOptions::updateKillMsg};

constexpr BatchTarget kImportTargets[] = {kImportTarget};
constexpr BatchTarget kExportTargets[] = {kExportTarget};
// For each echo the files are written in this order.
constexpr BatchTarget kCombinedTargets[] = {kImportTarget, kExportTarget,
                                            kKillMsgTarget};

}  // namespace

const DialogLayout kImportDialog = {
    .countColor = 9,
    .headingColor = 10,
    .options = kImportOptions,
    .selectedColor = 12,
    .nameColor = 10,
    .pathColor = 9,
    .echoList = false,
    .targets = kImportTargets,
};
const DialogLayout kExportDialog = {
    .countColor = 14,
    .headingColor = 9,
    .options = kExportOptions,
    // No colour is set before the selection line's closing text here, so it
    // shows in the colour of the last marker.
    .selectedColor = kKeepColor,
    .nameColor = 14,
    .pathColor = 12,
    .echoList = false,
    .targets = kExportTargets,
};
const DialogLayout kCombinedDialog = {
    .countColor = 11,
    .headingColor = 10,
    .options = kCombinedOptions,
    .selectedColor = 10,
    .nameColor = 9,
    .pathColor = 14,
    .echoList = true,
    .targets = kCombinedTargets,
};

// --- Entries ---

std::vector<std::string> ImportEntryLines(std::string_view name,
                                          std::string_view path,
                                          const EchoOptions& o) {
  // For GAMES in C:\MAIL\GAMES with killMsgFiles set this gives "if exist C:\MAIL\GAMES\2.MSG
  // SLMAIL I GAMES -K -GC:\MAIL\GAMES".
  std::string cmd = "if exist ";
  cmd += path;
  cmd += "\\2.MSG SLMAIL I ";
  cmd += name;
  cmd += ' ';
  cmd += Switches(kImportSwitches, o);
  cmd += "-G";
  cmd += path;
  return {std::string(kEntryHead) + std::string(name), cmd, "cls"};
}

std::vector<std::string> ExportEntryLines(std::string_view name,
                                          std::string_view path,
                                          const EchoOptions& o) {
  // Unlike the import line this one has no test in front. GAMES with exportNewOnly set gives
  // "SLMAIL E GAMES -N -GC:\MAIL\GAMES".
  std::string cmd = "SLMAIL E ";
  cmd += name;
  cmd += ' ';
  cmd += Switches(kExportSwitches, o);
  cmd += "-G";
  cmd += path;
  return {std::string(kEntryHead) + std::string(name), cmd, "cls"};
}

// The delete names the echo's directory itself. A bare "DEL *.MSG" after
// the CD would empty whatever directory the batch file happens to be in when
// the CD does not get there: CD into a missing directory fails and the batch
// goes on, and "CD D:\MAIL" changes D:'s directory without making D: the
// current drive. Without a path there is nothing to name, and the delete
// stays as it was.
std::vector<std::string> KillMsgEntryLines(std::string_view path) {
  std::string del = "DEL ";
  if (!path.empty()) {
    del += path;
    // D:\MAIL needs the backslash and becomes D:\MAIL\*.MSG. D: must not get one: D:*.MSG means
    // the drive's current directory, while D:\*.MSG would mean its root. The test for an empty
    // path above also guards back(), which needs at least one character.
    if (path.back() != '\\' && path.back() != ':') del += '\\';
  }
  del += "*.MSG";
  return {"CD " + std::string(path), del};
}

void WriteImportEntry(TextWriter& f, const PString& name, const PString& path,
                      const EchoOptions& o) {
  WriteEntry(f, ImportEntryLines(name.View(), path.View(), o),
             "WriteImportEntry");
}

void WriteExportEntry(TextWriter& f, const PString& name, const PString& path,
                      const EchoOptions& o) {
  WriteEntry(f, ExportEntryLines(name.View(), path.View(), o),
             "WriteExportEntry");
}

// The name and the options are not used, but the parameters must stay so that the function fits
// the same table field as the other two writers.
void WriteKillMsgEntry(TextWriter& f, const PString&, const PString& path,
                       const EchoOptions&) {
  WriteEntry(f, KillMsgEntryLines(path.View()), "WriteKillMsgEntry");
}

void OpenBatchForAppend(FileService& fs, std::string_view name,
                        std::string_view header, TextWriter& f) {
  OpenOrCreateForAppend(fs, name, header, "OpenBatchForAppend", f);
}

// --- Steps ---

bool AskEchoCount(Console& con, int color, int16_t& count) {
  // Asks again until it gets a whole number. Zero and negative counts are accepted as well; the
  // caller's loop then runs no times.
  for (;;) {
    con.ClrScr();
    con.TextColor(color);
    con.Write("How many echos do you wish to add: ");
    switch (con.ReadInt(count)) {
      case InputStatus::kOk:
        return true;
      case InputStatus::kEndOfInput:
        return false;
      case InputStatus::kNotInteger:
        break;
    }
  }
}

// Redraws the list after each answer, with the numbers of the chosen options below it. Every
// answer changes o at once, so when the input ends and the result is false, the changes made until
// then remain.
bool AskEchoOptions(Console& con, const DialogLayout& d, EchoOptions& o) {
  const int count = static_cast<int>(d.options.size());
  for (;;) {
    con.ClrScr();
    con.TextColor(d.headingColor);
    con.WriteLn("Please select from the following (0 when done)...");
    con.WriteLn();
    for (const OptionLine& line : d.options) {
      con.TextColor(line.color);
      con.WriteLn(line.text);
    }
    con.WriteLn();
    for (int i = 0; i < count; ++i) {
      const OptionLine& line = d.options[i];
      // Set for every row, chosen or not. With kKeepColor the closing text therefore takes the
      // colour of the table's last row, even if that option is off.
      con.TextColor(line.markerColor);
      if (o.*line.option) con.Write(std::to_string(i + 1) + " ");
    }
    if (d.selectedColor != kKeepColor) con.TextColor(d.selectedColor);
    con.WriteLn("is/are currently selected.");
    con.WriteLn();
    con.TextColor(15);
    con.Write("Selection (Put a - in front of the number to deselect): ");

    int16_t n = 0;
    InputStatus st = con.ReadInt(n);
    if (st == InputStatus::kEndOfInput) return false;
    if (st == InputStatus::kNotInteger) continue;
    if (n == 0) return true;
    // Numbers outside the table match neither test, and the list is simply shown again.
    if (n >= 1 && n <= count) o.*d.options[n - 1].option = true;
    // -3 switches off the third row, index 2. The range is tested before the sign is turned, so
    // the index always lies within the table.
    if (n <= -1 && n >= -count) o.*d.options[-n - 1].option = false;
  }
}

bool AskEchoEntry(Console& con, int nameColor, int pathColor, PString& name,
                  PString& path,
                  const std::function<void(const PString&)>& onName) {
  con.ClrScr();
  con.TextColor(nameColor);
  con.Write("What is the name of subboard as entered in Searchlight: ");
  if (con.ReadLine(name) != InputStatus::kOk) return false;
  // Done before onName sees the name, so the list and the batch files get the same capitals. The
  // path stays as typed.
  name = UpCase(name);
  // Runs before the path is asked for, so a name can be in the list although its path never came.
  if (onName) onName(name);
  // Enter has already moved the cursor to the start of the next row.
  con.TextColor(pathColor);
  con.Write("What is the path to its tossed MSG files: ");
  return con.ReadLine(path) == InputStatus::kOk;
}

// --- Dialogs ---

DialogEnd RunEchoDialog(Platform& p, const DialogLayout& d, EchoOptions& o) {
  Console& con = *p.console;
  FileService& fs = *p.files;
  TextWriter list;
  // Opened before the first question. Layouts without an echo list leave this writer unopened, and
  // they also pass no callback that would write to it.
  if (d.echoList)
    OpenOrCreateForAppend(fs, kEchoList, {}, "OpenEchoList", list);

  // Holds until both opening questions are answered, so a failure in either is reported as the end
  // of input without further code.
  DialogEnd end = DialogEnd::kEndOfInput;
  int16_t count = 0;
  if (AskEchoCount(con, d.countColor, count) && AskEchoOptions(con, d, o)) {
    end = DialogEnd::kDone;
    auto addName = [&](const PString& name) {
      // Each name reaches the disk before its batch entries do, so an echo
      // found in the batch files is always in the list too, whatever ends
      // the program later.
      WriteTextLine(list, name.View());
      FlushText(list, "AppendEchoName");
    };
    // An int counter, because a 16-bit one could never get past a count of 32767.
    for (int i = 1; i <= count; ++i) {
      PString name, path;
      if (!AskEchoEntry(con, d.nameColor, d.pathColor, name, path,
                        d.echoList
                            ? std::function<void(const PString&)>(addName)
                            : nullptr)) {
        // Echoes finished before this one keep their entries. Leaving by break and not by return
        // makes sure the list is still closed below.
        end = DialogEnd::kEndOfInput;
        break;
      }
      for (const BatchTarget& t : d.targets) {
        // A target without a condition is always written.
        if (t.onlyIf != nullptr && !(o.*t.onlyIf)) continue;
        // Opened and closed again for each echo, so its entries are complete before the next name
        // is asked for.
        TextWriter batch;
        OpenBatchForAppend(fs, t.file, t.header, batch);
        t.write(batch, name, path, o);
        CloseText(batch, "CloseBatch");
      }
    }
  }
  CloseText(list, "CloseEchoList");
  return end;
}

// The options already set in o show as chosen at the start, and the user's changes are in it
// afterwards, however the dialog ends.
DialogEnd WriteImportBatch(Platform& p, EchoOptions& o) {
  return RunEchoDialog(p, kImportDialog, o);
}
DialogEnd WriteExportBatch(Platform& p, EchoOptions& o) {
  return RunEchoDialog(p, kExportDialog, o);
}
DialogEnd WriteCombinedBatches(Platform& p, EchoOptions& o) {
  return RunEchoDialog(p, kCombinedDialog, o);
}

}  // namespace torvex
