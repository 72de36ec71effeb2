/*
 * Checks the choice of mode by the command line and the interactive screens from title to closing.
 * The menu tests feed scripted input to a FakeConsole through a Platform on which they set only
 * the console, then compare rows, colours and counts. No script lets the menu read 1, 2 or 3,
 * since those choices start dialogs that are handed the whole Platform.
 */
#include "app/startup.h"

#include <gtest/gtest.h>

#include "platform/fake_console.h"
#include "platform/platform.h"

namespace torvex {
namespace {

// The first word decides: with x before EXPORT, x is the command word and the later EXPORT counts
// for nothing.
TEST(IsExportModeTest, FirstArgumentFoldedAndWhole) {
  struct Case {
    std::vector<const char*> args;
    bool exportMode;
  } cases[] = {
      {{"torvex"}, false},
      {{"torvex", "export"}, true},
      {{"torvex", "Export"}, true},
      {{"torvex", "EXPORT"}, true},
      {{"torvex", "EXPORT", "more"}, true},
      {{"torvex", "EXPORTS"}, false},
      {{"torvex", "/EXPORT"}, false},
      {{"torvex", " EXPORT"}, false},
      {{"torvex", "EXPOR"}, false},
      {{"torvex", ""}, false},
      {{"torvex", "x", "EXPORT"}, false},
  };
  for (const Case& c : cases) {
    std::vector<char*> argv;
    for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
    EXPECT_EQ(IsExportMode(static_cast<int>(argv.size()), argv.data()),
              c.exportMode)
        << (argv.size() > 1 ? argv[1] : "(none)");
  }
}

struct Line {
  int col, row, color;
  std::string text;
};

// Columns count from 1, so text at column 21 has 20 blanks before it. The whole row is compared,
// but the colour only at the text's first character.
void ExpectLines(const FakeConsole& con, const std::vector<Line>& lines) {
  for (const Line& l : lines) {
    SCOPED_TRACE(l.text);
    EXPECT_EQ(con.Row(l.row), std::string(l.col - 1, ' ') + l.text);
    EXPECT_EQ(con.ColorAt(l.col, l.row), l.color);
  }
}

// The title takes the first script line whatever it holds. The menu then redraws for letters,
// which is no integer, and for 4 and -1, which reach the switch's default.
TEST(MenuTest, TitleMenuRedrawsAndClosing) {
  FakeConsole con({"some text", "letters", "4", "-1", "0 and the rest"});
  Platform p;
  p.console = &con;
  ShowTitleScreen(p);
  ExpectLines(
      con,
      {{21, 7, 14, "T O R V E X   V E R S I O N   2 . 5"},
       {11, 9, 11, "The premier batch file creation program for ANY network!"},
       {21, 10, 13, "For use with Searchlight BBS Systems"},
       {26, 12, 15, "Written by the TORVEX authors"},
       {32, 13, 15, "July 16, 1995"}});
  // 21 blanks and the prompt's 33 characters make 54; whatever follows them on the row is left
  // unchecked.
  EXPECT_EQ(con.Row(14).substr(0, 54),
            std::string(21, ' ') + "Please press Enter to continue...");
  EXPECT_EQ(con.ColorAt(22, 14), 9);
  RunMainMenu(p);
  EXPECT_EQ(con.clears, 1 + 4);  // three redraws, then 0
  ExpectLines(con, {{22, 6, 10, "TORVEX v2.5 by the TORVEX authors"},
                    {29, 8, 15, "Do you wish to:"},
                    {21, 9, 14, "1. Update your Import batch file"},
                    {21, 10, 9, "2. Update your Export batch file"},
                    {21, 11, 11, "3. Update both batch files"},
                    {23, 13, 13, "Selection (0 to quit): 0 and the rest"}});
  ShowClosing(p);
  ExpectLines(con, {{22, 15, 12, "Thank you for using TORVEX!"}});
  // ShowClosing writes its line in colour 12, so 7 afterwards shows that the start-up attribute is
  // back.
  EXPECT_EQ(con.restores, 1);
  EXPECT_EQ(con.CurrentColor(), 7);
}

TEST(MenuTest, EndOfInputActsAsChoiceZero) {
  struct Case {
    std::vector<std::string> script;
    int draws;         // times the menu was drawn
    size_t linesLeft;  // script lines never read
  } cases[] = {
      {{}, 1, 0},
      // The word x redraws the menu, and the 0 left on its line ends it
      // without another line being read.
      {{"x 0", "1"}, 2, 1},
      {{"", "  ", "7"},
       2,
       0},  // empty lines are skipped, 7 redraws, then the end
  };
  for (const Case& c : cases) {
    FakeConsole con(c.script);
    Platform p;
    p.console = &con;
    RunMainMenu(p);
    // The menu clears the screen once per draw, and no title adds a clear here.
    EXPECT_EQ(con.clears, c.draws);
    EXPECT_EQ(con.AnswersLeft(), c.linesLeft);
  }
}

}  // namespace
}  // namespace torvex
