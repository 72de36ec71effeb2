/*
 * Brings the program's modules up and down within one test process, clearing their global state so
 * that tests can follow each other.
 */
#include "module_harness.h"

#include "app/fastexport.h"
#include "app/startup.h"
#include "bbs/config/config.h"
#include "bbs/msgbase/msgbase.h"
#include "bbs/subboards/subboards.h"
#include "env/env.h"
#include "mem/blockstore.h"
#include "mem/ems.h"

namespace torvex::testdata {

void StartModulesInTest(const Platform& p, ExitHandler first) {
  ResetRuntimeForTests();
  ResetSubboardDirectoryForTests();
  ResetFastExportForTests();
  if (first != nullptr) InstallExitHandler(first);
  // The program's own start-up, in its order (a test's console needs none).
  StartModules(p);
}

// The message base and subboard directory close before the block store and EMS are released. Each
// reset comes after its module's exit, which still needs that state.
void StopModulesInTest() {
  MessageBaseExit();
  CloseSubboardDirectory();
  ResetSubboardDirectoryForTests();
  BlockStoreExit();
  ResetBlockStoreForTests();
  EmsReleaseAll();
  CloseConfig();
  ResetRuntimeForTests();
  ResetEnvForTests();
}

}  // namespace torvex::testdata
