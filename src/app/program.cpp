#include "app/program.h"

#include <cstdio>
#include <string>

#include "app/fastexport.h"
#include "app/options.h"
#include "app/passmemory.h"
#include "app/startup.h"
#include "bbs/config/config.h"
#include "platform/ems_driver.h"
#include "platform/environment.h"
#include "platform/heap.h"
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
  for (const std::string& w : cl.warnings) Print(stderr, w + "\n");

  // The services live for the whole run: exit handlers still use them while
  // the program ends.
  static ProcessEnvironment env;
  static LinuxFileService files(env);
  static Heap heap;
  static LinuxHostServices host;
  static EmulatedEmsManager ems(EmsPagesFromEnvironment(env));
  static TerminalConsole console(DetectTerminal(env));

  static Platform platform;
  platform.files = &files;
  platform.env = &env;
  platform.heap = &heap;
  platform.console = &console;
  platform.host = &host;
  platform.ems = &ems;

  InstallSignalHandlers();
  StartModules(platform);

  if (cl.options.exportMode) {
    // --full: read every header file, whatever the pass's memory holds (and
    // write the memory anew); a dry run leaves the memory as it is.
    SetPassMemoryUse(!cl.options.full, !cl.options.dryRun);
    WriteFastExportBatch(platform, cl.options);
    CloseConfig();
    CloseFastExportFiles();
    PollSignals();  // an interrupt during the closing is still an interrupt
    Halt(0);
  }

  ShowTitleScreen(platform);
  RunMainMenu(platform);
  ShowClosing(platform);
  Halt(0);
}

}  // namespace torvex
