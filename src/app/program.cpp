#include "app/program.h"

#include <cstdint>
#include <cstdio>
#include <string>

#include "app/fastexport.h"
#include "app/options.h"
#include "app/startup.h"
#include "bbs/config/config.h"
#include "platform/ems_driver.h"
#include "platform/environment.h"
#include "platform/heap.h"
#include "platform/host.h"
#include "platform/linux_files.h"
#include "platform/linux_host.h"
#include "platform/platform.h"
#include "platform/runtime.h"
#include "platform/terminal_console.h"

namespace torvex {
namespace {

void Print(std::FILE* to, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}

// A pass that ran to its end, for the line it ends a log with. The line is
// written by an exit handler installed before every module's, so that it
// comes after their last words (the shared-file layer's advice) and is the
// log's last line.
struct PassEnd {
  bool ended = false;  // FSTEXPRT.BAT is in place (or would be, dry run)
  bool say = false;    // the output is not all on a terminal
  bool dryRun = false;
  int64_t started = 0;
  PassTally tally;
  HostServices* host = nullptr;
};
PassEnd g_passEnd;

void SayHowThePassEnded() {
  const PassEnd& e = g_passEnd;
  if (!e.ended || !e.say) return;
  double seconds = static_cast<double>(e.host->MonotonicNs() - e.started) / 1e9;
  FatalLine(PassEndLine(e.tally, e.dryRun, e.host->LocalTimestamp(), seconds));
}

}  // namespace

int RunProgram(int argc, char** argv) {
  OpenStandardDescriptors();

  // The command line is looked at before anything starts: help, version and
  // a usage error do nothing else.
  CommandLine cl = ParseCommandLine(argc, argv);
  switch (cl.action) {
    case CommandAction::kHelp:
      Print(stdout, UsageText());
      return 0;
    case CommandAction::kVersion:
      Print(stdout, VersionText());
      return 0;
    case CommandAction::kUsageError:
      Print(stderr, cl.error + "\n");
      return exitcode::kUsage;
    case CommandAction::kRun:
      break;
  }
  // The services live for the whole run: exit handlers still use them while
  // the program ends.
  static ProcessEnvironment env;
  const TerminalSetup terminal = DetectTerminal(env);
  // A word that is not EXPORT starts the menu, which only a terminal can
  // answer: from cron or a script it is a misspelt EXPORT, and nothing runs.
  if (!cl.notAWord.empty() && !terminal.inIsTerminal) {
    Print(stderr, "torvex: " + cl.notAWord +
                      " is not a command word, and the menu needs a terminal "
                      "(the unattended pass is torvex EXPORT)\n");
    return exitcode::kUsage;
  }
  for (const std::string& w : cl.warnings) Print(stderr, w + "\n");

  static LinuxFileService files(env);
  static Heap heap;
  static LinuxHostServices host;
  static EmulatedEmsManager ems(EmsPagesFromEnvironment(env));
  static TerminalConsole console(terminal);

  static Platform platform;
  platform.files = &files;
  platform.env = &env;
  platform.heap = &heap;
  platform.console = &console;
  platform.host = &host;
  platform.ems = &ems;

  InstallSignalHandlers();
  if (cl.options.exportMode) {
    g_passEnd.host = &host;
    g_passEnd.started = host.MonotonicNs();
    g_passEnd.dryRun = WritesOf(cl.options).DryRun();
    // A pass that is not watched on a terminal (cron, a unit, a log) ends
    // with one line that says how it went.
    g_passEnd.say = !terminal.outIsTty || !terminal.errIsTty;
    InstallExitHandler(SayHowThePassEnded);
  }
  StartModules(platform);

  if (cl.options.exportMode) {
    // The pass lives until the program ends: its exit handlers reach it
    // while Halt runs them.
    ExportPass pass(platform, cl.options);
    pass.Run();
    CloseConfig();
    pass.Finish();  // FSTEXPRT.BAT is in place once this returns
    PollSignals();  // an interrupt during the closing is still an interrupt
    const PassTally tally = pass.Tally();
    g_passEnd.tally = tally;
    g_passEnd.ended = true;
    // A line left out of FSTEXPRT.BAT is mail that does not go out: the
    // file is in place, but the run says it is incomplete.
    Halt(tally.LeftOut() ? exitcode::kDataError : 0);
  }

  ShowTitleScreen(platform);
  RunMainMenu(platform);
  ShowClosing(platform);
  Halt(0);
}

}  // namespace torvex
