/*
 * Turns argv into a CommandLine and supplies the help and version texts. Parsing has two stages: a
 * loop sorts the arguments into flags, a first word and extras, then the code after it decides
 * what they mean together. That is why options may stand before or after the command word. Nothing
 * is printed here; messages go back to the caller in error and warnings.
 */
#include "app/options.h"

#include <string_view>

#include "platform/pstring.h"

#ifndef TORVEX_VERSION
// Must be a string literal, because VersionText joins it to its neighbours at compile time.
#define TORVEX_VERSION "2.5"
#endif

namespace torvex {
namespace {

struct OptionName {
  std::string_view shortName;
  std::string_view longName;
};

constexpr OptionName kHelp = {"-h", "--help"};
constexpr OptionName kVersion = {"-V", "--version"};
constexpr OptionName kVerbose = {"-v", "--verbose"};
constexpr OptionName kDryRun = {"-n", "--dry-run"};
// An empty short name means the option has only its long form.
constexpr OptionName kFull = {"", "--full"};

// The empty check keeps an empty argument from matching an option that has no short form.
bool Is(std::string_view arg, const OptionName& o) {
  return (!o.shortName.empty() && arg == o.shortName) || arg == o.longName;
}

}  // namespace

CommandLine ParseCommandLine(int argc, const char* const* argv) {
  CommandLine cl;
  bool help = false;
  bool version = false;
  // Kept apart from word because an empty argument also counts as the first word.
  bool haveWord = false;
  std::string word;
  std::vector<std::string> extra;
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == nullptr) continue;
    std::string_view arg(argv[i]);
    // Arguments are compared whole, so a lone "-" or a bundle such as "-vn" ends as an unknown
    // option.
    if (!arg.empty() && arg[0] == '-') {
      if (Is(arg, kHelp)) {
        help = true;
      } else if (Is(arg, kVersion)) {
        version = true;
      } else if (Is(arg, kVerbose)) {
        cl.options.verbose = true;
      } else if (Is(arg, kDryRun)) {
        cl.options.dryRun = true;
      } else if (Is(arg, kFull)) {
        cl.options.full = true;
      } else {
        // The first unknown option ends parsing at once, so "--help -x" is a usage error, not a
        // help request.
        cl.action = CommandAction::kUsageError;
        cl.error = "torvex: unknown option " + std::string(arg) +
                   "; try torvex --help";
        cl.warnings.clear();
        return cl;
      }
    } else if (!haveWord) {
      haveWord = true;
      word.assign(arg);
    } else {
      extra.emplace_back(arg);
    }
  }
  // Help wins over version, and both return before any warning is added.
  if (help) {
    cl.action = CommandAction::kHelp;
    return cl;
  }
  if (version) {
    cl.action = CommandAction::kVersion;
    return cl;
  }

  // Case is ignored, so "export" works too. Only the first word counts: "foo EXPORT" selects the
  // menu and reports EXPORT as an extra argument.
  cl.options.exportMode = haveWord && UpCase(PString(word)).View() == "EXPORT";
  if (haveWord && !cl.options.exportMode)
    cl.warnings.push_back("torvex: " + word +
                          " is not a command word; starting the menu "
                          "(the unattended pass is torvex EXPORT)");
  for (const std::string& e : extra)
    cl.warnings.push_back("torvex: ignoring the extra argument " + e);
  if (!cl.options.exportMode) {
    // Warnings follow this list's order, not that of the command line. The flags themselves stay
    // set in cl.options.
    for (const auto& [on, name] :
         {std::pair{cl.options.verbose, kVerbose.longName},
          std::pair{cl.options.dryRun, kDryRun.longName},
          std::pair{cl.options.full, kFull.longName}}) {
      if (on)
        cl.warnings.push_back("torvex: " + std::string(name) +
                              " applies to torvex EXPORT only; ignored");
    }
  }
  return cl;
}

// Written by hand, so a change to the option constants above must be repeated here.
std::string UsageText() {
  return "Usage: torvex [OPTION]... [EXPORT]\n"
         "Writes the SLMAIL batch files of a Searchlight BBS.\n"
         "\n"
         "Without a command word, torvex shows its menu: update SLIMPORT.BAT,\n"
         "SLEXPORT.BAT, or both with ECHOES.LST and KILLMSG.BAT. With the word\n"
         "EXPORT it asks nothing: it reads ECHOES.LST, SLEXPORT.BAT and the BBS's\n"
         "data files and writes FSTEXPRT.BAT with the entries of only the echoes\n"
         "that hold mail not yet exported.\n"
         "\n"
         "Options (before or after the command word):\n"
         "  -v, --verbose   after the pass, one line per echo with its outcome,\n"
         "                  then a line with the counts\n"
         "  -n, --dry-run   run the pass and report, but create, change or replace\n"
         "                  no file; show what FSTEXPRT.BAT would hold\n"
         "      --full      ignore the remembered state of earlier passes; read\n"
         "                  every echo\n"
         "  -h, --help      show this text and exit\n"
         "  -V, --version   show the version and exit\n"
         "\n"
         "Exit codes: 0 done; 1 CONFIG.SL2 of another version; 2 a BBS data file\n"
         "could not be read or written; 64 a bad command line; 66 the pass could\n"
         "not open ECHOES.LST, SLEXPORT.BAT, CONFIG.SL2 or SUBBOARD.SL2; 75 another\n"
         "pass is running in this directory; 128+N ended by signal N; any other\n"
         "code is the run-time error stop's DOS error number (5 access denied,\n"
         "101 disk full, 203 out of memory, ...).\n"
         "See torvex(1).\n";
}

std::string VersionText() { return "torvex " TORVEX_VERSION "\n"; }

}  // namespace torvex
