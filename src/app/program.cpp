#include "app/program.h"

#include <string_view>

#include "app/fastexport.h"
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

int RunProgram(int argc, char** argv) {
  OpenStandardDescriptors();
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
    // --full, anywhere after EXPORT: read every header file, whatever the
    // pass's memory holds (and write the memory anew).
    for (int i = 2; i < argc; ++i)
      if (std::string_view(argv[i]) == "--full") SetPassMemoryUse(false, true);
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
