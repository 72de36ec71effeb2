// The shared-file layer under interrupts: a signal that arrives while the
// program reads without ever waiting is acted on at the next transfer.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "../testdata/builders.h"
#include "../testdata/test_platform.h"
#include "../testdata/test_tempdir.h"
#include "bbs/sharedfile/sharedfile.h"
#include "env/env.h"
#include "platform/environment.h"
#include "platform/fake_host.h"
#include "platform/heap.h"
#include "platform/linux_files.h"
#include "platform/runtime.h"

namespace torvex {
namespace {

using ::testing::ExitedWithCode;

class SharedFileInterruptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.made());
    path_ = dir_ + "/DATA.SL2";
    testdata::Bytes b(64, 0);
    testdata::PutWord(b, 2, 10);
    testdata::PutInt32(b, 4, 24);
    testdata::WriteFile(path_, b);
    ResetRuntimeForTests();
    DetectMultitasker(host_);
    SharedStartup(files_, host_, heap_);
    InitShared(f_);
    AssignName(f_, PString(path_));
    ASSERT_TRUE(OpenShared(f_));
  }
  void TearDown() override {
    CloseShared(f_);
    ResetRuntimeForTests();
  }

  testdata::TestTempDir tmp_;
  const std::string& dir_ = tmp_.path();
  std::string path_;
  testdata::TestPlatform<> test_;  // its end forgets the host
  MapEnvironment& env_ = test_.env;
  LinuxFileService& files_ = test_.linuxFiles;
  FakeHost& host_ = test_.host;
  Heap& heap_ = test_.heap;
  SharedFile f_;
};

// The exit handler a fatal path runs last: tells the parent that the chain
// ran and no read got through.
int g_reads = 0;
void Report() { std::fprintf(stderr, "handlers ran, reads=%d\n", g_reads); }

TEST_F(SharedFileInterruptTest, PendingSignalStopsTheNextTransfer) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    EXPECT_EXIT(
        {
          InstallExitHandler(Report);
          InstallSignalHandlers();
          uint8_t rec[10];
          ReadRecord(f_, 1, rec);  // no signal yet: read as usual
          ++g_reads;
          raise(sig);
          ReadRecord(f_, 2, rec);
          ++g_reads;
          std::exit(0);
        },
        ExitedWithCode(128 + sig), "handlers ran, reads=1");
  }
}

}  // namespace
}  // namespace torvex
