// exportdrv: the fast-export pass exactly as `torvex EXPORT` runs it, with
// every module started in the program's order. bench/run uses it only while
// the program's own start-up does not yet start the modules.
#include <cstdlib>

#include "app/fastexport.h"
#include "bbs/config/config.h"
#include "bbs/msgbase/msgbase.h"
#include "bbs/sharedfile/sharedfile.h"
#include "bbs/subboards/subboards.h"
#include "env/env.h"
#include "mem/blockstore.h"
#include "mem/ems.h"
#include "platform/ems_driver.h"
#include "platform/environment.h"
#include "platform/heap.h"
#include "platform/linux_files.h"
#include "platform/linux_host.h"
#include "platform/platform.h"
#include "platform/runtime.h"
#include "platform/terminal_console.h"

using namespace torvex;

// TORVEX_BENCH_PLAIN=1 makes every lookup walk its chain from the bucket,
// as the plain lookup does: the "before" of the table.
int main() {
  if (const char* plain = std::getenv("TORVEX_BENCH_PLAIN"); plain && *plain == '1')
    SetChainMemoryMode(ChainMemoryMode::kNever);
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
  console.Start();
  DetectMultitasker(host);
  ConfigStartup(files, env);
  SharedStartup(files, host, heap);
  EmsStartup(ems, heap);
  BlockStoreStartup(files, heap);
  MessageBaseStartup(heap);
  BindSubboardDirectory(files, console, heap);

  WriteFastExportBatch(platform);
  CloseConfig();
  CloseFastExportFiles();
  Halt(0);
}
