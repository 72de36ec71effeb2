#include "platform/terminal_console.h"

#include <errno.h>
#include <langinfo.h>
#include <locale.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "platform/environment.h"
#include "platform/linux_files.h"
#include "platform/runtime.h"
#include "platform/shown_text.h"

namespace torvex {
namespace {

// The foreground SGR numbers of the 16 DOS text colours, in DOS order.
constexpr int kSgr[16] = {30, 34, 32, 36, 31, 35, 33, 37,
                          90, 94, 92, 96, 91, 95, 93, 97};
constexpr int kStartColor = 7;
// A colour number is taken in its low four bits.
constexpr int kColorMask = 0x0F;
static_assert(std::size(kSgr) == kColorMask + 1);
// Longest a wait for a key may sleep before it looks at signals again.
constexpr int kPollMs = 100;

// Ctrl-Z, DOS's end-of-file mark. Lines that do not come through the line
// editor (a pipe, a file, the terminal's own line mode) end there, as DOS's
// redirected input does: an answer holding one would put the mark into a
// batch file or ECHOES.LST, whose next append cuts the file at it. The line
// editor never inserts it, as it inserts no control character.
constexpr char kEndOfFileMark = 0x1A;

TerminalConsole* g_started = nullptr;

void ConsoleExitHandler() {
  if (g_started != nullptr) g_started->Stop();
}

// The keyboard's modes for the job-control handlers: the shell's mode while
// the program is stopped, the raw mode again once it goes on.
int g_keyboardFd = -1;
struct termios g_shellMode = {};
struct termios g_rawMode = {};
volatile sig_atomic_t g_rawWanted = 0;

bool InForeground() { return tcgetpgrp(g_keyboardFd) == getpgrp(); }

extern "C" void OnContinue(int) {
  int saved = errno;
  // Whatever the shell set while the program was stopped, the line editor
  // needs its raw keyboard back; a job continued in the background leaves
  // the terminal to the foreground one.
  if (g_rawWanted && InForeground())
    tcsetattr(g_keyboardFd, TCSANOW, &g_rawMode);
  errno = saved;
}

extern "C" void OnStop(int) {
  int saved = errno;
  // Ctrl-Z: the shell gets its terminal mode back before the program stops.
  if (g_rawWanted && InForeground())
    tcsetattr(g_keyboardFd, TCSANOW, &g_shellMode);
  signal(SIGTSTP, SIG_DFL);
  // The signal is blocked while its handler runs: let the one raised here
  // through, so that the program stops here until SIGCONT.
  sigset_t tstp;
  sigemptyset(&tstp);
  sigaddset(&tstp, SIGTSTP);
  sigprocmask(SIG_UNBLOCK, &tstp, nullptr);
  raise(SIGTSTP);
  // Installed again as at the start, restarting: a write to the terminal
  // that the next Ctrl-Z lands in goes on after fg, as this one's did.
  InstallRestartingHandler(SIGTSTP, OnStop);
  OnContinue(SIGCONT);
  errno = saved;
}

void InstallJobControl(int fd, const struct termios& shell,
                       const struct termios& raw) {
  g_keyboardFd = fd;
  g_shellMode = shell;
  g_rawMode = raw;
  g_rawWanted = 1;
  InstallRestartingHandler(SIGTSTP, OnStop);
  InstallRestartingHandler(SIGCONT, OnContinue);
}

void CloseOpenLine() {
  if (g_started != nullptr) g_started->EndOpenLine();
}

}  // namespace

TerminalSetup DetectTerminal(const Environment& env) {
  TerminalSetup s;
  s.inFd = 0;
  s.out = stdout;
  s.inIsTerminal = isatty(0) == 1;
  auto term = env.Get("TERM");
  s.outIsTty = isatty(fileno(stdout)) == 1;
  s.errIsTty = isatty(fileno(stderr)) == 1;
  s.outIsTerminal = s.outIsTty && !(term && *term == "dumb");
  auto noColor = env.Get("NO_COLOR");
  s.colors = !(noColor && !noColor->empty());
  // The codeset is looked up in a locale object of its own: the program's
  // own locale stays "C" for everything else. A locale that the system does
  // not have counts as "C", as it would for any program.
  locale_t loc = newlocale(LC_CTYPE_MASK, "", locale_t(0));
  if (loc == locale_t(0)) loc = newlocale(LC_CTYPE_MASK, "C", locale_t(0));
  if (loc != locale_t(0)) {
    s.codeset = nl_langinfo_l(CODESET, loc);
    freelocale(loc);
  }
  return s;
}

TerminalConsole::TerminalConsole(const TerminalSetup& setup)
    : setup_(setup),
      codePage_(setup.outIsTerminal ? setup.codeset : std::string()),
      // Bytes of the upper half reach the terminal unconverted only when
      // the code page is missing; on a UTF-8 terminal 80h to 9Fh would then
      // be read as C1 controls.
      c1_(setup.outIsTerminal && !codePage_.Converts() &&
                  setup.codeset == "UTF-8"
              ? C1Bytes::kMasked
              : C1Bytes::kKept) {
  editor_.SetCodePage(&codePage_);
}

void TerminalConsole::Start() {
  g_started = this;
  InstallExitHandler(ConsoleExitHandler);
  SetOpenLineCloser(CloseOpenLine);
  if (!UsesEditor() || tcgetattr(setup_.inFd, &saved_) != 0) return;
  struct termios raw = saved_;
  // Keys come one at a time and are not echoed by the terminal; the
  // interrupt keys still raise their signals. CR and LF come as they are,
  // so that the CR LF of a paste is seen as one Enter.
  raw.c_lflag &= ~(ICANON | ECHO | IEXTEN);
  raw.c_iflag &= ~(ICRNL | INLCR | IGNCR);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(setup_.inFd, TCSANOW, &raw) == 0) {
    rawMode_ = true;
    InstallJobControl(setup_.inFd, saved_, raw);
  }
}

void TerminalConsole::Stop() {
  if (Sequences()) {
    if (colorSet_) Raw("\x1b[0m");
    if (!lineStart_) Raw("\r\n");
    colorSet_ = false;
    lineStart_ = true;
  } else {
    EndOpenLine();
  }
  if (!OutputBlockedAfterInterrupt(setup_.out)) std::fflush(setup_.out);
  if (rawMode_) {
    g_rawWanted = 0;
    tcsetattr(setup_.inFd, TCSANOW, &saved_);
    rawMode_ = false;
  }
}

void TerminalConsole::Raw(std::string_view bytes) {
  // After an interrupt, output that would wait for its reader is dropped:
  // the signal already broke off the one write it could, and nothing else
  // would.
  if (bytes.empty() || OutputBlockedAfterInterrupt(setup_.out)) return;
  if (std::fwrite(bytes.data(), 1, bytes.size(), setup_.out) != bytes.size() &&
      writeErrno_ == 0)
    writeErrno_ = errno;
}

std::string TerminalConsole::Safe(std::string_view text) const {
  std::string safe;
  AppendShownText(text, c1_, &safe);
  return safe;
}

void TerminalConsole::Text(std::string_view safe) {
  if (safe.empty()) return;
  lineStart_ = false;
  if (!Sequences()) {
    Raw(safe);
    return;
  }
  std::string shown;
  codePage_.Show(safe, &shown);
  Raw(shown);
}

void TerminalConsole::EndOpenLine() {
  if (Sequences() || !lineOpen_) return;
  Raw("\n");
  lineOpen_ = false;
  ++row_;
}

void TerminalConsole::Plain(std::string_view text) {
  if (text.empty()) return;
  for (char c : text)
    if (c == '\n') ++row_;
  lineOpen_ = text.back() != '\n';
}

void TerminalConsole::ClrScr() {
  if (!Sequences()) {
    EndOpenLine();
    row_ = 1;
    return;
  }
  Raw("\x1b[2J\x1b[H");
  lineStart_ = true;
}

void TerminalConsole::GotoXY(int col, int row) {
  if (!Sequences()) {
    if (row != row_) EndOpenLine();
    row_ = row;
    return;
  }
  Raw("\x1b[" + std::to_string(row) + ";" + std::to_string(col) + "H");
  lineStart_ = col <= 1;
}

void TerminalConsole::TextColor(int color) {
  color_ = color & kColorMask;
  if (Sequences() && setup_.colors) {
    Raw("\x1b[" + std::to_string(kSgr[color_]) + "m");
    colorSet_ = true;
  }
}

void TerminalConsole::RestoreStartupAttr() {
  color_ = kStartColor;
  if (Sequences() && setup_.colors) {
    Raw("\x1b[0m");
    colorSet_ = false;
  }
}

// Text without a line end ("Please wait", the progress dots, a question)
// must reach a terminal at once: the program may go on to wait a minute for
// a node's lock before it writes anything else.
void TerminalConsole::Write(std::string_view text) {
  std::string safe = Safe(text);
  Text(safe);
  if (Sequences())
    Flush();
  else
    Plain(safe);
}

void TerminalConsole::WriteLn(std::string_view text) {
  std::string safe = Safe(text);
  Text(safe);
  Raw(Sequences() ? "\r\n" : "\n");
  lineStart_ = true;
  if (!Sequences()) {
    Plain(safe);
    lineOpen_ = false;
    ++row_;
  }
}

void TerminalConsole::Flush() {
  if (!OutputBlockedAfterInterrupt(setup_.out) &&
      std::fflush(setup_.out) != 0 && writeErrno_ == 0)
    writeErrno_ = errno;
  if (std::ferror(setup_.out)) {
    // The first failed write says why: later ones only repeat it.
    int err = writeErrno_;
    std::clearerr(setup_.out);
    writeErrno_ = 0;
    // An interrupt signal breaks off a write to the terminal that had to
    // wait; that is the signal's stop, not a failed write, also when the
    // signal is being acted on already (a flush on the way out).
    PollSignals();
    if (InterruptArrived()) return;
    RunError(DosCodeFromErrno(err, IoKind::kWrite), "WriteConsole");
  }
}

int TerminalConsole::ReadSome(unsigned char* buf, int size) {
  for (;;) {
    PollSignals();
    struct pollfd p = {setup_.inFd, POLLIN, 0};
    int r = ::poll(&p, 1, kPollMs);
    if (r == 0 || (r < 0 && errno == EINTR)) continue;
    ssize_t n = ::read(setup_.inFd, buf, static_cast<size_t>(size));
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR || errno == EAGAIN) continue;
    int err = errno;
    PollSignals();  // a hang-up says more than the failed read after it
    if (err == EIO) return 0;  // the terminal is gone
    RunError(DosCodeFromErrno(err, IoKind::kRead), "ReadConsole");
  }
}

InputStatus TerminalConsole::EditLine(std::string& line) {
  Flush();
  const bool atStart = lineStart_;
  std::string echo = editor_.Begin();
  for (;;) {
    if (!echo.empty()) {
      Raw(echo);
      Flush();
      echo.clear();
      lineStart_ = atStart && editor_.Cursor() == 0;
    }
    if (inPos_ == inLen_) {
      inPos_ = 0;
      inLen_ = ReadSome(inBuf_, sizeof inBuf_);
      if (inLen_ == 0) return InputStatus::kEndOfInput;
    }
    switch (editor_.Feed(inBuf_[inPos_++], &echo)) {
      case LineEditor::Result::kMore:
        break;
      case LineEditor::Result::kDone:
        line = editor_.Line();
        Raw(echo);  // to the end of the answer first
        WriteLn();
        Flush();
        return InputStatus::kOk;
      case LineEditor::Result::kEndOfInput:
        return InputStatus::kEndOfInput;
    }
  }
}

InputStatus TerminalConsole::StreamLine(std::string& line) {
  Flush();
  line.clear();
  bool any = false;
  bool overflow = false;
  for (;;) {
    if (inPos_ == inLen_) {
      inPos_ = 0;
      inLen_ = ReadSome(inBuf_, sizeof inBuf_);
      if (inLen_ == 0) {
        if (!any) return InputStatus::kEndOfInput;
        break;  // a last line without its line end
      }
    }
    char c = static_cast<char>(inBuf_[inPos_++]);
    if (c == kEndOfFileMark) {
      // Input ends here for good, as at the end of a pipe: the text before
      // the mark on its line is the last line, and nothing after it is read.
      ended_ = true;
      if (!any) return InputStatus::kEndOfInput;
      break;
    }
    any = true;
    if (c == '\n') break;
    // Room for one character more than a line holds, so that the CR of a
    // CR LF right after a full line is still seen as part of the line end.
    if (line.size() <= kMaxAnswerLine) {
      line += c;
    } else {
      overflow = true;
    }
  }
  if (!overflow && !line.empty() && line.back() == '\r') line.pop_back();
  // The Enter typed on the terminal that shows the output ended its line.
  if (setup_.inIsTerminal && setup_.outIsTty) {
    lineOpen_ = false;
    ++row_;
  }
  if (line.size() > kMaxAnswerLine) line.resize(kMaxAnswerLine);
  if (!setup_.inIsTerminal) {
    // Answers from a pipe show up as if they had been typed.
    Write(line);
    WriteLn();
    Flush();
  }
  return InputStatus::kOk;
}

InputStatus TerminalConsole::NextLine(std::string& line) {
  if (ended_) return InputStatus::kEndOfInput;
  InputStatus st = rawMode_ ? EditLine(line) : StreamLine(line);
  if (st == InputStatus::kEndOfInput) ended_ = true;
  return st;
}

InputStatus TerminalConsole::ReadLine(PString& line) {
  return reader_.ReadLine(*this, line);
}

InputStatus TerminalConsole::ReadInt(int16_t& value) {
  return reader_.ReadInt(*this, value);
}

}  // namespace torvex
