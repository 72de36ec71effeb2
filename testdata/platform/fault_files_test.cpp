/*
 * Checks the fault-injecting file service against a real 100-byte file in a temporary directory.
 * The fixture stacks the wrapper on the Linux file service, so a test can compare what the wrapper
 * reports with what the file holds. The tests cover which calls a fault hits, that a failed call
 * changes nothing on disk, and how a frozen size limits one handle.
 */
#include "platform/fault_files.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../testdata/builders.h"
#include "../testdata/test_tempdir.h"
#include "platform/environment.h"
#include "platform/linux_files.h"

namespace torvex {
namespace {

using Op = FaultFileService::Op;

class FaultFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.made());
    path_ = dir_ + "/F.DAT";
    testdata::WriteFile(path_, testdata::Bytes(100, 7));
  }

  // The order matters: dir_ refers into tmp_, real_ takes env_, and files_ wraps real_, so each
  // must be declared after what it uses.
  testdata::TestTempDir tmp_;
  const std::string& dir_ = tmp_.path();
  std::string path_;
  MapEnvironment env_;
  LinuxFileService real_{env_};
  FaultFileService files_{real_};
};

// The results of six calls under one fault: 0 when passed through.
TEST_F(FaultFilesTest, FailsTheChosenCalls) {
  struct Case {
    int times, skip;
    std::vector<int> results;
  };
  const Case cases[] = {
      {1, 0, {33, 0, 0, 0, 0, 0}},
      {2, 1, {0, 33, 33, 0, 0, 0}},
      {FaultFileService::kForever, 2, {0, 0, 33, 33, 33, 33}},
      {0, 0, {0, 0, 0, 0, 0, 0}},
  };
  FileHandle h;
  ASSERT_EQ(files_.Open(path_, kOpenReadWriteDenyNone, &h), 0);
  for (const Case& c : cases) {
    // The handle is shared by all cases, so the counts start afresh for the check of 6 below. Fail
    // replaces the previous case's fault, even one set for good.
    files_.ResetCounts();
    files_.Fail(Op::kTestRegion, 33, c.times, c.skip);
    std::vector<int> got;
    for (int i = 0; i < 6; ++i) got.push_back(files_.TestRegion(h, 0, 10));
    EXPECT_EQ(got, c.results) << c.times << "/" << c.skip;
    EXPECT_EQ(files_.Calls(Op::kTestRegion), 6);
    EXPECT_EQ(files_.Calls(Op::kReadAt), 0);
  }
  files_.HealAll();
  EXPECT_EQ(files_.TestRegion(h, 0, 10), 0);
  files_.Close(h);
}

TEST_F(FaultFilesTest, InjectedFailuresDoNotReachTheFile) {
  files_.Fail(Op::kOpen, 4);
  // Any value other than kNoHandle will do, to show that the failed open overwrites it.
  FileHandle h = 12345;
  EXPECT_EQ(files_.Open(path_, kOpenReadWriteDenyNone, &h), 4);
  EXPECT_EQ(h, kNoHandle);
  // The fault was set for one call, so this second open goes through.
  ASSERT_EQ(files_.Open(path_, kOpenReadWriteDenyNone, &h), 0);
  files_.Fail(Op::kWriteAt, 101);
  uint32_t done = 99;
  EXPECT_EQ(files_.WriteAt(h, 0, "xxxx", 4, &done), 101);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(testdata::ReadFile(path_), testdata::Bytes(100, 7));
  // Opens are not positioned transfers, so the failed write is the sole entry.
  ASSERT_EQ(files_.Transfers().size(), 1u);
  EXPECT_EQ(files_.Transfers()[0].op, Op::kWriteAt);
  files_.Close(h);
}

// A frozen handle sees the file end where it was frozen, until it writes
// beyond it; other handles see the whole file.
TEST_F(FaultFilesTest, FrozenSizeHidesTheTail) {
  FileHandle a, b;
  ASSERT_EQ(files_.Open(path_, kOpenReadWriteDenyNone, &a), 0);
  ASSERT_EQ(files_.Open(path_, kOpenReadWriteDenyNone, &b), 0);
  files_.FreezeSize(a, 60);
  int64_t size = 0;
  uint32_t done = 0;
  char buf[50] = {};
  EXPECT_EQ(files_.Size(a, &size), 0);
  EXPECT_EQ(size, 60);
  // Only 20 bytes lie between 40 and the frozen end at 60.
  EXPECT_EQ(files_.ReadAt(a, 40, buf, 30, &done), 0);
  EXPECT_EQ(done, 20u);
  EXPECT_EQ(files_.ReadAt(a, 80, buf, 10, &done), 0);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(files_.Size(b, &size), 0);
  EXPECT_EQ(size, 100);
  EXPECT_EQ(files_.WriteAt(a, 60, buf, 30, &done), 0);
  EXPECT_EQ(files_.Size(a, &size), 0);
  // The write ended at 90, so the handle sees that and not the file's real 100.
  EXPECT_EQ(size, 90);
  files_.Close(a);
  files_.Close(b);
}

}  // namespace
}  // namespace torvex
