#include "platform/fetch_ahead.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../testdata/builders.h"
#include "../testdata/test_tempdir.h"

namespace torvex {
namespace {

constexpr size_t kFileBytes = 512 * 1024;

// Pages of the file not in the host's cache now (-1: cannot tell).
long MissingPages(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return -1;
  void* map = mmap(nullptr, kFileBytes, PROT_READ, MAP_SHARED, fd, 0);
  long missing = -1;
  if (map != MAP_FAILED) {
    std::vector<unsigned char> v(kFileBytes / 4096);
    if (mincore(map, kFileBytes, v.data()) == 0) {
      missing = 0;
      for (unsigned char c : v) missing += (c & 1) ? 0 : 1;
    }
    munmap(map, kFileBytes);
  }
  close(fd);
  return missing;
}

// Drops the file from the host's cache; false where the file system keeps
// it there all the same.
bool Evict(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  fdatasync(fd);
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  close(fd);
  return MissingPages(path) == static_cast<long>(kFileBytes / 4096);
}

// Whether the whole file comes into the cache within a few seconds, with
// nothing but the fetch reading it.
bool ArrivesInCache(const std::string& path) {
  for (int i = 0; i < 1000; ++i) {
    if (MissingPages(path) == 0) return true;
    struct timespec t {
      0, 10 * 1000 * 1000
    };
    nanosleep(&t, nullptr);
  }
  return false;
}

class FetchAheadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.made());
    file_ = root_ + "/big.hdr";
    testdata::WriteFile(file_, testdata::Bytes(kFileBytes, 0x5A));
    if (!Evict(file_)) GTEST_SKIP() << "the file system keeps the file cached";
  }

  testdata::TestTempDir dir_;
  const std::string& root_ = dir_.path();
  std::string file_;
};

// The fetch is done on the thread: a file nobody reads comes into the
// cache. Names that are no regular file, or none at all, asked first, are
// let pass without holding the queue up (a FIFO would block an open that
// waited for a writer).
TEST_F(FetchAheadTest, FetchesOnItsThreadPastNamesItLetsPass) {
  const std::string fifo = root_ + "/pipe.hdr";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  FetchAhead fetch;
  for (const std::string& p : {fifo, root_, root_ + "/none.hdr", file_})
    fetch.Fetch(p);
  EXPECT_TRUE(fetch.Threaded());
  EXPECT_TRUE(ArrivesInCache(file_));
}

// A child made by fork has no thread of the parent's: it fetches in place,
// and the parent's thread still takes the parent's fetches.
TEST_F(FetchAheadTest, AChildOfForkFetchesInPlace) {
  FetchAhead fetch;
  fetch.Fetch(root_ + "/none.hdr");
  ASSERT_TRUE(fetch.Threaded());
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    fetch.Fetch(file_);
    _exit(!fetch.Threaded() && ArrivesInCache(file_) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(Evict(file_));
  fetch.Fetch(file_);
  EXPECT_TRUE(ArrivesInCache(file_));
}

}  // namespace
}  // namespace torvex
