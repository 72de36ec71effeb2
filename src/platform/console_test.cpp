#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "platform/fake_console.h"
#include "platform/runtime.h"
#include "platform/terminal_console.h"

namespace torvex {
namespace {

// A console writing to a scratch file, so the bytes can be looked at.
class Captured {
 public:
  explicit Captured(TerminalSetup s) {
    out_ = std::tmpfile();
    s.out = out_;
    console_ = std::make_unique<TerminalConsole>(s);
  }
  ~Captured() { std::fclose(out_); }
  TerminalConsole& con() { return *console_; }
  std::string Bytes() {
    std::fflush(out_);
    std::rewind(out_);
    std::string r;
    int c;
    while ((c = std::fgetc(out_)) != EOF) r += static_cast<char>(c);
    std::fseek(out_, 0, SEEK_END);  // further writes go after what was read
    return r;
  }

 private:
  std::FILE* out_;
  std::unique_ptr<TerminalConsole> console_;
};

void Draw(Console& c) {
  c.ClrScr();
  c.GotoXY(21, 7);
  c.TextColor(14);
  c.WriteLn("T O R");
  c.Write("x");
  c.RestoreStartupAttr();
}

TEST(TerminalConsoleTest, OutputModes) {
  struct Case {
    const char* what;
    bool terminal;
    bool colors;
    const char* bytes;
  } cases[] = {
      {"terminal", true, true,
       "\x1b[2J\x1b[H\x1b[7;21H\x1b[93mT O R\r\nx\x1b[0m"},
      {"NO_COLOR", true, false, "\x1b[2J\x1b[H\x1b[7;21HT O R\r\nx"},
      {"plain", false, true, "T O R\nx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TerminalSetup s;
    s.outIsTerminal = c.terminal;
    s.colors = c.colors;
    Captured cap(s);
    Draw(cap.con());
    EXPECT_EQ(cap.Bytes(), c.bytes);
  }
}

// A name from a file may hold escape sequences: on a terminal and in plain
// output alike, no control character of it is written, CR LF pairs (a
// file's lines shown whole) apart; code page letters stay letters.
TEST(TerminalConsoleTest, ControlCharactersOfTextNeverReachTheOutput) {
  struct Case {
    const char* what;
    bool terminal;
    const char* codeset;
    const char* bytes;
  } cases[] = {
      {"plain", false, "UTF-8",
       "?]0;x?\n?[2J\xc2\x9b"
       "1\r\n2?3\nA\xc2\x9b\x90"
       " b?c\n"},
      {"terminal", true, "",
       "?]0;x?\r\n?[2J\xc2\x9b"
       "1\r\n2?3\r\nA\xc2\x9b\x90"
       " b?c\r\n"},
      {"UTF-8 terminal", true, "UTF-8",
       "?]0;x?\r\n?[2J\xe2\x94\xac\xc2\xa2"
       "1\r\n2?3\r\n"
       "A\xe2\x94\xac\xc2\xa2\xc3\x89 b?c\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TerminalSetup s;
    s.outIsTerminal = c.terminal;
    s.codeset = c.codeset;
    Captured cap(s);
    cap.con().WriteLn("\x1b]0;x\x07");
    cap.con().WriteLn(
        "\x1b[2J\xc2\x9b"
        "1\r\n2\r3");
    cap.con().Write("A\xc2\x9b\x90");
    cap.con().WriteLn(" b\nc");
    EXPECT_EQ(cap.Bytes(), c.bytes);
  }
}

// What the end of the program adds: the terminal's own colours back when a
// colour is in force, and a line end when text stands on the row.
TEST(TerminalConsoleTest, EndLeavesAFreshLineInTheTerminalsColours) {
  struct Case {
    const char* what;
    bool terminal;
    bool colors;
    void (*draw)(Console&);
    const char* added;
  } cases[] = {
      {"a question", true, true,
       [](Console& c) {
         c.TextColor(9);
         c.Write("Name: ");
       },
       "\x1b[0m\r\n"},
      {"after the closing", true, true,
       [](Console& c) {
         c.TextColor(12);
         c.WriteLn("Thank you");
         c.RestoreStartupAttr();
       },
       ""},
      {"a position only", true, true, [](Console& c) { c.GotoXY(22, 15); },
       "\r\n"},
      {"column 1", true, true,
       [](Console& c) {
         c.GotoXY(1, 15);
         c.TextColor(3);
       },
       "\x1b[0m"},
      {"NO_COLOR", true, false,
       [](Console& c) {
         c.TextColor(9);
         c.Write("Name: ");
       },
       "\r\n"},
      // A log gets no sequence, but its last line is ended too.
      {"plain", false, true,
       [](Console& c) {
         c.TextColor(9);
         c.Write("x");
       },
       "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TerminalSetup s;
    s.outIsTerminal = c.terminal;
    s.colors = c.colors;
    Captured cap(s);
    c.draw(cap.con());
    std::string before = cap.Bytes();
    cap.con().Stop();
    cap.con().Stop();  // once only
    EXPECT_EQ(cap.Bytes().substr(before.size()), c.added);
  }
}

// Plain output as a log reads it: the screen's rows become lines, so a
// clear or a move to another row ends a line that holds text, and the end
// of the program ends the last one. A terminal gets the same calls as
// sequences, with no line end of ours.
TEST(TerminalConsoleTest, PlainOutputEndsItsLines) {
  struct Case {
    const char* what;
    std::function<void(TerminalConsole&)> draw;
    const char* plain;
    const char* terminal;
  } cases[] = {
      {"text, then a clear",
       [](TerminalConsole& c) {
         c.Write("Please wait");
         c.ClrScr();
         c.WriteLn("TORVEX");
       },
       "Please wait\nTORVEX\n", "Please wait\x1b[2J\x1b[HTORVEX\r\n"},
      {"a clear after a line end adds none",
       [](TerminalConsole& c) {
         c.WriteLn("done");
         c.ClrScr();
         c.Write("next");
       },
       "done\nnext", "done\r\n\x1b[2J\x1b[Hnext"},
      {"a move to another row, but not one along the same row",
       [](TerminalConsole& c) {
         c.ClrScr();
         c.GotoXY(1, 1);
         c.Write("a");
         c.GotoXY(10, 1);
         c.Write("b");
         c.GotoXY(1, 5);
         c.Write("c");
         c.WriteLn();
         c.GotoXY(1, 7);
         c.Write("d");
       },
       "ab\nc\nd",
       "\x1b[2J\x1b[H\x1b[1;1Ha\x1b[1;10Hb\x1b[5;1Hc\r\n\x1b[7;1Hd"},
      {"a line end inside the text counts as one",
       [](TerminalConsole& c) {
         c.Write("x\r\n");
         c.GotoXY(1, 2);
         c.Write("y");
       },
       "x\r\ny", "x\r\n\x1b[2;1Hy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool terminal : {false, true}) {
      TerminalSetup s;
      s.outIsTerminal = terminal;
      s.colors = false;
      Captured cap(s);
      c.draw(cap.con());
      EXPECT_EQ(cap.Bytes(), terminal ? c.terminal : c.plain);
      if (terminal) continue;  // the end on a terminal is a test of its own
      // The end of the program (the console's exit handler) ends the line.
      cap.con().Stop();
      std::string last = c.plain;
      if (last.back() != '\n') last += '\n';
      EXPECT_EQ(cap.Bytes(), last);
    }
  }
}

// A DOS colour is an attribute's bits: blue 1, green 2, red 4, intensity 8.
// An SGR foreground is 30 plus red 1, green 2, blue 4; 90 on for a bright one.
int SgrOfDosColour(int n) {
  return (n & 8 ? 90 : 30) + (n & 4 ? 1 : 0) + (n & 2 ? 2 : 0) +
         (n & 1 ? 4 : 0);
}

TEST(TerminalConsoleTest, EveryColourHasItsForegroundSgr) {
  // A few by name, as the screens use them.
  struct Named {
    const char* name;
    int dos;
    int sgr;
  };
  for (const Named& c : {Named{"black", 0, 30}, Named{"brown", 6, 33},
                         Named{"light blue", 9, 94}, Named{"light red", 12, 91},
                         Named{"yellow", 14, 93}, Named{"white", 15, 97}})
    EXPECT_EQ(SgrOfDosColour(c.dos), c.sgr) << c.name;
  TerminalSetup s;
  s.outIsTerminal = true;
  Captured cap(s);
  std::string want;
  for (int n = 0; n < 16; ++n) {
    cap.con().TextColor(n);
    EXPECT_EQ(cap.con().CurrentColor(), n);
    want += "\x1b[" + std::to_string(SgrOfDosColour(n)) + "m";
  }
  EXPECT_EQ(cap.Bytes(), want);
}

TEST(TerminalConsoleTest, DetectReadsTermAndNoColor) {
  struct Case {
    const char* term;
    const char* noColor;  // nullptr: not set
    bool colors;
  } cases[] = {
      {"dumb", nullptr, true}, {"dumb", "", true}, {"dumb", "1", false}};
  for (const Case& c : cases) {
    MapEnvironment env;
    env.vars["TERM"] = c.term;
    if (c.noColor) env.vars["NO_COLOR"] = c.noColor;
    TerminalSetup s = DetectTerminal(env);
    EXPECT_FALSE(s.outIsTerminal);  // TERM=dumb is plain whatever stdout is
    EXPECT_EQ(s.colors, c.colors);
  }
}

// A write to the screen that fails ends the program with the DOS code of
// the host's reason.
TEST(TerminalConsoleTest, FailedWriteStopsWithItsCode) {
  struct Case {
    const char* what;
    int code;
    std::FILE* (*open)();
  } cases[] = {
      {"closed descriptor", 6,
       [] {
         std::FILE* f = fdopen(dup(1), "w");
         close(fileno(f));
         return f;
       }},
      {"disk full", 101, [] { return std::fopen("/dev/full", "w"); }},
      {"reader gone", 101,
       [] {
         int fds[2];
         if (pipe(fds) != 0) return static_cast<std::FILE*>(nullptr);
         close(fds[0]);
         signal(SIGPIPE, SIG_IGN);
         return fdopen(fds[1], "w");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EXIT(
        {
          ResetRuntimeForTests();
          TerminalSetup s;
          s.out = c.open();
          if (s.out == nullptr) _exit(97);
          TerminalConsole con(s);
          con.WriteLn("Thank you for using TORVEX!");
          con.Flush();
          _exit(98);
        },
        ::testing::ExitedWithCode(c.code),
        "Runtime error " + std::to_string(c.code) + " at WriteConsole\\.");
  }
}

// Answers from a pipe: LF or CR LF, long lines cut, a last line without its
// line end, then the end of input for good. Each line shows as if typed.
TEST(TerminalConsoleTest, PipedLines) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string input = "a\r\nb\n" + std::string(200, 'x') + "\r\n" +
                      std::string(126, 'y') + "\r\nc\rd\nx 0\ntail";
  ASSERT_EQ(write(fds[1], input.data(), input.size()),
            static_cast<ssize_t>(input.size()));
  close(fds[1]);
  TerminalSetup s;
  s.inFd = fds[0];
  Captured cap(s);
  PString line;
  const std::string want[] = {"a", "b", std::string(126, 'x'),
                              std::string(126, 'y'), "c\rd"};
  for (const std::string& w : want) {
    ASSERT_EQ(cap.con().ReadLine(line), InputStatus::kOk);
    EXPECT_EQ(line.Str(), w);
  }
  int16_t v = 7;
  EXPECT_EQ(cap.con().ReadInt(v), InputStatus::kNotInteger);
  EXPECT_EQ(cap.con().ReadInt(v), InputStatus::kOk);  // the " 0" left over
  EXPECT_EQ(v, 0);
  ASSERT_EQ(cap.con().ReadLine(line), InputStatus::kOk);
  EXPECT_EQ(line.Str(), "tail");
  EXPECT_EQ(cap.con().ReadLine(line), InputStatus::kEndOfInput);
  EXPECT_EQ(cap.con().ReadInt(v), InputStatus::kEndOfInput);
  EXPECT_EQ(cap.Bytes().substr(0, 4), "a\nb\n");
  close(fds[0]);
}

// Ctrl-Z, DOS's end-of-file mark, ends piped input as the end of the pipe
// does: the text before it on its line is the last line, nothing after it
// is read, and no answer ever holds the mark (which the next append to a
// batch file would cut the file at).
TEST(TerminalConsoleTest, CtrlZEndsPipedInput) {
  struct Case {
    const char* what;
    std::string input;
    std::vector<std::string> lines;
    const char* shown;  // the answers echoed as if typed
  } cases[] = {
      {"inside a line",
       "a\nb\x1a"
       "c\nd\n",
       {"a", "b"},
       "a\nb\n"},
      {"at the start of a line",
       "a\n\x1a"
       "b\n",
       {"a"},
       "a\n"},
      {"alone", "\x1a", {}, ""},
      {"after the CR of a CR LF", "a\r\x1a\n", {"a"}, "a\n"},
      {"after a line cut to 126",
       std::string(200, 'x') + "\x1a"
                               "b\n",
       {std::string(126, 'x')},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], c.input.data(), c.input.size()),
              static_cast<ssize_t>(c.input.size()));
    close(fds[1]);
    TerminalSetup s;
    s.inFd = fds[0];
    Captured cap(s);
    std::vector<std::string> lines;
    PString line;
    while (lines.size() < 10 && cap.con().ReadLine(line) == InputStatus::kOk)
      lines.push_back(line.Str());
    EXPECT_EQ(lines, c.lines);
    int16_t v;
    EXPECT_EQ(cap.con().ReadInt(v), InputStatus::kEndOfInput);  // for good
    if (c.shown != nullptr) {
      EXPECT_EQ(cap.Bytes(), c.shown);
    }
    close(fds[0]);
  }
  // An integer answer just before the mark still counts.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1],
                  "5\x1a"
                  "7\n",
                  4),
            4);
  close(fds[1]);
  TerminalSetup s;
  s.inFd = fds[0];
  Captured cap(s);
  int16_t v = 0;
  EXPECT_EQ(cap.con().ReadInt(v), InputStatus::kOk);
  EXPECT_EQ(v, 5);
  EXPECT_EQ(cap.con().ReadInt(v), InputStatus::kEndOfInput);
  close(fds[0]);
}

// --- The keyboard's terminal mode on the ways out ---

class PtyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave_, 0);
  }
  void TearDown() override {
    close(slave_);
    close(master_);
  }
  bool Canonical() {
    struct termios t;
    EXPECT_EQ(tcgetattr(slave_, &t), 0);
    return (t.c_lflag & ICANON) && (t.c_lflag & ECHO);
  }
  // Starts a console on the pty in the child of a death test; the child ends
  // with 99 when the keyboard did not go raw.
  void StartOnPty(TerminalConsole& c) {
    c.Start();
    if (Canonical()) _exit(99);
  }
  TerminalSetup PtySetup() {
    TerminalSetup s;
    s.inFd = slave_;
    s.out = stderr;
    s.inIsTerminal = true;
    s.outIsTerminal = true;
    return s;
  }
  int master_ = -1;
  int slave_ = -1;
};

void NoteHalt() { std::fputs("later handler ran\n", stderr); }

TEST_F(PtyTest, HaltAndRunErrorPutTheTerminalBack) {
  ASSERT_TRUE(Canonical());
  EXPECT_EXIT(
      {
        ResetRuntimeForTests();
        TerminalConsole c(PtySetup());
        StartOnPty(c);
        InstallExitHandler(NoteHalt);
        Halt(3);
      },
      ::testing::ExitedWithCode(3), "later handler ran");
  EXPECT_TRUE(Canonical());
  EXPECT_EXIT(
      {
        ResetRuntimeForTests();
        TerminalConsole c(PtySetup());
        StartOnPty(c);
        RunError(5, "OpenBatchForAppend");
      },
      ::testing::ExitedWithCode(5), "Runtime error 5 at OpenBatchForAppend\\.");
  EXPECT_TRUE(Canonical());
}

TEST_F(PtyTest, SignalWhileWaitingForAKey) {
  const int sigs[] = {SIGINT, SIGTERM, SIGHUP};
  for (int sig : sigs) {
    EXPECT_EXIT(
        {
          ResetRuntimeForTests();
          InstallSignalHandlers();
          TerminalConsole c(PtySetup());
          StartOnPty(c);
          // Arrives while the read waits: nothing is ever typed.
          struct sigevent ev = {};
          ev.sigev_notify = SIGEV_SIGNAL;
          ev.sigev_signo = sig;
          timer_t timer;
          if (timer_create(CLOCK_MONOTONIC, &ev, &timer) != 0) _exit(97);
          struct itimerspec when = {};
          when.it_value.tv_nsec = 150 * 1000 * 1000;
          timer_settime(timer, 0, &when, nullptr);
          PString line;
          c.ReadLine(line);
          _exit(98);
        },
        ::testing::ExitedWithCode(128 + sig), "");
    EXPECT_TRUE(Canonical());
  }
}

// Ctrl-Z at the raw keyboard: with the terminal's ISIG, as a terminal has
// it, it stays the suspend key (the raw mode keeps both, so the terminal
// stops the job: tests/test_sharing.py types it); with ISIG off it comes to
// the line editor as a byte, which the answer never holds.
TEST_F(PtyTest, CtrlZIsJobControlOrNothing) {
  struct termios shell;
  ASSERT_EQ(tcgetattr(slave_, &shell), 0);
  EXPECT_EXIT(
      {
        ResetRuntimeForTests();
        TerminalConsole c(PtySetup());
        StartOnPty(c);
        struct termios raw;
        if (tcgetattr(slave_, &raw) != 0) _exit(97);
        _exit((raw.c_lflag & ISIG) && raw.c_cc[VSUSP] == shell.c_cc[VSUSP] ? 0
                                                                           : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        ResetRuntimeForTests();
        struct termios noSignals = shell;
        noSignals.c_lflag &= ~ISIG;
        if (tcsetattr(slave_, TCSANOW, &noSignals) != 0) _exit(97);
        TerminalConsole c(PtySetup());
        StartOnPty(c);
        const char keys[] =
            "a\x1a"
            "b\r";
        if (write(master_, keys, 4) != 4) _exit(96);
        PString line;
        if (c.ReadLine(line) != InputStatus::kOk) _exit(95);
        _exit(line.Str() == "ab" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  tcsetattr(slave_, TCSANOW, &shell);
}

TEST(FakeConsoleTest, RecordsPositionsColoursAndEcho) {
  FakeConsole c({"games", "x 4"});
  c.ClrScr();
  c.GotoXY(21, 7);
  c.TextColor(14);
  c.WriteLn("T O R");
  c.TextColor(9);
  c.Write("Name: ");
  PString line;
  ASSERT_EQ(c.ReadLine(line), InputStatus::kOk);
  EXPECT_EQ(line.Str(), "games");
  ASSERT_EQ(c.drawn.size(), 3u);
  EXPECT_EQ(c.drawn[0].col, 21);
  EXPECT_EQ(c.drawn[0].row, 7);
  EXPECT_EQ(c.drawn[0].color, 14);
  EXPECT_EQ(c.drawn[2].text, "games");
  EXPECT_EQ(c.drawn[2].color, 9);
  EXPECT_EQ(c.Row(8), "Name: games");
  EXPECT_EQ(c.ColorAt(21, 7), 14);
  EXPECT_EQ(c.RowPos(), 9);  // Enter moved to the next row
  int16_t v;
  EXPECT_EQ(c.ReadInt(v), InputStatus::kNotInteger);
  EXPECT_EQ(c.ReadInt(v), InputStatus::kOk);
  EXPECT_EQ(v, 4);
  EXPECT_EQ(c.ReadInt(v), InputStatus::kEndOfInput);
}

}  // namespace
}  // namespace torvex
