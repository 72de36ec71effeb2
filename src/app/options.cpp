/*
 * Turns the argument list into a CommandLine and builds the help and version texts; it prints
 * nothing and leaves exit codes to the caller. ParseCommandLine walks the arguments once, passing
 * options to TakeOption, which hands bundled letters to TakeShort, and collecting the other words.
 * The first unknown option ends the walk with a usage error. Only after the whole walk is the
 * action chosen, help before version before a run. AddWarnings comes last and for a run only,
 * since it needs exportMode already settled.
 */
#include "app/options.h"

#include <string_view>

#include "platform/pstring.h"

// The version is the build's: the project's VERSION in CMakeLists.txt, which
// the man page takes too. A build that does not pass it (a fuzz target) says
// so instead of a number that could be taken for a release.
#ifndef TORVEX_VERSION
#define TORVEX_VERSION "(version not set by the build)"
#endif

namespace torvex {
namespace {

struct OptionName {
  // Empty when the option has no short form.
  std::string_view shortName;
  std::string_view longName;
};

constexpr OptionName kHelp = {"-h", "--help"};
constexpr OptionName kVersion = {"-V", "--version"};
constexpr OptionName kVerbose = {"-v", "--verbose"};
constexpr OptionName kDryRun = {"-n", "--dry-run"};
// With no short form, --full has no letter in TakeShort either, so it cannot be part of a bundle.
constexpr OptionName kFull = {"", "--full"};

// Compares whole and by case: -V and -v stay apart, and --verbose=1 matches nothing. The empty
// check keeps an empty argument from equalling the empty shortName of --full.
bool Is(std::string_view arg, const OptionName& o) {
  return (!o.shortName.empty() && arg == o.shortName) || arg == o.longName;
}

}  // namespace

namespace {

std::string UnknownOption(std::string_view arg) {
  return "torvex: unknown option " + std::string(arg) + "; try torvex --help";
}

// One short option letter; false when it is none of them.
bool TakeShort(char c, CommandLine& cl, bool& help, bool& version) {
  // These letters repeat the short names of the OptionName constants. A new short option must be
  // added here as well as in TakeOption, or it works alone but is refused in a bundle.
  switch (c) {
    case 'h':
      help = true;
      return true;
    case 'V':
      version = true;
      return true;
    case 'v':
      cl.options.verbose = true;
      return true;
    case 'n':
      cl.options.dryRun = true;
      return true;
    default:
      return false;
  }
}

}  // namespace

namespace {

// One option argument, taken into cl (or help, version). Returns the
// option to name as unknown, empty when it is known: the whole argument,
// or for bundled short options (-vn is -v -n) the first letter that is
// none of them.
std::string TakeOption(std::string_view arg, CommandLine& cl, bool& help,
                       bool& version) {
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
  } else if (arg.size() > 2 && arg[1] != '-') {
    // Letters take effect one by one until one is unknown: -vnf sets verbose and dryRun, then
    // returns "-f". Those flags stay set in cl, but the caller turns the result into a usage
    // error.
    for (char c : arg.substr(1))
      if (!TakeShort(c, cl, help, version)) return std::string("-") + c;
  } else {
    // Reached by a lone "-", by an unknown single letter such as -x, and by long names such as
    // --dryrun, whose second '-' keeps them from being split into letters.
    return std::string(arg);
  }
  // Empty can stand for "known" because an unknown option is returned with at least its '-'.
  return std::string();
}

// The warnings of a command line that runs: a first word that is not
// EXPORT, the words after it, and the pass's options without the pass.
void AddWarnings(CommandLine& cl, bool haveWord, const std::string& word,
                 const std::vector<std::string>& extra) {
  // Reads exportMode, so the caller must have set it before. With EXPORT, or with no word,
  // notAWord stays empty.
  if (haveWord && !cl.options.exportMode) {
    cl.notAWord = word;
    cl.warnings.push_back("torvex: " + word +
                          " is not a command word; starting the menu "
                          "(the unattended pass is torvex EXPORT)");
  }
  // Extra words are reported with the pass as well as with the menu, so this stands before the
  // return below.
  for (const std::string& e : extra)
    cl.warnings.push_back("torvex: ignoring the extra argument " + e);
  if (cl.options.exportMode) return;
  // The order is fixed here, not taken from the command line, and the long name is shown even for
  // a short option: -nv without EXPORT warns of --verbose, then of --dry-run.
  for (const auto& [on, name] :
       {std::pair{cl.options.verbose, kVerbose.longName},
        std::pair{cl.options.dryRun, kDryRun.longName},
        std::pair{cl.options.full, kFull.longName}}) {
    if (on)
      cl.warnings.push_back("torvex: " + std::string(name) +
                            " applies to torvex EXPORT only; ignored");
  }
}

}  // namespace

// Starts at argv[1], as argv[0] is the program's name. With no arguments the result is a run
// without exportMode, which means the menu.
CommandLine ParseCommandLine(int argc, const char* const* argv) {
  CommandLine cl;
  bool help = false;
  bool version = false;
  bool haveWord = false;
  bool optionsEnded = false;  // after "--" every argument is a word
  std::string word;
  std::vector<std::string> extra;
  for (int i = 1; i < argc; ++i) {
    // A string_view must not be built from a null pointer.
    if (argv[i] == nullptr) continue;
    std::string_view arg(argv[i]);
    bool isOption = !optionsEnded && arg.size() > 1 && arg[0] == '-';
    if (!optionsEnded && arg == "-") isOption = true;  // no word; refused below
    // Only the first "--" gets here; once optionsEnded is set, a second one has isOption false and
    // is taken as a word.
    if (isOption && arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (isOption) {
      std::string unknown = TakeOption(arg, cl, help, version);
      if (!unknown.empty()) {
        cl.action = CommandAction::kUsageError;
        cl.error = UnknownOption(unknown);
        cl.warnings.clear();
        // Returns at once, so later arguments are not looked at, and a --help or --version seen
        // earlier has no effect.
        return cl;
      }
    } else if (!haveWord) {
      // A flag rather than a test for an empty word: an empty argument also counts as the first
      // word, and the next one is then an extra.
      haveWord = true;
      word.assign(arg);
    } else {
      extra.emplace_back(arg);
    }
  }
  // Returns before exportMode is set and before any warning is made, so EXPORT --help yields kHelp
  // with exportMode still false. Being tested first, help wins over version in either order.
  if (help) {
    cl.action = CommandAction::kHelp;
    return cl;
  }
  if (version) {
    cl.action = CommandAction::kVersion;
    return cl;
  }
  // Only this comparison uses the folded copy; word keeps its spelling for the warning. "export"
  // becomes EXPORT and matches, "/EXPORT" does not.
  cl.options.exportMode = haveWord && UpCase(PString(word)).View() == "EXPORT";
  AddWarnings(cl, haveWord, word, extra);
  return cl;
}

// The option names and exit codes are written out by hand here. A change to the OptionName
// constants or to exitcode in the header must be repeated in this text.
std::string UsageText() {
  return "Usage: torvex [OPTION]... [EXPORT]\n"
         "Writes the SLMAIL batch files of a Searchlight BBS.\n"
         "\n"
         "Without a command word, torvex shows its menu: update SLIMPORT.BAT,\n"
         "SLEXPORT.BAT, or both with ECHOES.LST and KILLMSG.BAT. With the word\n"
         "EXPORT it asks nothing: it reads ECHOES.LST, SLEXPORT.BAT and the BBS's\n"
         "data files and writes FSTEXPRT.BAT with the entries of only the echoes\n"
         "that hold mail not yet exported. It runs in the BBS directory: the\n"
         "current directory holds ECHOES.LST, SLEXPORT.BAT and FSTEXPRT.BAT.\n"
         "\n"
         "Options (before or after the command word; -vn is -v -n; -- ends them):\n"
         "  -v, --verbose   after the pass, one line per echo with its outcome,\n"
         "                  then a line with the counts\n"
         "  -n, --dry-run   run the pass and report, but create, change or replace\n"
         "                  no file; show what FSTEXPRT.BAT would hold, check that\n"
         "                  FSTEXPRT.BAT, SUBBOARD.SQX and FSTEXPRT.MEM could be\n"
         "                  written, and exit as the pass would\n"
         "      --full      ignore the remembered state of earlier passes; read\n"
         "                  every echo\n"
         "  -h, --help      show this text and exit\n"
         "  -V, --version   show the version and exit\n"
         "\n"
         "A pass whose output is not all on a terminal ends with one line on\n"
         "stderr: the time, the counts by outcome, whether FSTEXPRT.BAT was put\n"
         "in place, and how long it took.\n"
         "\n"
         "Environment:\n"
         "  TORVEX_DRIVE_x  the host directory of DOS drive x: (TORVEX_DRIVE_C=/srv/c\n"
         "                  makes C:\\BBS\\DATA mean /srv/c/BBS/DATA); without it, C:\n"
         "                  is ~/.dosemu/drive_c where that exists\n"
         "  VUVUV           the BBS directory, when CONFIG.SL2 is not in the\n"
         "                  current directory\n"
         "  NO_COLOR        when set and not empty, no colours on a terminal\n"
         "\n"
         "Exit codes:\n"
         "      0  done; the pass examined every ECHOES.LST line and copied the\n"
         "         entries of every echo with mail to export\n"
         "      1  CONFIG.SL2 is of another version\n"
         "      2  a BBS data file could not be read or written\n"
         "     64  a bad command line, or a word other than EXPORT with no\n"
         "         terminal for the menu\n"
         "     65  the pass ran to its end and put FSTEXPRT.BAT in place, but left\n"
         "         an echo out: not a valid subboard, its header file could not\n"
         "         be opened, or not in SLEXPORT.BAT\n"
         "     66  the pass could not open ECHOES.LST, SLEXPORT.BAT, CONFIG.SL2 or\n"
         "         SUBBOARD.SL2\n"
         "     73  FSTEXPRT.BAT cannot be created in the current directory\n"
         "     75  another pass is running in this directory\n"
         "     77  this user cannot take the guard against a second pass\n"
         "  128+N  ended by signal N\n"
         "  other  the run-time error stop's DOS error number (5 access denied,\n"
         "         101 disk full, 203 out of memory, ...)\n"
         "See torvex(1).\n";
}

std::string VersionText() {
  // TORVEX_VERSION must expand to a quoted string literal, because it is joined to its neighbours
  // at compile time.
  return "torvex " TORVEX_VERSION
         "\n"
         "Copyright (C) 2027 The TORVEX developers\n"
         "License MIT: <https://opensource.org/licenses/MIT>\n"
         "This is free software: you are free to change and redistribute it.\n"
         "There is NO WARRANTY, to the extent permitted by law.\n";
}

}  // namespace torvex
