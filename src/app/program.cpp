#include "app/program.h"

#include "app/fastexport.h"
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

int RunProgram(int argc, char** argv) {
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

  if (IsExportMode(argc, argv)) {
    WriteFastExportBatch(platform);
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
