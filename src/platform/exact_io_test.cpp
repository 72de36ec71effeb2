#include "platform/exact_io.h"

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

// The host's files, except that a write moves at most `writeCap` bytes (as
// on a disk that fills up) and a transfer may be made to fail outright.
class CappedFiles : public LinuxFileService {
 public:
  using LinuxFileService::LinuxFileService;
  uint32_t writeCap = UINT32_MAX;
  int failWith = 0;
  int ReadAt(FileHandle h, int64_t pos, void* buf, uint32_t count,
             uint32_t* done) override {
    if (failWith != 0) {
      *done = 0;
      return failWith;
    }
    return LinuxFileService::ReadAt(h, pos, buf, count, done);
  }
  int WriteAt(FileHandle h, int64_t pos, const void* buf, uint32_t count,
              uint32_t* done) override {
    if (failWith != 0) {
      *done = 0;
      return failWith;
    }
    return LinuxFileService::WriteAt(h, pos, buf, std::min(count, writeCap),
                                     done);
  }
};

class ExactIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.made());
    testdata::WriteFile(dir_ + "/F.DAT", testdata::Bytes(100, 7));
    ASSERT_EQ(files_.Open(dir_ + "/F.DAT", kOpenReadWriteDenyNone, &h_), 0);
  }
  void TearDown() override { files_.Close(h_); }

  testdata::TestTempDir tmp_;
  const std::string& dir_ = tmp_.path();
  MapEnvironment env_;
  CappedFiles files_{env_};
  FileHandle h_ = kNoHandle;
};

// A 100-byte file: the whole count or the failure, and what the host moved.
TEST_F(ExactIoTest, ReadIsWholeOrReadPastEnd) {
  struct Case {
    int64_t pos;
    uint32_t count;
    int failWith;
    int rc;
    uint32_t done;
  };
  const Case cases[] = {
      {0, 100, 0, 0, 100},  {10, 20, 0, 0, 20},  {0, 0, 0, 0, 0},
      {90, 20, 0, 100, 10}, {100, 1, 0, 100, 0}, {500, 4, 0, 100, 0},
      {0, 10, 5, 5, 0},  // the host's own code passes unchanged
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.pos << "+" << c.count);
    files_.failWith = c.failWith;
    std::vector<uint8_t> buf(c.count + 1, 0xEE);
    uint32_t done = 99999;
    EXPECT_EQ(ReadExactly(files_, h_, c.pos, buf.data(), c.count, &done), c.rc);
    EXPECT_EQ(done, c.done);
    for (uint32_t i = 0; i < c.done; ++i) ASSERT_EQ(buf[i], 7);
    // What the read did not reach stays as it was.
    for (uint32_t i = c.done; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xEE);
  }
  files_.failWith = 0;
  uint8_t b[4];
  EXPECT_EQ(ReadExactly(files_, h_, 98, b, 4), 100);  // done not asked for
}

TEST_F(ExactIoTest, WriteIsWholeOrDiskFull) {
  struct Case {
    uint32_t count, cap;
    int failWith;
    int rc;
    uint32_t done;
  };
  const Case cases[] = {
      {40, UINT32_MAX, 0, 0, 40}, {40, 40, 0, 0, 40},
      {40, 25, 0, 101, 25},       {40, 0, 0, 101, 0},
      {40, UINT32_MAX, 5, 5, 0},
  };
  const std::vector<uint8_t> data(40, 0x33);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << " cap " << c.cap);
    files_.writeCap = c.cap;
    files_.failWith = c.failWith;
    uint32_t done = 99999;
    EXPECT_EQ(WriteExactly(files_, h_, 0, data.data(), c.count, &done), c.rc);
    EXPECT_EQ(done, c.done);
  }
}

}  // namespace
}  // namespace torvex
