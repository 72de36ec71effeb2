// Stamps of a directory's file system clock, on real directories: which file
// systems give one, and that a stamp orders the writes before and after it.
#include "platform/fs_stamp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "../testdata/builders.h"
#include "../testdata/test_tempdir.h"
#include "platform/environment.h"
#include "platform/linux_files.h"

namespace torvex {
namespace {

namespace fs = std::filesystem;
namespace td = torvex::testdata;
using Refusal = FileService::StampRefusal;

TEST(StatusStaysFresh, OnlyLocalFileSystemsWithAChangeTime) {
  struct Case {
    const char* name;
    uint64_t type;
    bool fresh;
  };
  const Case cases[] = {
      {"ext4", 0xEF53, true},         {"xfs", 0x58465342, true},
      {"btrfs", 0x9123683E, true},    {"tmpfs", 0x01021994, true},
      {"f2fs", 0xF2F52010, true},     {"nfs", 0x6969, false},
      {"cifs", 0xFF534D42, false},    {"smb2", 0xFE534D42, false},
      {"fuse", 0x65735546, false},    {"9p", 0x01021997, false},
      {"vfat/msdos", 0x4D44, false},  {"exfat", 0x2011BAB0, false},
      {"overlay", 0x794C7630, false}, {"procfs", 0x9FA0, false},
      {"unknown", 0x12345678, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(StatusStaysFresh(c.type), c.fresh) << c.name;
}

class StampTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.made());
    fs::create_directories("MSGS");
  }
  static int64_t ChangedNs(const char* path) {
    struct stat st {};
    EXPECT_EQ(stat(path, &st), 0);
    return st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec;
  }
  static std::vector<std::string> Names(const char* dir) {
    std::vector<std::string> v;
    for (const auto& e : fs::directory_iterator(dir))
      v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
  }

  testdata::TestTempDir dir_{testdata::TempDir::kEnter};
  const std::string& root_ = dir_.path();
  MapEnvironment env_;
  LinuxFileService files_{env_};
};

// A file written before the stamp, a tick of the coarse file clock earlier,
// is older than it; one written after it is not; the scratch file leaves no
// name, whether the host has unnamed files or not.
TEST_F(StampTest, OrdersTheWritesBeforeAndAfterIt) {
  for (bool named : {false, true}) {
    SCOPED_TRACE(named);
    if (named) files_.DisableUnnamedFilesForTests();
    td::WriteFile("MSGS/OLD.HDR", td::Bytes(10, 1));
    usleep(20000);  // past the file clock's tick
    FileService::DirectoryStamp s = files_.StampDirectoryOf("MSGS\\OLD.HDR");
    ASSERT_EQ(s.refused, Refusal::kNone);
    td::WriteFile("MSGS/NEW.HDR", td::Bytes(10, 1));
    EXPECT_LT(ChangedNs("MSGS/OLD.HDR"), s.ns);
    EXPECT_GE(ChangedNs("MSGS/NEW.HDR"), s.ns);
    struct stat st {};
    ASSERT_EQ(stat("MSGS/OLD.HDR", &st), 0);
    EXPECT_EQ(s.device, static_cast<uint64_t>(st.st_dev));
    EXPECT_EQ(Names("MSGS"), (std::vector<std::string>{"NEW.HDR", "OLD.HDR"}));
    fs::remove("MSGS/NEW.HDR");
  }
}

TEST_F(StampTest, RefusedWhereNoneCanBeTrustedOrMade) {
  env_.vars["TORVEX_DRIVE_P"] = "/proc";
  struct Case {
    const char* path;
    Refusal refused;
  };
  const Case cases[] = {
      {"MSGS\\GAMES.HDR", Refusal::kNone},  // a missing file is no matter
      {"NOSUCH\\GAMES.HDR", Refusal::kNoScratchFile},  // its directory is
      {"P:\\GAMES.HDR", Refusal::kStatusMayBeStale},   // not a trusted kind
  };
  for (const Case& c : cases)
    EXPECT_EQ(files_.StampDirectoryOf(c.path).refused, c.refused) << c.path;
}

TEST_F(StampTest, RefusedInADirectoryThisUserCannotWrite) {
  if (geteuid() == 0) GTEST_SKIP() << "root may write in any directory";
  fs::permissions("MSGS", fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_EQ(files_.StampDirectoryOf("MSGS\\GAMES.HDR").refused,
            Refusal::kNoScratchFile);
  fs::permissions("MSGS", fs::perms::owner_all);
}

}  // namespace
}  // namespace torvex
