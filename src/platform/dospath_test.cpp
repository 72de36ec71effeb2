#include "platform/dospath.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "../testdata/builders.h"
#include "../testdata/test_tempdir.h"
#include "platform/environment.h"
#include "platform/files.h"

namespace torvex {
namespace {

namespace fs = std::filesystem;

// A drive tree in a fresh temporary directory:
//   BBS/DATA/Subboard.SL2, multi/{ABC,Abc,abc}, home/.dosemu/drive_c/
class DosPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.made());
    fs::create_directories(root_ + "/BBS/DATA");
    fs::create_directories(root_ + "/multi");
    fs::create_directories(root_ + "/home/.dosemu/drive_c");
    for (const char* f :
         {"/BBS/DATA/Subboard.SL2", "/multi/abc", "/multi/Abc", "/multi/ABC"})
      testdata::WriteFile(root_ + f, {1, 2, 3});
    env_.vars["TORVEX_DRIVE_C"] = root_;
    ResetDriveHintsForTests();
  }

  testdata::TestTempDir dir_;
  const std::string& root_ = dir_.path();
  MapEnvironment env_;
};

TEST_F(DosPathTest, ResolvesOnAMappedDrive) {
  struct Case {
    const char* dos;
    int code;
    // Below the drive's root; for a path not found, the one a report
    // names: what was found, then the rest as given.
    const char* host;
  };
  const Case cases[] = {
      {"C:\\BBS\\DATA\\SUBBOARD.SL2", 0, "/BBS/DATA/Subboard.SL2"},
      {"c:/bbs/data/subboard.sl2", 0, "/BBS/DATA/Subboard.SL2"},
      {"C:BBS\\DATA\\Subboard.SL2", 0, "/BBS/DATA/Subboard.SL2"},
      {"C:\\BBS\\\\DATA\\", 0, "/BBS/DATA/"},
      {"C:\\bbs\\data\\NewFile.Txt", 0, "/BBS/DATA/NewFile.Txt"},
      {"C:\\multi\\aBc", 0, "/multi/ABC"},  // first match in byte order
      {"C:\\multi\\Abc", 0, "/multi/Abc"},  // the name as given exists
      {"C:\\bbs\\NODIR\\X.TXT", 3, "/BBS/NODIR/X.TXT"},
      // A file is no directory.
      {"C:\\BBS\\DATA\\SUBBOARD.SL2\\X\\Y", 3, "/BBS/DATA/Subboard.SL2/X/Y"},
      {"C:", 0, ""},
      {"C:\\", 0, "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dos);
    ResolvedPath r = ResolveDosPath(c.dos, env_);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.host, root_ + c.host);
    // Where the path as given leads to a file, it is the one resolved.
    ResolvedPath given = DosPathAsGiven(c.dos, env_);
    if (given.code == 0 && fs::exists(given.host)) {
      EXPECT_EQ(given.host, r.host);
    }
  }
}

TEST_F(DosPathTest, WithoutDriveRelativeOrAbsolute) {
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  // Relative names are looked up in the process's current directory, so the calls sit between the
  // two chdir calls and the checks wait until the old directory is back.
  ASSERT_EQ(chdir(root_.c_str()), 0);
  ResolvedPath rel = ResolveDosPath("bbs\\data\\subboard.sl2", env_);
  ResolvedPath abs = ResolveDosPath(root_ + "\\bbs/DATA\\subboard.sl2", env_);
  ResolvedPath plain = ResolveDosPath("SLIMPORT.BAT", env_);
  ASSERT_EQ(chdir(old), 0);
  EXPECT_EQ(rel.code, 0);
  EXPECT_EQ(rel.host, "BBS/DATA/Subboard.SL2");
  EXPECT_EQ(abs.code, 0);
  EXPECT_EQ(abs.host, root_ + "/BBS/DATA/Subboard.SL2");
  EXPECT_EQ(plain.host, "SLIMPORT.BAT");
}

TEST_F(DosPathTest, DriveCFallsBackToTheEmulatorsDrive) {
  env_.vars.erase("TORVEX_DRIVE_C");
  env_.vars["HOME"] = root_ + "/home";
  ResolvedPath r = ResolveDosPath("C:\\X.TXT", env_);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.host, root_ + "/home/.dosemu/drive_c/X.TXT");
  // Set, the variable wins over the emulator's directory.
  env_.vars["TORVEX_DRIVE_C"] = root_;
  EXPECT_EQ(ResolveDosPath("C:\\X.TXT", env_).host, root_ + "/X.TXT");
}

TEST_F(DosPathTest, UnmappedDriveFailsAndHintsOncePerDrive) {
  env_.vars.erase("TORVEX_DRIVE_C");
  env_.vars["HOME"] = root_ + "/nohome";
  env_.vars["TORVEX_DRIVE_E"] = "";  // empty names no directory
  testing::internal::CaptureStderr();
  EXPECT_EQ(ResolveDosPath("C:\\BBS\\CONFIG.SL2", env_).code, 3);
  EXPECT_EQ(ResolveDosPath("c:CONFIG.SL2", env_).code, 3);
  EXPECT_EQ(ResolveDosPath("E:\\X", env_).code, 3);
  EXPECT_EQ(ResolveDosPath("e:\\Y", env_).code, 3);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(
      err,
      "torvex: drive C: is not mapped; set TORVEX_DRIVE_C to its directory\n"
      "torvex: drive E: is not mapped; set TORVEX_DRIVE_E to its directory\n");
}

// A mapping that names no directory: every path on the drive fails, and the
// operator hears once per drive which variable and value are at fault.
TEST_F(DosPathTest, MappingToAMissingDirectoryIsSaidOncePerDrive) {
  const std::string file = root_ + "/plain";
  std::FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  env_.vars["TORVEX_DRIVE_C"] = root_ + "/gone";
  env_.vars["TORVEX_DRIVE_D"] = file;
  env_.vars["TORVEX_DRIVE_E"] = root_;
  testing::internal::CaptureStderr();
  EXPECT_EQ(ResolveDosPath("C:\\BBS\\CONFIG.SL2", env_).code, 3);
  EXPECT_EQ(ResolveDosPath("c:\\DATA\\SUBBOARD.SL2", env_).code, 3);
  EXPECT_EQ(ResolveDosPath("D:\\BBS\\X", env_).code, 3);
  // A missing directory on a drive that is there is no fault of the mapping.
  EXPECT_EQ(ResolveDosPath("E:\\NOSUCH\\X", env_).code, 3);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "torvex: drive C: is mapped by TORVEX_DRIVE_C=" + root_ +
                "/gone, which is no directory: No such file or directory\n"
                "torvex: drive D: is mapped by TORVEX_DRIVE_D=" +
                file + ", which is no directory: Not a directory\n");
}

}  // namespace
}  // namespace torvex
