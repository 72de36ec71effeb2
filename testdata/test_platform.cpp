/*
 * Makes the modules drop what they hold, one after another with the environment last;
 * TestPlatform's destructor calls it while its services still exist.
 */
#include "test_platform.h"

#include "app/fastexport.h"
#include "bbs/config/config.h"
#include "bbs/msgbase/msgbase.h"
#include "bbs/subboards/subboards.h"
#include "env/env.h"
#include "mem/blockstore.h"
#include "mem/ems.h"

namespace torvex::testdata {

void ForgetModulesInTest() {
  MessageBaseExit();
  ResetSubboardDirectoryForTests();
  BlockStoreExit();
  ResetBlockStoreForTests();
  EmsReleaseAll();
  CloseConfig();
  ResetFastExportForTests();
  ResetRuntimeForTests();
  ResetEnvForTests();
}

}  // namespace torvex::testdata
