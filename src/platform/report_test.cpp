#include "platform/report.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/dospath.h"
#include "platform/environment.h"
#include "platform/exact_io.h"
#include "platform/linux_files.h"

namespace torvex {
namespace {

namespace fs = std::filesystem;

// The line names the DOS name, the host path it maps to and the host's own
// text, from what the file service saw of the failure.
TEST(FailureLineTest, NamesTheHostPathAndTheHostsText) {
  fs::path root =
      fs::temp_directory_path() / ("torvex-report-" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "c" / "SL");
  fs::create_directory(root / "c" / "SL" / "DIR.BAT");
  std::ofstream(root / "c" / "SL" / "Present.LST") << "x";
  MapEnvironment env;
  env.vars["TORVEX_DRIVE_C"] = (root / "c").string();
  LinuxFileService files(env);
  const std::string c = (root / "c").string();
  struct Case {
    const char* dos;
    int code;
    std::string line;
  } cases[] = {
      {"C:\\SL\\DATA\\SUBBOARD.SL2", 3,
       "torvex: cannot open C:\\SL\\DATA\\SUBBOARD.SL2 (" + c +
           "/SL/DATA/SUBBOARD.SL2): No such file or directory"},
      {"C:\\SL\\GONE.LST", 2,
       "torvex: cannot open C:\\SL\\GONE.LST (" + c +
           "/SL/GONE.LST): No such file or directory"},
      {"c:\\sl\\dir.bat", 5,
       "torvex: cannot open c:\\sl\\dir.bat (" + c +
           "/SL/DIR.BAT): Is a directory"},
      {"D:\\X.BAT", 3, "torvex: cannot open D:\\X.BAT: drive D: is not mapped"},
  };
  ResetDriveHintsForTests();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.dos);
    FileHandle h = kNoHandle;
    ASSERT_EQ(files.Open(k.dos, kOpenReadWriteDenyNone, &h), k.code);
    EXPECT_EQ(FailureLine(files, "cannot open", k.dos, k.code), k.line);
  }
  // A file that opened: its host path, and the DOS code's meaning for a
  // failure the host did not report (a short read).
  FileHandle h = kNoHandle;
  ASSERT_EQ(files.Open("C:\\SL\\PRESENT.LST", kOpenReadOnlyDenyNone, &h), 0);
  EXPECT_EQ(FailureLine(files, "cannot read", h, "C:\\SL\\PRESENT.LST",
                        io::kReadPastEnd),
            "torvex: cannot read C:\\SL\\PRESENT.LST (" + c +
                "/SL/Present.LST): the file ends before the data asked for");
  files.Close(h);
  // A failure elsewhere since then is not this file's.
  ASSERT_EQ(files.Open("C:\\SL\\GONE.LST", kOpenReadOnlyDenyNone, &h), 2);
  EXPECT_EQ(FailureLine(files, "cannot open", "C:\\SL\\PRESENT.LST", 5),
            "torvex: cannot open C:\\SL\\PRESENT.LST (" + c +
                "/SL/Present.LST): access denied");
  // Nor is an earlier failure of this file that gave another code: a read
  // through a write-only handle, then a short read through another.
  const std::string present =
      " C:\\SL\\PRESENT.LST (" + c + "/SL/Present.LST): ";
  ASSERT_EQ(
      files.Open("C:\\SL\\PRESENT.LST", kShareDenyNone | kOpenAccessWrite, &h),
      0);
  char b[4];
  ASSERT_EQ(ReadExactly(files, h, 0, b, 1), io::kInvalidHandle);
  EXPECT_EQ(FailureLine(files, "cannot read", h, "C:\\SL\\PRESENT.LST",
                        io::kInvalidHandle),
            "torvex: cannot read" + present + std::strerror(EBADF));
  files.Close(h);
  ASSERT_EQ(files.Open("C:\\SL\\PRESENT.LST", kOpenReadOnlyDenyNone, &h), 0);
  ASSERT_EQ(ReadExactly(files, h, 0, b, sizeof b), io::kReadPastEnd);
  EXPECT_EQ(FailureLine(files, "cannot read", h, "C:\\SL\\PRESENT.LST",
                        io::kReadPastEnd),
            "torvex: cannot read" + present +
                "the file ends before the data asked for");
  // The last failure itself, wherever it was.
  HostFailure last = files.Explain();
  EXPECT_EQ(last.hostPath, c + "/SL/Present.LST");
  EXPECT_EQ(last.code, io::kInvalidHandle);
  files.Close(h);
  fs::remove_all(root);
}

}  // namespace
}  // namespace torvex
