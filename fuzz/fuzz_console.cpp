// The real console (TerminalConsole) under the main menu and its three
// batch-file dialogs, its keyboard a pseudo-terminal in raw mode (keys
// through the line editor; at most the first 3900 bytes) or a file (piped
// answers).
//
// Input: a flags byte, then the rest.
//   bits 0-1  the terminal's codeset: none, UTF-8, CP437, ISO-8859-1
//   bit 2     raw: the rest goes to the menu as it is (bit 4: as a
//             terminal's keys, else piped), and only the end is judged
//   bit 3     NO_COLOR
//   bit 5     (a script) every '#' of the answers is a Ctrl-Z (1Ah) instead
// Otherwise the rest is a script of one dialog: a byte choosing the dialog
// (mod 3: import, export, all), a count byte (mod 4), a byte k (mod 5) and k
// option numbers (signed bytes, mod 9: a negative one deselects), and per
// echo two answers, the name and the MSG path, each a length byte (mod 24)
// and its bytes, mapped to printable characters (on a UTF-8 terminal some of
// them CP437 letters above 127), and a byte that chooses how the line is
// typed. The script runs twice: piped, one answer a line, the line ends LF
// or CR LF; and typed on a terminal through the line editor, each line with
// the edits its byte chooses (a typo rubbed out, a line killed with Ctrl-U
// and typed again, the second half typed first and the first put before it
// with Home, an escape sequence that does nothing) and ended by CR, LF or
// CR LF, a UTF-8 character for each CP437 letter. A Ctrl-Z is typed on a
// terminal without ISIG, so that it reaches the line editor as a key.
//
// Checked: both runs write exactly the files the script asks for: each
// batch file of the dialog its header line and one entry per echo with the
// name folded to upper case and the options chosen, ECHOES.LST the names
// (the all-at-once dialog), KILLMSG.BAT only with its option. A Ctrl-Z ends
// the piped answers there, as the end of the input (the text before it on
// its line the last answer, the dialog stopping where it is); typed, it is
// no key of the line. In raw mode every file written is whole lines ended
// by CR LF, and no file holds a Ctrl-Z (the mark that an append cuts a file
// at). Documented end: 0.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/dialogs.h"
#include "app/startup.h"
#include "harness.h"
#include "input.h"
#include "platform/pstring.h"
#include "platform/runtime.h"
#include "platform/terminal_console.h"

using namespace torvex;
using namespace torvex::fuzz;

namespace {

const char* const kCodesets[] = {"", "UTF-8", "CP437", "ISO-8859-1"};
constexpr const char* kKeys = "KEYS";
// What a pseudo-terminal holds of typed keys not yet read, with room left.
constexpr size_t kMaxTyped = 3900;
constexpr char kCtrlZ = 0x1A;
const char* const kFiles[] = {"SLIMPORT.BAT", "SLEXPORT.BAT", "KILLMSG.BAT",
                              "ECHOES.LST"};

// Printable ASCII but blanks at the ends (which a line answer keeps, but a
// typed Home/End edit would make hard to follow) and the CP437 letters a
// UTF-8 terminal types as one character each.
const char kPlain[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789\\:._-!$#";
struct Cp437Letter {
  char byte;
  const char* utf8;
};
const Cp437Letter kLetters[] = {
    {'\x82', "\xc3\xa9"}, {'\x84', "\xc3\xa4"}, {'\x94', "\xc3\xb6"},
    {'\x9a', "\xc3\x9c"}, {'\xa4', "\xc3\xb1"}, {'\xe1', "\xc3\x9f"},
};

struct Answer {
  std::string text;  // code-page bytes
  uint8_t typing = 0;
};

struct Script {
  int dialog = 0;      // 0 import, 1 export, 2 all
  bool ctrlZ = false;  // the answers' '#' are Ctrl-Z
  int count = 0;
  std::vector<int> toggles;
  std::vector<std::pair<Answer, Answer>> echoes;
};

struct Input {
  uint8_t flags = 0;
  std::string rest;
  Script script;
  const char* codeset() const { return kCodesets[flags & 3]; }
  bool utf8() const { return (flags & 3) == 1; }
  bool raw() const { return flags & 4; }
};

Answer DecodeAnswer(InputReader& in, bool letters, bool ctrlZ) {
  Answer a;
  int len = in.Byte() % 24;
  for (int i = 0; i < len; ++i) {
    uint8_t b = in.Byte();
    const size_t plain = sizeof kPlain - 1;
    const size_t n = plain + (letters ? std::size(kLetters) : 0);
    size_t k = b % n;
    char c = k < plain ? kPlain[k] : kLetters[k - plain].byte;
    a.text += ctrlZ && c == '#' ? kCtrlZ : c;
  }
  a.typing = in.Byte();
  return a;
}

Input Decode(const uint8_t* data, size_t size) {
  InputReader in(data, size);
  Input x;
  x.flags = in.Byte();
  if (x.raw()) {
    x.rest = std::string(in.Rest());
    return x;
  }
  Script& s = x.script;
  s.ctrlZ = x.flags & 32;
  s.dialog = in.Byte() % 3;
  s.count = in.Byte() % 4;
  int k = in.Byte() % 5;
  for (int i = 0; i < k; ++i) {
    int t = static_cast<int8_t>(in.Byte()) % 9;
    if (t != 0) s.toggles.push_back(t);
  }
  for (int i = 0; i < s.count; ++i) {
    Answer name = DecodeAnswer(in, x.utf8(), s.ctrlZ);
    Answer path = DecodeAnswer(in, x.utf8(), s.ctrlZ);
    s.echoes.push_back({name, path});
  }
  return x;
}

// One answer line as a pipe gives it.
std::string Piped(const std::string& line, uint8_t typing) {
  return line + ((typing & 1) ? "\r\n" : "\n");
}

// The keys that type a line on the terminal. An LF right after the CR that
// ended the line before is part of that Enter, so an empty line there ends
// with CR LF instead.
std::string Typed(const std::string& line, uint8_t typing, bool* endedCr) {
  std::string keys;
  auto type = [&](std::string_view text) {
    for (char c : text) {
      bool letter = false;
      for (const Cp437Letter& l : kLetters)
        if (c == l.byte) {
          keys += l.utf8;
          letter = true;
        }
      if (!letter) keys += c;
    }
  };
  switch ((typing >> 1) % 5) {
    case 0:
      type(line);
      break;
    case 1:  // a typo rubbed out
      type(line);
      keys += "Q\x7f";
      break;
    case 2:  // a false start killed
      keys += "WRONG";
      keys += '\x15';
      type(line);
      break;
    case 3: {  // the second half first, then Home and the first half, End
      const size_t half = line.size() / 2;
      type(std::string_view(line).substr(half));
      keys += "\x1b[H";
      type(std::string_view(line).substr(0, half));
      keys += "\x1b[F";
      break;
    }
    case 4:  // keys that do nothing
      keys += "\x1b[20~";
      type(line);
      keys += "\x1bOP";
      break;
  }
  switch ((typing >> 4) % 3) {
    case 0:
      keys += '\r';
      break;
    case 1:
      keys += keys.empty() && *endedCr ? "\r\n" : "\n";
      break;
    default:
      keys += "\r\n";
      break;
  }
  *endedCr = keys.back() == '\r';
  return keys;
}

std::string Keys(const Script& s, bool typed) {
  bool endedCr = false;
  auto line = [&](const std::string& text, uint8_t typing) {
    return typed ? Typed(text, typing, &endedCr) : Piped(text, typing);
  };
  std::string k = line(std::to_string(s.dialog + 1), 0);
  k += line(std::to_string(s.count), 0);
  for (int t : s.toggles) k += line(std::to_string(t), 0);
  k += line("0", 0);
  for (const auto& [name, path] : s.echoes) {
    k += line(name.text, name.typing);
    k += line(path.text, path.typing);
  }
  k += line("0", 0);  // the menu's quit
  return k;
}

// The echoes whose answers a run reads: piped, the input ends at the first
// Ctrl-Z, whose line is the last answer when text stands before it; typed,
// no line holds one. An echo without its path had only its name read.
struct ReadEcho {
  std::string name;
  std::optional<std::string> path;
};
std::vector<ReadEcho> AnswersRead(const Script& s, bool piped) {
  std::vector<ReadEcho> read;
  auto without = [](std::string text) {
    std::erase(text, kCtrlZ);
    return text;
  };
  for (const auto& [name, path] : s.echoes) {
    if (!piped) {
      read.push_back({without(name.text), without(path.text)});
      continue;
    }
    const size_t inName = name.text.find(kCtrlZ);
    if (inName != std::string::npos) {
      if (inName > 0)
        read.push_back({name.text.substr(0, inName), std::nullopt});
      break;
    }
    const size_t inPath = path.text.find(kCtrlZ);
    if (inPath == 0) {
      read.push_back({name.text, std::nullopt});
      break;
    }
    read.push_back({name.text, path.text.substr(0, inPath)});
    if (inPath != std::string::npos) break;
  }
  return read;
}

// What the script's dialog writes, by file.
std::map<std::string, std::string> Expected(const Script& s, bool piped) {
  const DialogLayout* d[] = {&kImportDialog, &kExportDialog, &kCombinedDialog};
  const DialogLayout& dialog = *d[s.dialog];
  EchoOptions o;
  const int n = static_cast<int>(dialog.options.size());
  for (int t : s.toggles) {
    if (t >= 1 && t <= n) o.*dialog.options[t - 1].option = true;
    if (t <= -1 && t >= -n) o.*dialog.options[-t - 1].option = false;
  }
  std::map<std::string, std::string> files;
  auto lines = [](const std::vector<std::string>& ls) {
    std::string out;
    for (const std::string& l : ls) out += l + "\r\n";
    return out;
  };
  if (dialog.echoList) files["ECHOES.LST"] = "";
  for (const ReadEcho& echo : AnswersRead(s, piped)) {
    const std::string upper = UpCase(PString(echo.name)).Str();
    if (dialog.echoList) files["ECHOES.LST"] += upper + "\r\n";
    if (!echo.path) break;  // the dialog stops at the end of the input
    const std::string& path = *echo.path;
    for (const BatchTarget& t : dialog.targets) {
      if (t.onlyIf != nullptr && !(o.*t.onlyIf)) continue;
      std::string& f = files[std::string(t.file)];
      if (f.empty()) f = std::string(t.header) + "\r\n";
      const std::string file(t.file);
      if (file == "SLIMPORT.BAT")
        f += lines(ImportEntryLines(upper, path, o));
      else if (file == "SLEXPORT.BAT")
        f += lines(ExportEntryLines(upper, path, o));
      else
        f += lines(KillMsgEntryLines(path));
    }
  }
  return files;
}

std::map<std::string, std::string> Written() {
  std::map<std::string, std::string> files;
  for (const char* f : kFiles)
    if (std::optional<std::string> b = GetFile(f)) files[f] = *b;
  return files;
}

// The run's console; it outlives the run's end, where its exit handler
// still uses it.
std::unique_ptr<TerminalConsole> g_console;
int g_keys = -1;    // the keyboard: KEYS, or a pseudo-terminal's far end
int g_typist = -1;  // the pseudo-terminal's near end, where keys are typed
std::FILE* g_screen = nullptr;

void CloseRunFiles() {
  g_console.reset();
  for (int* fd : {&g_keys, &g_typist}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  if (g_screen != nullptr) std::fclose(g_screen);
  g_screen = nullptr;
}

// The run's input: 1 when typed on a terminal, then the fuzz input; the
// keys are in the file KEYS.
void Child(const uint8_t* data, size_t size) {
  const bool typed = data[0] == 1;
  const Input x = Decode(data + 1, size - 1);
  CloseRunFiles();
  if (typed) {
    // The line editor works only where the console can put the keyboard in
    // raw mode: on a terminal.
    g_typist = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    Check(g_typist >= 0 && grantpt(g_typist) == 0 && unlockpt(g_typist) == 0,
          "no pseudo-terminal");
    g_keys = open(ptsname(g_typist), O_RDWR | O_NOCTTY | O_CLOEXEC);
    struct termios mode;
    if (!x.raw() && x.script.ctrlZ && g_keys >= 0 &&
        tcgetattr(g_keys, &mode) == 0) {
      // No suspend key: a Ctrl-Z comes to the line editor as it is.
      mode.c_lflag &= ~ISIG;
      Check(tcsetattr(g_keys, TCSANOW, &mode) == 0,
            "ISIG could not be turned off");
    }
  } else {
    g_keys = open(WorkPath(kKeys).c_str(), O_RDONLY | O_CLOEXEC);
  }
  g_screen = std::fopen("/dev/null", "we");
  Check(g_keys >= 0 && g_screen != nullptr,
        "the keys or the screen did not open");
  TerminalSetup t;
  t.inFd = g_keys;
  t.out = g_screen;
  t.inIsTerminal = typed;
  t.outIsTerminal = typed;
  t.outIsTty = typed;
  t.colors = !(x.flags & 8);
  t.codeset = x.codeset();
  g_console = std::make_unique<TerminalConsole>(t);
  StartOptions o;
  o.console = g_console.get();
  Services& s = StartProgramModules(o);
  if (typed) {
    // Typed once the keyboard is raw, so the terminal changes no key. The
    // keys end with a line end and Ctrl-D on the empty line after it (a '~'
    // first ends an escape sequence left open), so that keys which leave a
    // question unanswered end the input instead of waiting for more.
    std::string keys = GetFile(kKeys).value_or("").substr(0, kMaxTyped);
    keys += "~\r\x04";
    // A terminal takes the keys in as many writes as it likes, and a
    // signal to this process (a fork-mode fuzzer's) may cut one short.
    size_t typedSoFar = 0;
    while (typedSoFar < keys.size()) {
      ssize_t n =
          write(g_typist, keys.data() + typedSoFar, keys.size() - typedSoFar);
      if (n < 0 && errno == EINTR) continue;
      Check(n > 0, "the keys could not be typed");
      typedSoFar += static_cast<size_t>(n);
    }
  }
  RunMainMenu(s.platform);
  ShowClosing(s.platform);
  Halt(0);
}

// A finding names the first file that differs and shows both.
void CheckFiles(const std::map<std::string, std::string>& expected,
                const char* how) {
  const std::map<std::string, std::string> written = Written();
  if (written == expected) return;
  std::string what =
      std::string(how) + ": the files are not the ones asked for";
  for (const char* f : kFiles) {
    auto w = written.find(f);
    auto e = expected.find(f);
    std::string ws = w == written.end() ? "(none)" : "\"" + w->second + "\"";
    std::string es = e == expected.end() ? "(none)" : "\"" + e->second + "\"";
    if (ws != es) {
      what += "; " + std::string(f) + " holds " + ws + ", expected " + es;
      break;
    }
  }
  Fail(what);
}

void RunOnce(const uint8_t* data, size_t size, bool typed,
             const std::string& keys) {
  ClearWorkDir();
  PutFile(kKeys, keys);
  std::string in(1, typed ? 1 : 0);
  in.append(reinterpret_cast<const char*>(data), size);
  RunInChild(reinterpret_cast<const uint8_t*>(in.data()), in.size(), {0});
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  StartInProcess(Child);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Input x = Decode(data, size);
  if (x.raw()) {
    RunOnce(data, size, x.flags & 16, x.rest);
    for (const auto& [name, bytes] : Written()) {
      if (!bytes.empty() && !bytes.ends_with("\r\n"))
        Fail(name + " does not end with a whole line: \"" + bytes + "\"");
      if (bytes.find(kCtrlZ) != std::string::npos)
        Fail(name + " holds a Ctrl-Z: \"" + bytes + "\"");
    }
    return 0;
  }
  RunOnce(data, size, false, Keys(x.script, false));
  CheckFiles(Expected(x.script, true), "piped answers");
  RunOnce(data, size, true, Keys(x.script, true));
  CheckFiles(Expected(x.script, false), "typed answers");
  return 0;
}
