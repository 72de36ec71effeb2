#include "module_harness.h"

#include "bbs/config/config.h"
#include "bbs/msgbase/msgbase.h"
#include "bbs/sharedfile/sharedfile.h"
#include "bbs/subboards/subboards.h"
#include "env/env.h"
#include "mem/blockstore.h"
#include "mem/ems.h"

namespace torvex::testdata {

void StartModulesInTest(const Platform& p, ExitHandler first) {
  ResetRuntimeForTests();
  ResetSubboardDirectoryForTests();
  if (first != nullptr) InstallExitHandler(first);
  DetectMultitasker(*p.host);
  ConfigStartup(*p.files, *p.env);
  SharedStartup(*p.files, *p.host, *p.heap);
  EmsStartup(*p.ems, *p.heap);
  BlockStoreStartup(*p.files, *p.heap);
  MessageBaseStartup(*p.heap);
  BindSubboardDirectory(*p.files, *p.console, *p.heap);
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
