#include "module_harness.h"

#include "bbs/config/config.h"
#include "bbs/msgbase/msgbase.h"
#include "bbs/sharedfile/sharedfile.h"
#include "bbs/subboards/subboards.h"
#include "env/env.h"
#include "mem/blockstore.h"
#include "mem/ems.h"

namespace torvex::testdata {

void StartModulesInTest(const ModuleServices& s, ExitHandler first) {
  ResetRuntimeForTests();
  ResetSubboardDirectoryForTests();
  if (first != nullptr) InstallExitHandler(first);
  DetectMultitasker(s.host);
  ConfigStartup(s.files, s.env);
  SharedStartup(s.files, s.host, s.heap);
  EmsStartup(s.ems, s.heap);
  BlockStoreStartup(s.files, s.heap);
  MessageBaseStartup(s.heap);
  BindSubboardDirectory(s.files, s.console, s.heap);
}

void StopModulesInTest() {
  MessageBaseExit();
  CloseSubboardDirectory();
  ResetSubboardDirectoryForTests();
  BlockStoreExit();
  ResetBlockStoreForTests();
  EmsReleaseAll();
  CloseConfig();
  ResetRuntimeForTests();
}

}  // namespace torvex::testdata
