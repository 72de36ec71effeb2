// The command line: the command word (EXPORT runs the unattended pass,
// anything else the menu) and the options, which may stand before or after
// it. Parsing only says what to do; the program entry does it.
#pragma once

#include <string>
#include <vector>

namespace torvex {

// The program's own exit codes. They keep clear of the codes the program
// already ends with: 1 (CONFIG.SL2 of another version), 2 (a data file's
// READ or WRITE error), the DOS error numbers of the run-time error stop
// (the I/O results 2 to 33, the run-time library's 100 to 106 and 200 to
// 217) and 128 + a signal number. The numbers are BSD sysexits'.
namespace exitcode {
constexpr int kUsage = 64;         // a bad command line; nothing was done
constexpr int kDataError = 65;     // the pass ended but left an echo out
constexpr int kNoInput = 66;       // the pass could not open one of its inputs
constexpr int kCantCreate = 73;    // FSTEXPRT.BAT cannot be created
constexpr int kTryAgain = 75;      // another pass is running in the directory
constexpr int kNoPermission = 77;  // this user cannot take the one-pass guard
}  // namespace exitcode

// What the pass is asked to do, handed to it from the command line.
struct RunOptions {
  bool exportMode = false;  // the command word is EXPORT
  // After the pass, one line per ECHOES.LST line with its outcome, and a
  // summary line.
  bool verbose = false;
  // The pass runs and reports as always, but creates, changes and replaces
  // no file; what FSTEXPRT.BAT would hold goes to the screen instead.
  bool dryRun = false;
  // Ignore the remembered state of earlier passes; read every echo.
  bool full = false;
};

enum class CommandAction {
  kRun,         // the pass or the menu, as options.exportMode says
  kHelp,        // the usage text on stdout, exit 0
  kVersion,     // the name and version on stdout, exit 0
  kUsageError,  // `error` on stderr, exit kUsage
};

struct CommandLine {
  CommandAction action = CommandAction::kRun;
  RunOptions options;
  std::string error;                  // kUsageError: the whole stderr line
  std::vector<std::string> warnings;  // kRun: lines for stderr, in order
  // kRun: the command word when it is not EXPORT (the menu starts only where
  // there is a terminal to answer it).
  std::string notAWord;
};

// Every argument that starts with '-' is an option: -h/--help, -V/--version,
// -v/--verbose, -n/--dry-run, --full, short ones bundled (-vn); any other is
// a usage error, and so nothing else is done. "--" ends the options: every
// argument after it is a word. The first other argument is the command word,
// its letters a to z folded to upper case and compared whole with EXPORT; a
// word that is not EXPORT still starts the menu, with a warning naming it,
// and further words are ignored with a warning each.
CommandLine ParseCommandLine(int argc, const char* const* argv);

// The text of --help and of --version, each ending with a line end.
std::string UsageText();
std::string VersionText();

}  // namespace torvex
