// The tests' own scaffold: a temporary directory leaves nothing behind and
// gives the current directory back, and a test platform that is gone
// leaves no module holding its services.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "../testdata/builders.h"
#include "../testdata/config_builder.h"
#include "../testdata/module_harness.h"
#include "../testdata/test_platform.h"
#include "../testdata/test_tempdir.h"
#include "env/env.h"

namespace torvex {
namespace {

namespace fs = std::filesystem;
namespace td = torvex::testdata;

TEST(TempDirTest, NamedAfterItsTestAndRemovedWholeWithTheCwdGivenBack) {
  const fs::path before = fs::current_path();
  std::string path;
  for (auto mode : {td::TempDir::kStay, td::TempDir::kEnter}) {
    SCOPED_TRACE(mode == td::TempDir::kEnter ? "entered" : "stayed");
    {
      td::TestTempDir dir(mode);
      ASSERT_TRUE(dir.made());
      path = dir.path();
      EXPECT_NE(path.find("torvex-TempDirTest.NamedAfter"), std::string::npos)
          << path;
      EXPECT_EQ(fs::current_path() == fs::path(path),
                mode == td::TempDir::kEnter);
      fs::create_directories(dir.Path("SUB/DEEPER"));
      td::WriteFile(dir.Path("SUB/DEEPER/F.DAT"), td::Bytes(10, 1));
    }
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(fs::current_path(), before);
  }
}

// The modules are started on a platform that then goes; a wait that comes
// later in the same process (a text file's retry, say, in the next test)
// must find no host to call, as in a fresh process.
TEST(TestPlatformTest, GoneLeavesNoModuleWithItsServices) {
  td::TempDir dir(td::ThisTestName(), td::TempDir::kEnter);
  ASSERT_TRUE(dir.made());
  td::ConfigSpec config;
  td::WriteConfig(dir.Path("CONFIG.SL2"), config);
  FakeHost watcher;  // outlives the platform, to see what still calls it
  {
    auto p = std::make_unique<td::TestPlatform<>>();
    Platform services = p->Services();
    services.host = &watcher;
    td::StartModulesInTest(services);
    SetWaitMethod(kTickCounterWait);
  }
  const int reads =
      watcher.tickReads + watcher.hundredthsReads + watcher.biosReads;
  WaitTicks(1);
  ReleaseTimeSlice();
  EXPECT_EQ(watcher.tickReads + watcher.hundredthsReads + watcher.biosReads,
            reads);
  EXPECT_TRUE(watcher.GiveAways().empty());
  EXPECT_EQ(GetWaitMethod(), kDosTimeWait);
}

}  // namespace
}  // namespace torvex
