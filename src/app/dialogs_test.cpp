/*
 * Checks the batch-file dialogs at three levels: the pure functions that build the lines of an
 * entry, the option screen alone, and whole dialogs run from scripted answers. A script is a queue
 * of typed lines; a fake console hands them out in order and records what is drawn, and running
 * out of lines is the end of input. The whole-dialog tests write real files into a scratch
 * directory and compare their bytes, line ends included. Since batch files are appended to, a
 * second run in the same test adds to what the first one left.
 */
#include "app/dialogs.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "../testdata/test_platform.h"
#include "../testdata/test_tempdir.h"
#include "app/startup.h"
#include "platform/environment.h"
#include "platform/fake_console.h"
#include "platform/linux_files.h"
#include "platform/platform.h"
#include "platform/runtime.h"

namespace torvex {
namespace {

namespace fs = std::filesystem;

using Lines = std::vector<std::string>;

// Each case gives a name, a path and a set of switches, and compares the complete list of lines,
// so an extra blank, a missing line or a changed switch order fails it.
TEST(EntryLinesTest, Table) {
  EchoOptions none;
  EchoOptions k_v;  // options 1 and 7 of the import dialog
  k_v.killMsgFiles = k_v.verbose = true;
  EchoOptions n_d;  // options 1 and 2 of the export dialog
  n_d.exportNewOnly = n_d.disableThreading = true;
  EchoOptions all;
  // With every option on, the expected lines show which switches belong to one side only: import
  // leaves out -N, export leaves out -K, and updateKillMsg adds no switch to either.
  all.killMsgFiles = all.exportNewOnly = all.disableThreading =
      all.disableSharing = all.processAll = all.allowColor = all.allowAnsi =
          all.verbose = all.updateKillMsg = true;
  EchoOptions killOnly;
  killOnly.killMsgFiles = true;
  // The blank at the end belongs to the entry text: with an empty name the whole first line is
  // this string, blank included.
  const std::string head = "Echo PROCESSING ----- ";
  struct Case {
    const char* what;
    bool import;
    const char* name;
    const char* path;
    const EchoOptions* o;
    Lines lines;
  } cases[] = {
      {"import example",
       true,
       "GAMES",
       "C:\\MAIL\\GAMES",
       &k_v,
       {head + "GAMES",
        "if exist C:\\MAIL\\GAMES\\2.MSG SLMAIL I GAMES -K -V -GC:\\MAIL\\GAMES",
        "cls"}},
      {"import, trailing backslash",
       true,
       "GAMES",
       "C:\\MAIL\\",
       &none,
       {head + "GAMES",
        "if exist C:\\MAIL\\\\2.MSG SLMAIL I GAMES -GC:\\MAIL\\", "cls"}},
      {"import, all switches",
       true,
       "A",
       "P",
       &all,
       {head + "A", "if exist P\\2.MSG SLMAIL I A -K -D -O -A -C -Q -V -GP",
        "cls"}},
      {"import, empty name and path",
       true,
       "",
       "",
       &none,
       {head, "if exist \\2.MSG SLMAIL I  -G", "cls"}},
      {"export example",
       false,
       "GAMES",
       "C:\\MAIL\\GAMES",
       &n_d,
       {head + "GAMES", "SLMAIL E GAMES -N -D -GC:\\MAIL\\GAMES", "cls"}},
      {"export, no switch",
       false,
       "GAMES",
       "C:\\MAIL\\GAMES",
       &none,
       {head + "GAMES", "SLMAIL E GAMES -GC:\\MAIL\\GAMES", "cls"}},
      {"export, all switches",
       false,
       "A",
       "P",
       &all,
       {head + "A", "SLMAIL E A -N -D -O -A -C -Q -V -GP", "cls"}},
      {"export ignores the kill switch",
       false,
       "A",
       "P",
       &killOnly,
       {head + "A", "SLMAIL E A -GP", "cls"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.import ? ImportEntryLines(c.name, c.path, *c.o)
                       : ExportEntryLines(c.name, c.path, *c.o),
              c.lines);
  }
  // The delete names the directory, so a CD that fails (a missing
  // directory, another drive) cannot make it empty the wrong one.
  struct KillCase {
    const char* path;
    Lines lines;
  };
  const KillCase kills[] = {
      {"C:\\MAIL\\GAMES", {"CD C:\\MAIL\\GAMES", "DEL C:\\MAIL\\GAMES\\*.MSG"}},
      {"D:\\CHAT\\", {"CD D:\\CHAT\\", "DEL D:\\CHAT\\*.MSG"}},
      {"D:", {"CD D:", "DEL D:*.MSG"}},
      {"", {"CD ", "DEL *.MSG"}},
  };
  for (const KillCase& k : kills) {
    SCOPED_TRACE(k.path);
    EXPECT_EQ(KillMsgEntryLines(k.path), k.lines);
  }
}

// The option screen of each dialog, all options chosen: rows, colours, the
// markers in their colours and the closing text in its colour.
TEST(AskEchoOptionsTest, ScreenOfEachDialog) {
  const Lines importRows = {
      "1. Kill MSG Files After Import",
      "2. Disable Threading and Personal Indexes",
      "3. Disable File Sharing",
      "4. Process ALL MSG files Regardless of being imported already",
      "5. Allow Color Codes",
      "6. Allow ANSI Sequences",
      "7. Verbose Mode",
  };
  // Import and export share rows 2 to 7; only the first option differs, so the copy replaces just
  // that one.
  Lines exportRows = importRows;
  exportRows[0] = "1. Export New Messages Only";
  const Lines combinedRows = {
      "1. Kill MSG Files After Import (Import only)",
      "2. Export new messages only (Export only)",
      "3. Disable Threading and Personal Indexes (Both)",
      "4. Disable File Sharing (Both)",
      "5. Process ALL MSG files Regardless of being imported already (Both)",
      "6. Allow Color Codes (Both)",
      "7. Allow ANSI Sequences (Both)",
      "8. Verbose Mode (Both)",
      "9. Update KILLMSG.BAT File",
  };
  struct Case {
    const char* what;
    const DialogLayout* d;
    int headingColor;
    // Held by reference, so the three row lists have to be declared before the table and outlive
    // it.
    const Lines& rows;
    std::vector<int> textColors;
    std::vector<int> markerColors;
    int selectedColor;
  } cases[] = {
      {"import",
       &kImportDialog,
       10,
       importRows,
       {11, 12, 15, 9, 10, 14, 13},
       {12, 14, 2, 9, 13, 15, 11},
       12},
      {"export",
       &kExportDialog,
       9,
       exportRows,
       {12, 3, 13, 14, 2, 9, 11},
       {12, 14, 10, 9, 13, 15, 11},
       11},
      {"combined",
       &kCombinedDialog,
       10,
       combinedRows,
       {14, 15, 10, 12, 13, 9, 14, 15, 10},
       {12, 14, 10, 9, 13, 15, 12, 11, 14},
       10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The number of options comes from the text colours, and the loops below index the rows and
    // marker colours with it unchecked, so all three lists of a case need the same length.
    const int n = static_cast<int>(c.textColors.size());
    FakeConsole con;
    // The choices are typed from the highest down to 1, yet the markers are expected in ascending
    // order: their place depends on the option number and not on when it was chosen.
    for (int i = n; i >= 1; --i) con.AddAnswer(std::to_string(i));  // any order
    EchoOptions o;
    EXPECT_FALSE(AskEchoOptions(con, *c.d, o));  // the script ran out
    EXPECT_EQ(con.Row(1), "Please select from the following (0 when done)...");
    EXPECT_EQ(con.ColorAt(1, 1), c.headingColor);
    EXPECT_EQ(con.Row(2), "");
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(con.Row(3 + i), c.rows[i]);
      EXPECT_EQ(con.ColorAt(1, 3 + i), c.textColors[i]);
    }
    EXPECT_EQ(con.Row(3 + n), "");  // no option row more
    // The heading is on row 1, row 2 is blank, the options fill rows 3 to n + 2 and another blank
    // row follows. With the 7 import options the markers stand on row 11, with the 9 combined ones
    // on row 13.
    const int sel = n + 4;
    std::string markers;
    for (int i = 1; i <= n; ++i) markers += std::to_string(i) + " ";
    EXPECT_EQ(con.Row(sel), markers + "is/are currently selected.");
    // A marker is one digit and a blank, so marker i (from 0) starts in column 1 + 2 * i. The
    // closing text follows the last one, in column 15 when there are 7.
    for (int i = 0; i < n; ++i)
      EXPECT_EQ(con.ColorAt(1 + 2 * i, sel), c.markerColors[i]);
    EXPECT_EQ(con.ColorAt(1 + 2 * n, sel), c.selectedColor);
    EXPECT_EQ(con.Row(sel + 2),
              "Selection (Put a - in front of the number to deselect):");
    EXPECT_EQ(con.ColorAt(1, sel + 2), 15);
  }
}

// Answers 3, 3, -3, 8, -8, x, 0: what starts row 11 at each drawing.
TEST(AskEchoOptionsTest, TogglingAndRedraws) {
  FakeConsole con({"3", "3", "-3", "8", "-8", "x", "0"});
  EchoOptions o;
  EXPECT_TRUE(AskEchoOptions(con, kImportDialog, o));
  Lines starts;
  // Row 11 is the marker row of a 7-option dialog. The piece in column 1 is the first marker when
  // something is selected and the closing text when nothing is, so one piece per drawing shows the
  // state.
  for (const FakeConsole::Drawn& d : con.drawn)
    if (d.row == 11 && d.col == 1) starts.push_back(d.text);
  const std::string none = "is/are currently selected.";
  // Seven drawings for seven answers: one before the first answer and one after each of the next
  // six, as 0 ends the question without a redraw. A second 3 leaves the option on instead of
  // flipping it, and 8, -8 and x change nothing.
  EXPECT_EQ(starts, (Lines{none, "3 ", "3 ", none, none, none, none}));
  EXPECT_FALSE(o.disableSharing);
  EXPECT_EQ(con.AnswersLeft(), 0u);
}

// --- Whole dialogs over a scratch directory ---

std::string Slurp(const fs::path& p) {
  // Binary mode keeps the carriage returns that the tests compare. A file that cannot be opened
  // reads as an empty string, so use Exists to tell a missing file from an empty one.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives each test its own scratch directory, console and file service. The members are initialised
// in the order they are declared, and dir_, the references and p_ are taken from tmp_ and test_,
// so those two have to stay ahead of them. Tests may point p_.console or p_.files at an object of
// their own, which must live as long as the dialog that uses it.
class DialogTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no dialog writes files when the
  // scratch directory could not be made.
  void SetUp() override { ASSERT_TRUE(tmp_.made()); }
  // Adds to the end of the script, so a test can call it again before a second dialog.
  void Answers(const Lines& lines) {
    for (const auto& l : lines) con_.AddAnswer(l);
  }
  std::string File(const char* name) { return Slurp(dir_ / name); }
  bool Exists(const char* name) { return fs::exists(dir_ / name); }

  testdata::TestTempDir tmp_{testdata::TempDir::kEnter};
  const fs::path dir_ = tmp_.path();
  testdata::TestPlatform<> test_;
  MapEnvironment& env_ = test_.env;
  FakeConsole& con_ = test_.console;
  Platform p_ = test_.Services();
};

TEST_F(DialogTest, ImportExampleThenAppendWithoutSecondHeader) {
  // The order of the questions: the number of echoes, the option choices up to 0, then a name and
  // a path for each echo.
  Answers({"1", "1", "7", "0", "games", "C:\\MAIL\\GAMES"});
  EchoOptions o;
  EXPECT_EQ(WriteImportBatch(p_, o), DialogEnd::kDone);
  const std::string entry =
      "Echo PROCESSING ----- GAMES\r\n"
      "if exist C:\\MAIL\\GAMES\\2.MSG SLMAIL I GAMES -K -V -GC:\\MAIL\\GAMES\r\n"
      "cls\r\n";
  // The name goes into the file in upper case, while the screen row checked below still shows it
  // as typed.
  EXPECT_EQ(File("SLIMPORT.BAT"), "@echo off\r\n" + entry);
  // The name and path questions, one under the other, in their colours.
  EXPECT_EQ(con_.Row(1),
            "What is the name of subboard as entered in Searchlight: games");
  EXPECT_EQ(con_.ColorAt(1, 1), 10);
  EXPECT_EQ(con_.Row(2),
            "What is the path to its tossed MSG files: C:\\MAIL\\GAMES");
  EXPECT_EQ(con_.ColorAt(1, 2), 9);

  Answers({"1", "1", "7", "0", "games", "C:\\MAIL\\GAMES"});
  EchoOptions again;
  EXPECT_EQ(WriteImportBatch(p_, again), DialogEnd::kDone);
  EXPECT_EQ(File("SLIMPORT.BAT"), "@echo off\r\n" + entry + entry);
}

TEST_F(DialogTest, CountOfZeroOrLessWritesNothing) {
  for (const char* count : {"0", "-3"}) {
    for (auto* dialog : {&WriteImportBatch, &WriteExportBatch}) {
      // The x is not a number, so the count is asked for again. That all four answers are used up
      // shows that the option screen still runs when there is no echo to ask about.
      FakeConsole con({"x", count, "1", "0"});
      p_.console = &con;
      EchoOptions o;
      EXPECT_EQ(dialog(p_, o), DialogEnd::kDone);
      EXPECT_EQ(con.Row(1).substr(0, 10),
                "Please sel");  // the option screen came
      EXPECT_EQ(con.AnswersLeft(), 0u);
    }
  }
  // Not even a file with just the header line may appear, so a batch file must not be opened
  // before there is an entry for it.
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(DialogTest, CombinedFiles) {
  fs::path kill = dir_ / "KILLMSG.BAT";
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // dialog starts.
  std::ofstream(kill, std::ios::binary) << "untouched";
  // Option 1 on, option 2 off, option 9 off; the name as typed, with blanks.
  Answers({"2", "1", "0", " games ", "C:\\MAIL\\GAMES", "chat", "D:\\CHAT"});
  EchoOptions o;
  EXPECT_EQ(WriteCombinedBatches(p_, o), DialogEnd::kDone);
  EXPECT_EQ(File("ECHOES.LST"), " GAMES \r\nCHAT\r\n");
  EXPECT_EQ(
      File("SLIMPORT.BAT"),
      "@echo off\r\n"
      "Echo PROCESSING -----  GAMES \r\n"
      "if exist C:\\MAIL\\GAMES\\2.MSG SLMAIL I  GAMES  -K -GC:\\MAIL\\GAMES\r\n"
      "cls\r\n"
      "Echo PROCESSING ----- CHAT\r\n"
      "if exist D:\\CHAT\\2.MSG SLMAIL I CHAT -K -GD:\\CHAT\r\n"
      "cls\r\n");
  EXPECT_EQ(File("SLEXPORT.BAT"),
            "@echo off\r\n"
            "Echo PROCESSING -----  GAMES \r\n"
            "SLMAIL E  GAMES  -GC:\\MAIL\\GAMES\r\n"
            "cls\r\n"
            "Echo PROCESSING ----- CHAT\r\n"
            "SLMAIL E CHAT -GD:\\CHAT\r\n"
            "cls\r\n");
  EXPECT_EQ(File("KILLMSG.BAT"), "untouched");
  // The questions of this dialog in its colours.
  EXPECT_EQ(con_.ColorAt(1, 1), 9);
  EXPECT_EQ(con_.ColorAt(1, 2), 14);

  // With the old file gone, the next run has to create KILLMSG.BAT itself, which brings in its
  // header line.
  fs::remove(kill);
  Answers({"1", "2", "8", "9", "0", "x", "C:\\X"});
  EchoOptions o2;
  EXPECT_EQ(WriteCombinedBatches(p_, o2), DialogEnd::kDone);
  EXPECT_EQ(File("KILLMSG.BAT"),
            "@ECHO OFF\r\nCD C:\\X\r\nDEL C:\\X\\*.MSG\r\n");
  // Searched for and not compared whole, because the file still holds the entries of the first
  // run. Option 2 gives -N here and must not show in the import entry, while option 8 gives -V in
  // both.
  EXPECT_NE(File("SLEXPORT.BAT").find("SLMAIL E X -N -V -GC:\\X\r\n"),
            std::string::npos);
  EXPECT_NE(File("SLIMPORT.BAT").find("SLMAIL I X -V -GC:\\X\r\n"),
            std::string::npos);
}

TEST_F(DialogTest, CombinedCountZeroMakesAnEmptyListOnly) {
  Answers({"0", "0"});
  EchoOptions o;
  EXPECT_EQ(WriteCombinedBatches(p_, o), DialogEnd::kDone);
  EXPECT_EQ(File("ECHOES.LST"), "");
  EXPECT_FALSE(Exists("SLIMPORT.BAT") || Exists("SLEXPORT.BAT") ||
               Exists("KILLMSG.BAT"));
}

// The end of input in the middle of the dialog: what was answered stays, and
// every name whose entries are on disk is in the list.
TEST_F(DialogTest, EndOfInputStopsTheDialogWhereItIs) {
  // The script ends at the path question of the second echo. Its name is already in the list, as
  // names are recorded before the path is asked for, but without a path no batch entry is written
  // for it.
  Answers({"3", "0", "a", "P1", "b"});
  EchoOptions o;
  EXPECT_EQ(WriteCombinedBatches(p_, o), DialogEnd::kEndOfInput);
  EXPECT_EQ(File("ECHOES.LST"), "A\r\nB\r\n");
  EXPECT_EQ(File("SLIMPORT.BAT").find("SLMAIL I B"), std::string::npos);
  EXPECT_NE(File("SLEXPORT.BAT").find("SLMAIL E A -GP1"), std::string::npos);

  // The input ends at the count question, then at the first option choice, then after one option
  // has been chosen.
  for (const Lines& script : {Lines{}, Lines{"2"}, Lines{"2", "1"}}) {
    FakeConsole con(script);
    p_.console = &con;
    EchoOptions o2;
    EXPECT_EQ(WriteExportBatch(p_, o2), DialogEnd::kEndOfInput);
  }
}

// The end of input on the combined dialog's selection question (row 15):
// back at the menu, whose end of input is choice 0, the closing line stands
// beneath the menu and not over the question.
TEST_F(DialogTest, EndOfInputInADialogClosesBeneathTheMenu) {
  // Menu choice 3 starts the combined dialog and 1 is its count; the script then ends at the
  // option question.
  Answers({"3", "1"});
  RunMainMenu(p_);
  ShowClosing(p_);
  EXPECT_EQ(con_.Row(13), std::string(22, ' ') + "Selection (0 to quit):");
  EXPECT_EQ(con_.Row(15), std::string(21, ' ') + "Thank you for using TORVEX!");
}

TEST_F(DialogTest, SwitchesDoNotCarryOverBetweenDialogs) {
  // Read in order: menu choice 1, one echo, options 1 and 2, 0, name and path; menu choice 2, one
  // echo, 0, name and path; menu choice 0. The export run picks no option, so a switch kept from
  // the import run would show up between B and -GQ.
  Answers({"1", "1", "1", "2", "0", "a", "P", "2", "1", "0", "b", "Q", "0"});
  RunMainMenu(p_);
  EXPECT_NE(File("SLIMPORT.BAT").find("SLMAIL I A -K -D -GP"),
            std::string::npos);
  EXPECT_NE(File("SLEXPORT.BAT").find("SLMAIL E B -GQ"), std::string::npos);
  EXPECT_EQ(con_.AnswersLeft(), 0u);
}

// Opening SLIMPORT.BAT for the second echo fails (its third open: the first
// echo found no file, created one and opened it again). The program stops
// with the run-time error; the first echo's entries and both names stay.
class ThirdOpenFails : public LinuxFileService {
 public:
  using LinuxFileService::LinuxFileService;
  int Open(std::string_view dosPath, int mode, FileHandle* h) override {
    // The name is compared first, so opening other files does not move the counter. Failed
    // attempts count as well, which is why the first echo alone uses up two.
    if (dosPath == "SLIMPORT.BAT" && ++opens == 3) return io::kAccessDenied;
    return LinuxFileService::Open(dosPath, mode, h);
  }
  int opens = 0;
};

TEST_F(DialogTest, BatchThatCannotBeOpenedIsARunError) {
  ThirdOpenFails failing(env_);
  p_.files = &failing;
  Answers({"2", "0", "a", "P", "b", "Q"});
  // The statement runs in a child process, since the error stop ends the program. The files it
  // wrote remain on disk, so the parent can check them afterwards, but changes to objects in
  // memory, such as the open counter, do not come back.
  EXPECT_EXIT(
      {
        ResetRuntimeForTests();
        EchoOptions o;
        WriteCombinedBatches(p_, o);
      },
      ::testing::ExitedWithCode(5), "Runtime error 5 at OpenBatchForAppend\\.");
  EXPECT_EQ(File("ECHOES.LST"), "A\r\nB\r\n");
  EXPECT_EQ(
      File("SLIMPORT.BAT"),
      "@echo off\r\nEcho PROCESSING ----- A\r\nif exist P\\2.MSG SLMAIL I A -GP\r\ncls\r\n");
}

}  // namespace
}  // namespace torvex
