#include "platform/terminal_console.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <string>

#include "platform/environment.h"
#include "platform/linux_files.h"
#include "platform/runtime.h"

namespace torvex {
namespace {

// The foreground SGR numbers of the 16 DOS text colours, in DOS order.
constexpr int kSgr[16] = {30, 34, 32, 36, 31, 35, 33, 37,
                          90, 94, 92, 96, 91, 95, 93, 97};
constexpr int kStartColor = 7;
// Longest a wait for a key may sleep before it looks at signals again.
constexpr int kPollMs = 100;

TerminalConsole* g_started = nullptr;

void ConsoleExitHandler() {
  if (g_started != nullptr) g_started->Stop();
}

}  // namespace

TerminalSetup DetectTerminal(const Environment& env) {
  TerminalSetup s;
  s.inFd = 0;
  s.out = stdout;
  s.inIsTerminal = isatty(0) == 1;
  auto term = env.Get("TERM");
  s.outIsTerminal = isatty(fileno(stdout)) == 1 && !(term && *term == "dumb");
  auto noColor = env.Get("NO_COLOR");
  s.colors = !(noColor && !noColor->empty());
  return s;
}

// --- Line editor -------------------------------------------------------------

std::string LineEditor::Begin() {
  line_.clear();
  cursor_ = 0;
  esc_ = Esc::kNone;
  params_.clear();
  return "\x1b" "7";
}

void LineEditor::Redraw(size_t oldLength, std::string* echo) {
  // Back to where the line began, the whole line again, blanks over what an
  // edit removed, then once more up to the cursor to leave it there: only
  // text is written, so the terminal itself wraps long lines. The position
  // is saved again after each restore, for terminals whose restore uses the
  // saved position up.
  *echo += "\x1b" "8" "\x1b" "7";
  *echo += line_;
  if (oldLength > line_.size()) echo->append(oldLength - line_.size(), ' ');
  *echo += "\x1b" "8" "\x1b" "7";
  echo->append(line_, 0, cursor_);
}

void LineEditor::Sequence(char final, std::string* echo) {
  size_t old = line_.size();
  switch (final) {
    case 'D':
      if (cursor_ > 0) --cursor_;
      break;
    case 'C':
      if (cursor_ < line_.size()) ++cursor_;
      break;
    case 'H':
      cursor_ = 0;
      break;
    case 'F':
      cursor_ = line_.size();
      break;
    case '~':
      if (params_ == "3") {
        if (cursor_ < line_.size()) line_.erase(cursor_, 1);
      } else if (params_ == "1" || params_ == "7") {
        cursor_ = 0;
      } else if (params_ == "4" || params_ == "8") {
        cursor_ = line_.size();
      } else {
        return;
      }
      break;
    default:
      return;  // arrows up and down, function keys: nothing to do
  }
  Redraw(old, echo);
}

LineEditor::Result LineEditor::Feed(unsigned char c, std::string* echo) {
  switch (esc_) {
    case Esc::kEsc:
      if (c == '[') {
        esc_ = Esc::kCsi;
        params_.clear();
        return Result::kMore;
      }
      if (c == 'O') {
        esc_ = Esc::kSs3;
        params_.clear();
        return Result::kMore;
      }
      esc_ = Esc::kNone;  // a lone Escape: the key after it counts as typed
      break;
    case Esc::kCsi:
      if (c >= 0x20 && c <= 0x3F) {
        params_ += static_cast<char>(c);
        return Result::kMore;
      }
      esc_ = Esc::kNone;
      Sequence(static_cast<char>(c), echo);
      return Result::kMore;
    case Esc::kSs3:
      esc_ = Esc::kNone;
      Sequence(static_cast<char>(c), echo);
      return Result::kMore;
    case Esc::kNone:
      break;
  }

  size_t old = line_.size();
  if (c == 0x1b) {
    esc_ = Esc::kEsc;
  } else if (c == '\r' || c == '\n') {
    return Result::kDone;
  } else if (c == 0x04) {
    if (line_.empty()) return Result::kEndOfInput;
  } else if (c == 0x7f || c == 0x08) {
    if (cursor_ > 0) {
      line_.erase(--cursor_, 1);
      Redraw(old, echo);
    }
  } else if (c == 0x15) {
    line_.clear();
    cursor_ = 0;
    Redraw(old, echo);
  } else if (c >= 0x20 && c < 0x7f) {
    if (line_.size() >= kMaxAnswerLine) return Result::kMore;
    line_.insert(cursor_++, 1, static_cast<char>(c));
    if (cursor_ == line_.size()) {
      *echo += static_cast<char>(c);
    } else {
      Redraw(old, echo);
    }
  }
  return Result::kMore;
}

// --- Console -----------------------------------------------------------------

void TerminalConsole::Start() {
  g_started = this;
  InstallExitHandler(ConsoleExitHandler);
  if (!UsesEditor() || tcgetattr(setup_.inFd, &saved_) != 0) return;
  struct termios raw = saved_;
  // Keys come one at a time and are not echoed by the terminal; the
  // interrupt keys still raise their signals.
  raw.c_lflag &= ~(ICANON | ECHO | IEXTEN);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(setup_.inFd, TCSANOW, &raw) == 0) rawMode_ = true;
}

void TerminalConsole::Stop() {
  std::fflush(setup_.out);
  if (rawMode_) {
    tcsetattr(setup_.inFd, TCSANOW, &saved_);
    rawMode_ = false;
  }
}

void TerminalConsole::Raw(std::string_view bytes) {
  if (bytes.empty()) return;
  if (std::fwrite(bytes.data(), 1, bytes.size(), setup_.out) != bytes.size() &&
      writeErrno_ == 0)
    writeErrno_ = errno;
}

void TerminalConsole::ClrScr() {
  if (Sequences()) Raw("\x1b[2J\x1b[H");
}

void TerminalConsole::GotoXY(int col, int row) {
  if (!Sequences()) return;
  Raw("\x1b[" + std::to_string(row) + ";" + std::to_string(col) + "H");
}

void TerminalConsole::TextColor(int color) {
  color_ = color & 0x0F;
  if (Sequences() && setup_.colors)
    Raw("\x1b[" + std::to_string(kSgr[color_]) + "m");
}

void TerminalConsole::RestoreStartupAttr() {
  color_ = kStartColor;
  if (Sequences() && setup_.colors) Raw("\x1b[0m");
}

// Text without a line end ("Please wait", the progress dots, a question)
// must reach a terminal at once: the program may go on to wait a minute for
// a node's lock before it writes anything else.
void TerminalConsole::Write(std::string_view text) {
  Raw(text);
  if (Sequences()) Flush();
}

void TerminalConsole::WriteLn(std::string_view text) {
  Raw(text);
  Raw(Sequences() ? "\r\n" : "\n");
}

void TerminalConsole::Flush() {
  if (std::fflush(setup_.out) != 0 && writeErrno_ == 0) writeErrno_ = errno;
  if (std::ferror(setup_.out)) {
    // The first failed write says why: later ones only repeat it.
    int err = writeErrno_;
    std::clearerr(setup_.out);
    writeErrno_ = 0;
    // An interrupt signal breaks off a write to the terminal that had to
    // wait; that is the signal's stop, not a failed write.
    PollSignals();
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
  std::string echo = editor_.Begin();
  for (;;) {
    if (!echo.empty()) {
      Raw(echo);
      Flush();
      echo.clear();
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
