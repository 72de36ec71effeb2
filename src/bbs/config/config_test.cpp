/*
 * Tests of finding, opening and reading CONFIG.SL2, run against real files in a temporary tree
 * with a fake environment and a file service that can count and fail calls. The fixture maps drive
 * C: into that tree and starts the module. The tests then write a configuration, call OpenConfig
 * and look at the state the module keeps between calls: the open flag, BbsPath and the record.
 * Because that state outlives a call, loops that change the setup start the module anew or close
 * the file in each round. Cases that end the program run in a child process, where exit code and
 * stderr are compared.
 */
#include "bbs/config/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "../testdata/config_builder.h"
#include "../testdata/test_platform.h"
#include "../testdata/test_tempdir.h"
#include "env/env.h"
#include "platform/dospath.h"
#include "platform/environment.h"
#include "platform/fake_host.h"
#include "platform/fault_files.h"
#include "platform/linux_files.h"
#include "platform/runtime.h"

namespace torvex {
namespace {

namespace fs = std::filesystem;
using testdata::ConfigSpec;
using testdata::WriteConfig;

// A fresh tree: <root>/cwd is the current directory, <root>/c is drive C:.
class ConfigTest : public ::testing::Test {
 protected:
  // The directories are made first, since cwd can only be entered once it exists, and the module
  // is started last, when drive C: is mapped.
  void SetUp() override {
    ASSERT_TRUE(dir_.made());
    fs::create_directories(root_ + "/cwd");
    fs::create_directories(root_ + "/c");
    cwd_.Enter(root_ + "/cwd");
    ASSERT_EQ(fs::current_path(), fs::path(root_ + "/cwd"));
    env_.vars["TORVEX_DRIVE_C"] = root_ + "/c";
    ResetDriveHintsForTests();
    DetectMultitasker(host_);
    // The module gets the fault service rather than the plain one, so that tests can count its
    // opens and closes and make them fail.
    ConfigStartup(faulty_, env_);
  }
  // Writes a configuration at a host path below the root.
  void Put(const std::string& rel, const ConfigSpec& settings) {
    fs::create_directories(fs::path(root_ + "/" + rel).parent_path());
    WriteConfig(root_ + "/" + rel, settings);
  }
  static ConfigSpec Version(int16_t v) {
    ConfigSpec s;
    s.version = v;
    return s;
  }

  // A short name: the root goes into VUVUV, which keeps 60 characters.
  testdata::TempDir dir_{"ConfigTest"};
  // Members are initialised in the order of their declaration, so this reference must stay below
  // dir_, just as the four references further down must stay below test_.
  const std::string& root_ = dir_.path();
  testdata::ScopedCwd cwd_;
  // Its end closes the configuration and forgets the host.
  testdata::TestPlatform<> test_;
  MapEnvironment& env_ = test_.env;
  FakeHost& host_ = test_.host;
  LinuxFileService& files_ = test_.linuxFiles;
  FaultFileService& faulty_ = test_.files;
};

TEST_F(ConfigTest, StartupState) {
  EXPECT_EQ(FileOpenMode(), 0x42);
  EXPECT_TRUE(BbsPath().Empty());
  EXPECT_FALSE(ConfigIsOpen());
  for (int i = 0; i < kConfigRecordSize; ++i)
    ASSERT_EQ(ConfigRecordBytes()[i], 0);
}

// One search: the files and directories laid out, the value of VUVUV (nullopt leaves it unset) and
// what OpenConfig must leave behind. Each file laid out within a case has its own version, so the
// version read back names the file.
struct SearchCase {
  const char* name;
  std::vector<std::pair<std::string, int16_t>> configs;  // host path, version
  std::vector<std::string> dirs;
  std::optional<std::string> vuvuv;
  bool found;
  // Expected even when nothing is found: BbsPath keeps the directory taken from VUVUV after a
  // failed search.
  std::string bbsPath;
  int16_t version;  // tells which file was read
};

TEST_F(ConfigTest, SearchesCurrentDirectoryThenVuvuv) {
  // With "C:\" in front this makes exactly 60 characters, so the cut falls just before "\MORE".
  // The closing backslash is added after the cut, which gives a BbsPath of 61 characters.
  const std::string a57(57, 'A');
  const SearchCase cases[] = {
      {"current directory first",
       {{"cwd/CONFIG.SL2", 201}, {"c/BBS/CONFIG.SL2", 202}},
       {},
       "C:\\BBS",
       true,
       "",
       201},
      {"current directory, any case",
       {{"cwd/config.sl2", 201}},
       {},
       std::nullopt,
       true,
       "",
       201},
      {"VUVUV gets a backslash",
       {{"c/BBS/CONFIG.SL2", 202}},
       {},
       "C:\\BBS",
       true,
       "C:\\BBS\\",
       202},
      {"VUVUV with backslash, any case",
       {{"c/bbs/Config.Sl2", 202}},
       {},
       "c:\\Bbs\\",
       true,
       "c:\\Bbs\\",
       202},
      {"VUVUV drive only is its root",
       {{"c/CONFIG.SL2", 203}},
       {},
       "C:",
       true,
       "C:",
       203},
      {"VUVUV relative",
       {{"cwd/BbsDir/CONFIG.SL2", 205}},
       {},
       "BBSDIR",
       true,
       "BBSDIR\\",
       205},
      // A host path keeps its one kind of separator, for the reports.
      // ("@" stands for the test's own directory.)
      {"VUVUV with slashes gets a slash",
       {{"c/BBS/CONFIG.SL2", 206}},
       {},
       "@/c/BBS",
       true,
       "@/c/BBS/",
       206},
      {"VUVUV ending in a slash keeps it",
       {{"c/BBS/CONFIG.SL2", 207}},
       {},
       "@/c/BBS/",
       true,
       "@/c/BBS/",
       207},
      {"VUVUV cut to 60",
       {{"c/" + a57 + "/CONFIG.SL2", 204}},
       {},
       "C:\\" + a57 + "\\MORE",
       true,
       "C:\\" + a57 + "\\",
       204},
      {"nowhere", {}, {}, std::nullopt, false, "", 0},
      {"not under VUVUV either",
       {{"c/OTHER/CONFIG.SL2", 202}},
       {},
       "C:\\BBS",
       false,
       "C:\\BBS\\",
       0},
      {"a directory is no file",
       {},
       {"cwd/CONFIG.SL2"},
       std::nullopt,
       false,
       "",
       0},
  };
  for (const SearchCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied, not removed: cwd stays the current directory.
    for (const char* d : {"/cwd", "/c"})
      for (const auto& e : fs::directory_iterator(root_ + d)) fs::remove_all(e);
    for (const auto& [path, version] : c.configs) Put(path, Version(version));
    for (const std::string& d : c.dirs) fs::create_directories(root_ + "/" + d);
    // The environment is shared by all cases, so a value left by the one before would turn an
    // unset VUVUV into a set one.
    env_.vars.erase("VUVUV");
    auto here = [&](std::string p) {
      return p[0] == '@' ? root_ + p.substr(1) : p;
    };
    if (c.vuvuv) env_.vars["VUVUV"] = here(*c.vuvuv);
    const std::string bbsPath = c.bbsPath.empty() ? c.bbsPath : here(c.bbsPath);
    // Empties BbsPath again. With the directory of the previous case still in it, OpenConfig would
    // search there and not consult VUVUV.
    ConfigStartup(faulty_, env_);

    testing::internal::CaptureStderr();
    bool found = OpenConfig();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(ConfigIsOpen(), c.found);
    EXPECT_EQ(BbsPath().Str(), bbsPath);
    // Where nothing is found the record is never read, so the version is the 0 left by
    // ConfigStartup.
    EXPECT_EQ(ConfigVersion(), c.version);
    // ConfigStartup forgets the handle without closing it, so the file must be closed before the
    // next round.
    CloseConfig();
  }
}

TEST_F(ConfigTest, DataPathOnAMappedDriveResolves) {
  ConfigSpec settings;
  settings.dataPath = "C:\\BBS\\DATA\\";
  Put("c/BBS/CONFIG.SL2", settings);
  fs::create_directories(root_ + "/c/BBS/data");
  WriteConfig(root_ + "/c/BBS/data/subboard.sl2", settings);  // any content
  env_.vars["VUVUV"] = "C:\\BBS";
  ASSERT_TRUE(OpenConfig());
  EXPECT_EQ(DataPath().Str(), "C:\\BBS\\DATA\\");
  FoundFile f;
  // The name is put straight after DataPath, which therefore needs its closing backslash. The file
  // on disk is in lower case, so this also shows that case does not matter.
  EXPECT_EQ(files_.Find(Concat(DataPath(), "SUBBOARD.SL2").View(), 33, &f), 0);
}

// The current directory holds no configuration, so the search goes on to VUVUV and meets the
// unmapped drive there. OpenConfig still just returns false.
TEST_F(ConfigTest, UnmappedVuvuvDriveIsNotFound) {
  env_.vars["VUVUV"] = "Q:\\BBS";
  testing::internal::CaptureStderr();
  EXPECT_FALSE(OpenConfig());
  EXPECT_EQ(
      testing::internal::GetCapturedStderr(),
      "torvex: drive Q: is not mapped; set TORVEX_DRIVE_Q to its directory\n");
}

TEST_F(ConfigTest, AcceptsAndHandsOutTheRecord) {
  for (uint8_t method : {0, 2, 7, 255}) {
    SCOPED_TRACE(int(method));
    ConfigSpec settings;
    // The lowest version accepted, as only those below 200 are refused.
    settings.version = 200;
    settings.waitMethod = method;
    settings.filler = 0x5A;
    settings.dataPath = "D:\\SL\\DATA\\";
    Put("cwd/CONFIG.SL2", settings);
    ConfigStartup(faulty_, env_);
    // A value that is not among those tried, so that a match below can only come from OpenConfig
    // handing over the record's byte.
    SetWaitMethod(1);
    ASSERT_TRUE(OpenConfig());
    EXPECT_EQ(GetWaitMethod(), method);  // unchanged, no range test
    EXPECT_EQ(ConfigVersion(), 200);
    EXPECT_EQ(DataPath().Str(), "D:\\SL\\DATA\\");
    EXPECT_EQ(ConfigRecordBytes()[kConfigRecordSize - 1], 0x5A);  // read whole
    CloseConfig();
  }
}

// A record made byte by byte, not through the builder: the fields are read
// where CONFIG.SL2 has them, integers little-endian.
TEST_F(ConfigTest, FieldsAreReadAtTheRecordsOwnPlaces) {
  testdata::Bytes b(6858, 0);
  // Low byte first: 0x2C is 44, and 0x01 in the next byte adds 256, which makes 300.
  b[61] = 0x2C;  // ConfigVersion 300
  b[62] = 0x01;
  const char path[] = "E:\\BBS\\";
  // The length byte leaves out the terminating zero that sizeof counts: 8 - 1 = 7 characters,
  // which start at byte 156.
  b[155] = sizeof path - 1;
  std::memcpy(&b[156], path, sizeof path - 1);
  b[816] = 2;  // WaitMethod
  testdata::WriteFile(root_ + "/cwd/CONFIG.SL2", b);
  ASSERT_TRUE(OpenConfig());
  EXPECT_EQ(ConfigVersion(), 300);
  EXPECT_EQ(DataPath().Str(), "E:\\BBS\\");
  EXPECT_EQ(GetWaitMethod(), 2);
}

// A refused read/write open is tried read only: the record is only read.
TEST_F(ConfigTest, UnopenableIsFalseWithoutMessage) {
  Put("cwd/CONFIG.SL2", Version(200));
  // With one refusal the read-only retry succeeds; with two it is refused as well and OpenConfig
  // returns false. Either way there are two opens, since the stored open mode is not changed by
  // the retry.
  for (int refusals : {1, 2}) {
    SCOPED_TRACE(refusals);
    faulty_.ResetCounts();
    faulty_.Fail(FaultFileService::Op::kOpen, io::kAccessDenied, refusals);
    testing::internal::CaptureStderr();
    EXPECT_EQ(OpenConfig(), refusals == 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(faulty_.Calls(FaultFileService::Op::kOpen), 2);
    CloseConfig();
    // After a failed open the module holds no handle, so CloseConfig returns without calling the
    // service.
    EXPECT_EQ(faulty_.Calls(FaultFileService::Op::kClose),
              refusals == 1 ? 1 : 0);
  }
}

TEST_F(ConfigTest, CloseTwiceIsHarmless) {
  Put("cwd/CONFIG.SL2", Version(200));
  ASSERT_TRUE(OpenConfig());
  CloseConfig();
  CloseConfig();
  EXPECT_EQ(faulty_.Calls(FaultFileService::Op::kClose), 1);
  EXPECT_FALSE(ConfigIsOpen());
}

// The exit handlers run after the report; this one tells whether the file
// was closed by then.
void ReportOpenAtExit() { FatalLine(ConfigIsOpen() ? "open" : "closed"); }

// Runs in the child process of EXPECT_EXIT. If OpenConfig returns instead of stopping, the exit
// code is 0 and the expected code does not match.
void OpenAndExpectToStop() {
  ResetRuntimeForTests();
  InstallExitHandler(ReportOpenAtExit);
  OpenConfig();
  _exit(0);
}

TEST_F(ConfigTest, OtherSizeOrOldVersionStops) {
  struct Case {
    const char* name;
    size_t size;
    int16_t version;
    const char* why;
  };
  // The size is tested before the file is opened, the version only after reading. The wrong sizes
  // with version 250 can thus fail for their size alone, and the empty file is reported by its
  // size although its version is 0 too.
  const Case cases[] = {
      {"one byte short", 6857, 250,
       "its size is 6857 bytes, not the 6858 of this version"},
      {"one byte long", 6859, 250,
       "its size is 6859 bytes, not the 6858 of this version"},
      {"version 199", 6858, 199, "it is of version 199, older than 200"},
      // a signed comparison
      {"negative version", 6858, -1, "it is of version -1, older than 200"},
      {"empty file", 0, 0, "its size is 0 bytes, not the 6858 of this version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigSpec settings;
    settings.size = c.size;
    settings.version = c.version;
    Put("cwd/CONFIG.SL2", settings);
    ConfigStartup(faulty_, env_);
    // The pattern is anchored at both ends, so any further output fails the test. The stop happens
    // in the child, so the module in this process never opens the file and needs no CloseConfig
    // between rounds.
    EXPECT_EXIT(OpenAndExpectToStop(), ::testing::ExitedWithCode(1),
                "^Version mismatch -- Please run CONFIG program\n"
                "torvex: cannot use CONFIG.SL2 \\(/.*/cwd/CONFIG.SL2\\): " +
                    std::string(c.why) + "\nclosed\n$");
  }
}

// ReadConfig stops without closing the file, so the exit handler prints "open", and here its line
// comes before the error report. The exit code is the error number, 5.
TEST_F(ConfigTest, ReadErrorIsTheRunTimeErrorStop) {
  Put("cwd/CONFIG.SL2", Version(200));
  faulty_.Fail(FaultFileService::Op::kReadAt, io::kAccessDenied);
  EXPECT_EXIT(
      OpenAndExpectToStop(), ::testing::ExitedWithCode(5),
      "^open\nRuntime error 5 at ReadConfig\\.\n"
      "torvex: cannot read CONFIG.SL2 \\(/.*/cwd/CONFIG.SL2\\): access denied\n$");
}

}  // namespace
}  // namespace torvex
