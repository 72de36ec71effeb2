#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "../testdata/test_tempdir.h"
#include "platform/environment.h"
#include "platform/linux_files.h"

namespace torvex {
namespace {

namespace fs = std::filesystem;

// Every entry under dir with its size and modification time: what a probe
// must leave as it was.
std::string Listing(const std::string& dir) {
  std::string out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    out += e.path().string() + " " + std::to_string(st.st_size) + " " +
           std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec) + " " +
           std::to_string(st.st_nlink) + "\n";
  }
  return out;
}

class ProbeTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.made());
    env_.vars["TORVEX_DRIVE_C"] = root_;
  }
  void Put(const std::string& rel) {
    std::ofstream(root_ + "/" + rel) << "old\r\n";
  }

  testdata::TestTempDir dir_;  // removed with what a test made unwritable
  const std::string& root_ = dir_.path();
  MapEnvironment env_;
  LinuxFileService files_{env_};
};

// What the probe says of the files a real replace would meet, and that it
// says it without changing anything.
TEST_F(ProbeTest, SaysWhetherAFileCouldBeReplacedAndChangesNothing) {
  fs::create_directories(root_ + "/DATA/FSTEXPRT.BAT");
  Put("SUBBOARD.SQX");
  fs::create_symlink("SUBBOARD.SQX", root_ + "/LINK.BAT");
  struct Case {
    const char* target;
    int code;
    const char* cause;  // the host's words that Explain gives; "" for none
  } cases[] = {
      {"C:\\NEW.BAT", 0, ""},       // nothing there yet
      {"C:\\subboard.sqx", 0, ""},  // there, in another case
      {"C:\\LINK.BAT", 0, ""},      // a link is replaced, not followed
      {"C:\\DATA\\FSTEXPRT.BAT", 5, "Is a directory"},
      {"C:\\NOSUCH\\FSTEXPRT.BAT", 3, "No such file or directory"},
      {"Q:\\FSTEXPRT.BAT", 3, "drive Q: is not mapped"},
  };
  const std::string before = Listing(root_);
  testing::internal::CaptureStderr();  // the unmapped drive's hint
  for (const Case& c : cases) {
    for (bool inPlace : {false, true}) {
      SCOPED_TRACE(std::string(c.target) + (inPlace ? " in place" : ""));
      EXPECT_EQ(files_.ProbeReplace(c.target, inPlace), c.code);
      if (c.code != 0) {
        EXPECT_EQ(files_.Explain(c.target).cause, c.cause);
      }
    }
  }
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(Listing(root_), before);
}

// Where the directory refuses new files, only a file that can be rewritten
// where it stands passes: a regular file, one link, this user's. Root may
// write any directory, so this needs another user.
TEST_F(ProbeTest, InADirectoryThatRefusesNewFiles) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes every directory";
  Put("MINE.BAT");
  Put("TWICE.BAT");
  fs::create_hard_link(root_ + "/TWICE.BAT", root_ + "/OTHER.BAT");
  fs::create_symlink("MINE.BAT", root_ + "/LINK.BAT");
  fs::permissions(root_, fs::perms::owner_read | fs::perms::owner_exec);
  struct Case {
    const char* target;
    int replaced, inPlace;
  } cases[] = {
      {"C:\\MINE.BAT", 5, 0},
      {"C:\\TWICE.BAT", 5, 5},
      {"C:\\LINK.BAT", 5, 5},
      {"C:\\NEW.BAT", 5, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(files_.ProbeReplace(c.target, false), c.replaced);
    EXPECT_EQ(files_.ProbeReplace(c.target, true), c.inPlace);
  }
  EXPECT_EQ(files_.Explain().cause, "Permission denied");
  EXPECT_EQ(files_.Explain().hostPath, root_);
}

}  // namespace
}  // namespace torvex
