// What the file service's tests share: a temporary tree mapped as drive D:
// (with a directory DIR.SL2 and a CONFIG.SL2) and a service over it, the
// names and contents of files there, and a file sync that counts its calls.
#pragma once

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "../testdata/builders.h"
#include "../testdata/test_tempdir.h"
#include "platform/environment.h"
#include "platform/linux_files.h"

namespace torvex::linux_files_test {

namespace fs = std::filesystem;

class LinuxFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.made());
    env_.vars["TORVEX_DRIVE_D"] = root_;
    fs::create_directories(root_ + "/Dir.SL2");
    testdata::WriteFile(root_ + "/config.sl2", testdata::Bytes(6858, 0));
  }

  testdata::TestTempDir dir_;
  const std::string& root_ = dir_.path();
  MapEnvironment env_;
  LinuxFileService files_{env_};
};

inline std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

inline std::string Content(const std::string& path) {
  auto b = testdata::ReadFile(path);
  return std::string(b.begin(), b.end());
}

// A file sync that counts its calls, and fails with EIO while told to.
inline int g_syncs = 0;
inline bool g_syncFails = false;
inline int CountingSync(int) {
  ++g_syncs;
  if (g_syncFails) {
    errno = EIO;
    return -1;
  }
  return 0;
}

}  // namespace torvex::linux_files_test
