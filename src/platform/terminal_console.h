// The real console on Linux.
//
// Output goes through stdio's stdout. When stdout is a terminal (and TERM is
// not "dumb") the screen is driven with ECMA-48 sequences: clearing is
// CSI 2J CSI H, a position is CSI row;col H, colour n is the SGR foreground
// of the DOS colour (NO_COLOR set and not empty drops the colour sequences
// only), the start-up attribute comes back with SGR 0, and a line end is
// CR LF. Otherwise the output is plain, for logs: no escape sequence at
// all, line ends are LF, and as the screen's rows become lines, clearing the
// screen or moving to another row ends the line in progress when it holds
// text; the program's output ends with a line end.
//
// Input is read with read(2) from fd 0 only, never through stdio. When stdin
// is a terminal and the screen is driven with sequences, the keyboard is put
// in raw mode for the whole run and lines are typed in the console's own
// line editor. When stdin is a terminal but the output is plain, the
// terminal's own line mode edits and echoes (an editor of ours would need
// escape sequences). When stdin is no terminal, lines end at LF or CR LF, and
// each line read is echoed as if typed, with its line end. Outside the line
// editor a Ctrl-Z (1Ah, DOS's end-of-file mark) ends the input as the end of
// a pipe does: the text before it on its line is the last line. The line
// editor never takes it into a line (with the terminal's ISIG it is the
// suspend key anyway, see job control below).
//
// Text is DOS code page 437, as in the files. On a terminal its bytes above
// 127 are shown in the terminal's codeset; on a UTF-8 terminal a typed
// character that the code page holds is one byte of the answer. Piped
// answers and plain output are bytes as they are, but for control
// characters: whatever is written as text (names from files, answers shown
// as typed) shows each of them as "?", a CR LF pair apart, on a terminal and
// in plain output alike (shown_text.h).
//
// Every end of the program on a terminal leaves the screen to the shell on
// a line of its own in the terminal's own colours: the exit handler resets
// the colour when one is set and ends the line when text stands on it.
//
// While it waits for input the console wakes at least every 100 ms to act on
// interrupt signals (PollSignals), so an interrupt at any question ends the
// program through the exit handlers.
//
// Job control with the raw keyboard: on SIGTSTP (Ctrl-Z) the terminal gets
// the mode it had at start before the program stops, and on SIGCONT (fg)
// the raw mode is set again, so the question on the screen is still
// answered through the line editor.
#pragma once

#include <termios.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "platform/answer_parse.h"
#include "platform/code_page.h"
#include "platform/console.h"
#include "platform/line_editor.h"
#include "platform/shown_text.h"

namespace torvex {

class Environment;

// How the console meets the process's streams.
struct TerminalSetup {
  int inFd = 0;
  std::FILE* out = stdout;
  bool inIsTerminal = false;   // keyboard input from a terminal
  bool outIsTerminal = false;  // screen output to a terminal, TERM not dumb
  bool outIsTty = false;       // stdout is a terminal, whatever TERM says
  bool errIsTty = false;       // stderr is a terminal
  bool colors = true;          // false when NO_COLOR is set and not empty
  std::string codeset;         // the locale's (LC_ALL, LC_CTYPE, LANG)
};

// Looks at fd 0, stdout, stderr, TERM, NO_COLOR and the locale's codeset.
TerminalSetup DetectTerminal(const Environment& env);

class TerminalConsole : public Console, private LineSource {
 public:
  explicit TerminalConsole(const TerminalSetup& setup);

  // The console's start-up: remembers the keyboard's terminal mode, chains
  // the exit handler that puts it back (the first handler installed, so it
  // runs last, after every module's), and switches the keyboard to raw mode
  // when the line editor is in use. One console may be started per process.
  void Start();
  // Leaves the screen to the shell (colour reset, line ended, as above), or
  // in plain output ends a line that holds text, and puts the keyboard's
  // terminal mode back; done by the exit handler.
  void Stop();
  // Plain output: ends the line in progress when it holds text.
  void EndOpenLine();

  void ClrScr() override;
  void GotoXY(int col, int row) override;
  void TextColor(int color) override;
  int CurrentColor() const override { return color_; }
  void RestoreStartupAttr() override;
  void Write(std::string_view text) override;
  void WriteLn(std::string_view text = {}) override;
  void Flush() override;
  InputStatus ReadLine(PString& line) override;
  InputStatus ReadInt(int16_t& value) override;

 private:
  InputStatus NextLine(std::string& line) override;
  InputStatus EditLine(std::string& line);
  InputStatus StreamLine(std::string& line);
  // Waits for input and reads what is there; 0 at the end of input.
  int ReadSome(unsigned char* buf, int size);
  bool Sequences() const { return setup_.outIsTerminal; }
  bool UsesEditor() const {
    return setup_.inIsTerminal && setup_.outIsTerminal;
  }
  void Raw(std::string_view bytes);
  // Text of the program's own or from files with its control characters
  // shown as "?" (AppendShownText): every message passes here, so that no
  // byte of a name from a file acts on the terminal or lands in a log.
  std::string Safe(std::string_view text) const;
  // Safe text, in the terminal's codeset.
  void Text(std::string_view safe);
  // Plain output: what has been written of the current line and row.
  void Plain(std::string_view text);

  TerminalSetup setup_;
  CodePage codePage_;
  C1Bytes c1_;
  int color_ = 7;
  bool colorSet_ = false;  // a colour sequence is in force on the terminal
  bool lineStart_ = true;  // the cursor stands at the start of a row
  bool rawMode_ = false;
  bool ended_ = false;  // the end of input was seen
  int writeErrno_ = 0;  // why a write to the screen failed, 0 while none did
  // Plain output: the current line holds text; the screen row it stands for.
  bool lineOpen_ = false;
  int row_ = 1;
  struct termios saved_ = {};
  // Bytes read from fd 0 and not yet used.
  unsigned char inBuf_[512];
  int inLen_ = 0;
  int inPos_ = 0;
  LineEditor editor_;
  AnswerReader reader_;
};

}  // namespace torvex
