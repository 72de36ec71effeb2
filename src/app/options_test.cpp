/*
 * Checks ParseCommandLine through tables of argument lists, each run through Parse, which supplies
 * the program name. One test covers the action, the flags and the warnings, one the word kept in
 * notAWord, and one the usage errors. Messages are compared as whole texts, so a change of wording
 * in the parser must be made here too. The checks are EXPECTs, so a failing row does not stop the
 * rows after it.
 */
#include "app/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace torvex {
namespace {

// Takes the list by value, so the insertion leaves the caller's table row as it was.
CommandLine Parse(std::vector<const char*> args) {
  // The parser skips argv[0]; without a name here the first argument under test would be lost.
  args.insert(args.begin(), "torvex");
  return ParseCommandLine(static_cast<int>(args.size()), args.data());
}

TEST(CommandLineTest, OptionsAndCommandWord) {
  using A = CommandAction;
  // One command line and its expected result. The flags and warnings count only in rows whose
  // action is kRun.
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
       A::kRun,
       false,
       false,
       false,
       false,
       {"torvex: EXPROT is not a command word; starting the menu (the "
        "unattended pass is torvex EXPORT)"}},
      {{"EXPORT", "now", "please"},
       A::kRun,
       true,
       false,
       false,
       false,
       {"torvex: ignoring the extra argument now",
        "torvex: ignoring the extra argument please"}},
      {{"x", "EXPORT"},
       A::kRun,
       false,
       false,
       false,
       false,
       {"torvex: x is not a command word; starting the menu (the unattended "
        "pass is torvex EXPORT)",
        "torvex: ignoring the extra argument EXPORT"}},
      {{"/EXPORT"},
       A::kRun,
       false,
       false,
       false,
       false,
       {"torvex: /EXPORT is not a command word; starting the menu (the "
        "unattended pass is torvex EXPORT)"}},
      {{"-n"},
       A::kRun,
       false,
       false,
       true,
       false,
       {"torvex: --dry-run applies to torvex EXPORT only; ignored"}},
      // Short options bundle; "--" ends the options.
      {{"-vn", "EXPORT"}, A::kRun, true, true, true, false, {}},
      {{"EXPORT", "-nv", "--full"}, A::kRun, true, true, true, true, {}},
      {{"-vh"}, A::kHelp, false, false, false, false, {}},
      {{"-nV"}, A::kVersion, false, false, false, false, {}},
      {{"-v", "--", "EXPORT"}, A::kRun, true, true, false, false, {}},
      {{"--", "-n"},
       A::kRun,
       false,
       false,
       false,
       false,
       {"torvex: -n is not a command word; starting the menu (the unattended "
        "pass is torvex EXPORT)"}},
      {{"EXPORT", "--", "--full"},
       A::kRun,
       true,
       false,
       false,
       false,
       {"torvex: ignoring the extra argument --full"}},
      {{"--", "--"},
       A::kRun,
       false,
       false,
       false,
       false,
       {"torvex: -- is not a command word; starting the menu (the unattended "
        "pass is torvex EXPORT)"}},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const char* a : c.args) shown += std::string(a) + " ";
    // Names the arguments in a failure message, as all rows share the same checks.
    SCOPED_TRACE(shown);
    CommandLine cl = Parse(c.args);
    EXPECT_EQ(cl.action, c.action);
    // For help and version the flags may hold whatever was parsed on the way: -vh sets verbose
    // before it meets h, though its row says false.
    if (c.action != A::kRun) continue;
    EXPECT_EQ(cl.options.exportMode, c.exportMode);
    EXPECT_EQ(cl.options.verbose, c.verbose);
    EXPECT_EQ(cl.options.dryRun, c.dryRun);
    EXPECT_EQ(cl.options.full, c.full);
    // Compares number, order and text at once: "x EXPORT" must warn of the word x first and of the
    // extra argument EXPORT second.
    EXPECT_EQ(cl.warnings, c.warnings);
  }
}

// The word the program will not start the menu for without a terminal.
TEST(CommandLineTest, WordThatIsNotExport) {
  // The arguments, then the expected notAWord. It stays empty without a word and for EXPORT in any
  // case, and an extra word after EXPORT does not fill it. A word after "--" is kept with its
  // dash, as "-v" shows.
  const std::pair<std::vector<const char*>, std::string> cases[] = {
      {{}, ""},           {{"export"}, ""},     {{"EXPROT"}, "EXPROT"},
      {{"-n", "x"}, "x"}, {{"--", "-v"}, "-v"}, {{"EXPORT", "x"}, ""},
  };
  for (const auto& [args, word] : cases) {
    SCOPED_TRACE(word);
    EXPECT_EQ(Parse(args).notAWord, word);
  }
}

// Anything else that starts with '-' is a usage error, wherever it stands,
// even beside --help: nothing else is done. In a bundle, the first letter
// that is no short option is named alone.
TEST(CommandLineTest, UnknownOptionsAreUsageErrors) {
  struct Case {
    std::vector<const char*> args;
    // The option the message must name. It differs from the argument typed only for bundles: -vx
    // is reported as -x, and -vnf as -f, the letters before it being known.
    const char* bad;
  } cases[] = {
      {{"-x"}, "-x"},
      {{"EXPORT", "--dryrun"}, "--dryrun"},
      {{"--help", "-vx"}, "-x"},
      {{"-vnf", "EXPORT"}, "-f"},
      {{"-"}, "-"},
      {{"EXPORT", "-N"}, "-N"},
      {{"x", "y", "--FULL"}, "--FULL"},
      {{"--verbose=1"}, "--verbose=1"},
  };
  // The rows put the bad option first, last and beside --help, since its place must not matter. -N
  // and --FULL show that options, unlike the command word, are matched by case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bad);
    CommandLine cl = Parse(c.args);
    EXPECT_EQ(cl.action, CommandAction::kUsageError);
    EXPECT_EQ(cl.error, std::string("torvex: unknown option ") + c.bad +
                            "; try torvex --help");
    // The row with x and y would earn two warnings if it ran; a usage error returns before they
    // are made, leaving the error as the only message.
    EXPECT_TRUE(cl.warnings.empty());
  }
}

}  // namespace
}  // namespace torvex
