/*
 * Checks the command-line parser by handing it argument lists and comparing the returned action,
 * options and message texts, with no pass or menu started. One table covers accepted command
 * lines, including those that only draw warnings; a second list covers the options that must be
 * refused. Both go through one helper that supplies the program name.
 */
#include "app/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace torvex {
namespace {

CommandLine Parse(std::vector<const char*> args) {
  // The program name takes slot 0 as in a real argv, so a row lists only what the user types:
  // {"-n"} is parsed with argc 2. No null pointer follows the last argument, so the parser must
  // stop at argc.
  args.insert(args.begin(), "torvex");
  return ParseCommandLine(static_cast<int>(args.size()), args.data());
}

TEST(CommandLineTest, OptionsAndCommandWord) {
  using A = CommandAction;
  struct Case {
    std::vector<const char*> args;
    A action;
    bool exportMode, verbose, dryRun, full;
    std::vector<std::string> warnings;
  } cases[] = {
      {{}, A::kRun, false, false, false, false, {}},
      {{"export"}, A::kRun, true, false, false, false, {}},
      {{"EXPORT", "-v"}, A::kRun, true, true, false, false, {}},
      {{"--verbose", "Export"}, A::kRun, true, true, false, false, {}},
      {{"-n", "EXPORT", "--full"}, A::kRun, true, false, true, true, {}},
      {{"EXPORT", "--dry-run", "-v"}, A::kRun, true, true, true, false, {}},
      {{"-h"}, A::kHelp, false, false, false, false, {}},
      {{"EXPORT", "--help"}, A::kHelp, false, false, false, false, {}},
      {{"-V"}, A::kVersion, false, false, false, false, {}},
      {{"--version", "-h"}, A::kHelp, false, false, false, false, {}},
      {{"EXPROT"},
       A::kRun, false, false, false, false,
       {"torvex: EXPROT is not a command word; starting the menu (the "
        "unattended pass is torvex EXPORT)"}},
      {{"EXPORT", "now", "please"},
       A::kRun, true, false, false, false,
       {"torvex: ignoring the extra argument now",
        "torvex: ignoring the extra argument please"}},
      {{"x", "EXPORT"},
       A::kRun, false, false, false, false,
       {"torvex: x is not a command word; starting the menu (the unattended "
        "pass is torvex EXPORT)",
        "torvex: ignoring the extra argument EXPORT"}},
      {{"/EXPORT"},
       A::kRun, false, false, false, false,
       {"torvex: /EXPORT is not a command word; starting the menu (the "
        "unattended pass is torvex EXPORT)"}},
      {{"-n"},
       A::kRun, false, false, true, false,
       {"torvex: --dry-run applies to torvex EXPORT only; ignored"}},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const char* a : c.args) shown += std::string(a) + " ";
    SCOPED_TRACE(shown);
    CommandLine cl = Parse(c.args);
    EXPECT_EQ(cl.action, c.action);
    // For help and version only the action counts; the flags in those rows are fillers, as in
    // EXPORT --help, whose row has exportMode false.
    if (c.action != A::kRun) continue;
    EXPECT_EQ(cl.options.exportMode, c.exportMode);
    EXPECT_EQ(cl.options.verbose, c.verbose);
    EXPECT_EQ(cl.options.dryRun, c.dryRun);
    EXPECT_EQ(cl.options.full, c.full);
    // Compares number, order and full text, so an empty list in a row demands that nothing was
    // warned about.
    EXPECT_EQ(cl.warnings, c.warnings);
  }
}

// Anything else that starts with '-' is a usage error, wherever it stands,
// even beside --help: nothing else is done.
TEST(CommandLineTest, UnknownOptionsAreUsageErrors) {
  // These rows also pin that short options cannot be joined (-vn), that option letters are
  // case-sensitive (-N, --FULL) although the command word is not, and that a lone - or -- is no
  // separator.
  for (auto args : std::vector<std::vector<const char*>>{
           {"-x"}, {"EXPORT", "--dryrun"}, {"--help", "-vn"}, {"-"}, {"--"},
           {"EXPORT", "-N"}, {"x", "y", "--FULL"}}) {
    CommandLine cl = Parse(args);
    std::string bad;
    // Picks the option the message must name; this works because each row holds exactly one
    // unknown option.
    for (const char* a : args)
      if (a[0] == '-' && std::string(a) != "--help") bad = a;
    SCOPED_TRACE(bad);
    EXPECT_EQ(cl.action, CommandAction::kUsageError);
    EXPECT_EQ(cl.error, "torvex: unknown option " + bad + "; try torvex --help");
    // The row x y --FULL matters here: its two plain words would each bring a warning if the line
    // were accepted.
    EXPECT_TRUE(cl.warnings.empty());
  }
}

}  // namespace
}  // namespace torvex
