// The wiring that the subboard directory's tests share: a fresh BBS data
// directory in a temporary tree (the current directory while a test runs),
// CONFIG.SL2 naming it, and every module the directory builds on started in
// the program's order on Linux services, the files seen through a wrapper
// that counts calls and can inject faults.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "../testdata/config_builder.h"
#include "../testdata/module_harness.h"
#include "../testdata/subboard_builder.h"
#include "../testdata/test_platform.h"
#include "../testdata/test_tempdir.h"
#include "bbs/config/config.h"
#include "bbs/sharedfile/sharedfile.h"
#include "bbs/subboards/subboards.h"
#include "env/env.h"
#include "mem/blockstore.h"
#include "mem/ems.h"
#include "platform/ems_driver.h"
#include "platform/environment.h"
#include "platform/fake_console.h"
#include "platform/fault_files.h"
#include "platform/heap.h"
#include "platform/linux_files.h"
#include "platform/linux_host.h"
#include "platform/runtime.h"

namespace torvex::testing_subboards {

namespace td = torvex::testdata;

// The file service of the tests: FaultFileService with a hook that runs when
// a file is created or opened by name, before the call is passed on.
class HookedFiles : public FaultFileService {
 public:
  using FaultFileService::FaultFileService;
  std::function<void(std::string_view path)> onCreate;
  std::function<void(std::string_view path)> onOpen;
  // Answers a region test instead of the file (0: free, 33: locked), or
  // -1 to pass it on.
  std::function<int(int64_t pos, uint32_t count)> onTestRegion;
  int TestRegion(FileHandle h, int64_t pos, uint32_t count) override {
    if (onTestRegion) {
      int r = onTestRegion(pos, count);
      if (r >= 0) return r;
    }
    return FaultFileService::TestRegion(h, pos, count);
  }
  int Create(std::string_view p, FileHandle* h) override {
    if (onCreate) onCreate(p);
    return FaultFileService::Create(p, h);
  }
  int CreateTemp(std::string_view p, FileHandle* h) override {
    if (onCreate) onCreate(p);
    int code = FaultFileService::CreateTemp(p, h);
    if (code == 0) unstamped_.insert(*h);
    return code;
  }

  // The file system's clock, pinned at a DOS time (0: the host's own): a
  // temporary file's own time reads as it until a time is set on it, and
  // every change time reads as it. onClockRead runs after a change time is
  // read.
  int32_t pinnedClock = 0;
  std::function<void()> onClockRead;
  int GetTime(FileHandle h, int32_t* dosTime) override {
    int code = FaultFileService::GetTime(h, dosTime);
    if (code == 0 && pinnedClock != 0 && unstamped_.contains(h))
      *dosTime = pinnedClock;
    return code;
  }
  int GetChangeTime(FileHandle h, int32_t* dosTime) override {
    int code = FaultFileService::GetChangeTime(h, dosTime);
    if (code == 0 && pinnedClock != 0) *dosTime = pinnedClock;
    if (onClockRead) onClockRead();
    return code;
  }
  int SetTime(FileHandle h, int32_t dosTime) override {
    unstamped_.erase(h);
    return FaultFileService::SetTime(h, dosTime);
  }
  int InstallTemp(FileHandle h, std::string_view target,
                  bool replace) override {
    unstamped_.erase(h);
    return FaultFileService::InstallTemp(h, target, replace);
  }
  int DiscardTemp(FileHandle h) override {
    unstamped_.erase(h);
    return FaultFileService::DiscardTemp(h);
  }
  int Open(std::string_view p, int mode, FileHandle* h) override {
    if (onOpen) onOpen(p);
    return FaultFileService::Open(p, mode, h);
  }

 private:
  std::set<FileHandle> unstamped_;  // temporary files whose time was never set
};

// An even Unix time: DOS file times count in steps of two seconds.
constexpr int64_t kBaseTime = 1700000000;

class SubboardTest : public ::testing::Test {
 protected:
  // The platform's destructor forgets the modules, then the directory is
  // left and removed.
  void SetUp() override {
    ASSERT_TRUE(dir_.made());
    std::filesystem::create_directory(root_ + "/DATA");
    dir_.Enter();
    td::ConfigSpec config;
    config.dataPath = "DATA\\";
    td::WriteConfig(root_ + "/CONFIG.SL2", config);

    td::StartModulesInTest(test_.Services());
    ASSERT_TRUE(OpenConfig());
  }

  // Host paths of the two files.
  std::string Sl2() const { return root_ + "/DATA/SUBBOARD.SL2"; }
  std::string Sqx() const { return root_ + "/DATA/SUBBOARD.SQX"; }
  std::string Data(const std::string& name) const {
    return root_ + "/DATA/" + name;
  }
  // Whether anything of a save's temporary files is left in the data
  // directory.
  bool IndexTempLeft() const {
    for (const auto& e : std::filesystem::directory_iterator(root_ + "/DATA"))
      if (e.path().filename().string().starts_with("SUBBOARD.SQX.~"))
        return true;
    return false;
  }

  // Writes SUBBOARD.SL2 with the base time.
  void WriteDirectory(const td::SubboardDirectoryFile& d,
                      int64_t time = kBaseTime) {
    d.Write(Sl2());
    td::SetFileTime(Sl2(), time);
  }
  void WriteIndex(const td::Bytes& b, int64_t time = kBaseTime) {
    td::WriteFile(Sqx(), b);
    td::SetFileTime(Sqx(), time);
  }
  td::Bytes IndexBytes() const { return td::ReadFile(Sqx()); }

  // Opens the directory with a clean console record.
  bool Open() {
    console_.drawn.clear();
    return OpenSubboardDirectory();
  }
  // Whether the last Open rebuilt the index (and said so on the console).
  bool Rebuilt() const {
    for (const auto& d : console_.drawn)
      if (d.text == "Please wait") return true;
    return false;
  }

  td::TestTempDir dir_;
  const std::string& root_ = dir_.path();
  td::TestPlatform<HookedFiles, LinuxHostServices> test_;
  HookedFiles& files_ = test_.files;
  Heap& heap_ = test_.heap;
  FakeConsole& console_ = test_.console;
};

}  // namespace torvex::testing_subboards
