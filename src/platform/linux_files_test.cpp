#include "platform/linux_files.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "../testdata/builders.h"

namespace torvex {
namespace {

namespace fs = std::filesystem;

TEST(DosCodeFromErrno, MapsEveryListedErrno) {
  struct Case {
    int err;
    int open, read, write;
  };
  const Case cases[] = {
      {ENOENT, 2, 2, 2},       {ENOTDIR, 3, 3, 3},      {ENAMETOOLONG, 3, 3, 3},
      {EMFILE, 4, 4, 4},       {ENFILE, 4, 4, 4},       {EACCES, 5, 5, 5},
      {EPERM, 5, 5, 5},        {EROFS, 5, 5, 5},        {EISDIR, 5, 5, 5},
      {ETXTBSY, 5, 5, 5},      {EBADF, 6, 6, 6},        {ENOSPC, 101, 101, 101},
      {EFBIG, 101, 101, 101},  {EIO, 5, 100, 101},      {EINVAL, 5, 100, 101},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(DosCodeFromErrno(c.err, IoKind::kOpen), c.open);
    EXPECT_EQ(DosCodeFromErrno(c.err, IoKind::kRead), c.read);
    EXPECT_EQ(DosCodeFromErrno(c.err, IoKind::kWrite), c.write);
  }
}

int64_t LocalUnix(int y, int mo, int d, int h, int mi, int s) {
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&tm));
}

int32_t Packed(int y, int mo, int d, int h, int mi, int s2) {
  uint32_t date = (static_cast<uint32_t>(y - 1980) << 9) | (mo << 5) | d;
  uint32_t tod = (h << 11) | (mi << 5) | s2;
  return static_cast<int32_t>((date << 16) | tod);
}

TEST(DosTime, PacksLocalTimeAndClamps) {
  struct Case {
    const char* name;
    int64_t unix;
    int32_t dos;
  };
  const Case cases[] = {
      {"ordinary", LocalUnix(1995, 6, 15, 13, 45, 30), Packed(1995, 6, 15, 13, 45, 15)},
      {"odd second halved", LocalUnix(1995, 6, 15, 13, 45, 31),
       Packed(1995, 6, 15, 13, 45, 15)},
      {"first second", LocalUnix(1980, 1, 1, 0, 0, 0), 0x00210000},
      {"before 1980", LocalUnix(1979, 12, 31, 23, 59, 59), 0x00210000},
      {"epoch", 0, 0x00210000},
      {"last second", LocalUnix(2107, 12, 31, 23, 59, 58),
       Packed(2107, 12, 31, 23, 59, 29)},
      {"after 2107", LocalUnix(2110, 3, 1, 12, 0, 0), Packed(2107, 12, 31, 23, 59, 29)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DosTimeFromUnix(c.unix), c.dos);
  }
}

TEST(DosTime, UnpacksToTheSecond) {
  EXPECT_EQ(UnixFromDosTime(Packed(1995, 6, 15, 13, 45, 15)),
            LocalUnix(1995, 6, 15, 13, 45, 30));
  EXPECT_EQ(UnixFromDosTime(Packed(2024, 2, 29, 23, 59, 29)),
            LocalUnix(2024, 2, 29, 23, 59, 58));
}

class LinuxFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/torvex-files-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    env_.vars["TORVEX_DRIVE_D"] = root_;
    fs::create_directories(root_ + "/Dir.SL2");
    testdata::WriteFile(root_ + "/config.sl2", testdata::Bytes(6858, 0));
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string root_;
  MapEnvironment env_;
  LinuxFileService files_{env_};
};

TEST_F(LinuxFilesTest, FindSeesRegularFilesOnly) {
  FoundFile f;
  EXPECT_EQ(files_.Find("D:\\CONFIG.SL2", 33, &f), 0);
  EXPECT_EQ(f.size, 6858);
  EXPECT_EQ(files_.Find("D:\\DIR.SL2", 33, &f), io::kFileNotFound);
  EXPECT_EQ(files_.Find("D:\\NONE.SL2", 33, &f), io::kFileNotFound);
  EXPECT_EQ(files_.Find("D:\\NODIR\\NONE.SL2", 33, &f), io::kPathNotFound);
}

TEST_F(LinuxFilesTest, OpenFindsAnyCaseAndRefusesDirectories) {
  FileHandle h;
  ASSERT_EQ(files_.Open("D:\\Config.Sl2", kOpenReadWriteDenyNone, &h), 0);
  int64_t size = 0;
  EXPECT_EQ(files_.Size(h, &size), 0);
  EXPECT_EQ(size, 6858);
  EXPECT_EQ(files_.Close(h), 0);
  EXPECT_EQ(files_.Open("D:\\DIR.SL2", kOpenReadWriteDenyNone, &h),
            io::kAccessDenied);
  EXPECT_EQ(h, kNoHandle);
  EXPECT_EQ(files_.Open("D:\\CONFIG.SL2\\X", kOpenReadWriteDenyNone, &h),
            io::kPathNotFound);
}

// The size an open found stays what it found, whatever the file does after;
// only handles that Open gave have one, and a descriptor reused by a create
// has none.
TEST_F(LinuxFilesTest, SizeAtOpenIsWhatTheOpenFound) {
  FileHandle h;
  int64_t size = -2;
  ASSERT_EQ(files_.Open("D:\\CONFIG.SL2", kOpenReadOnlyDenyNone, &h), 0);
  ASSERT_TRUE(files_.SizeAtOpen(h, &size));
  EXPECT_EQ(size, 6858);
  FileIdentity opened, atOpen, later;
  ASSERT_EQ(files_.IdentifyHandle(h, &opened), 0);
  usleep(20000);  // past the file clock's tick
  testdata::WriteFile(root_ + "/config.sl2", testdata::Bytes(9000, 1));
  ASSERT_TRUE(files_.SizeAtOpen(h, &size));
  EXPECT_EQ(size, 6858);
  ASSERT_TRUE(files_.IdentityAtOpen(h, &atOpen));
  EXPECT_EQ(atOpen, opened);
  ASSERT_EQ(files_.IdentifyHandle(h, &later), 0);
  EXPECT_NE(later, atOpen);
  int64_t now = 0;
  EXPECT_EQ(files_.Size(h, &now), 0);
  EXPECT_EQ(now, 9000);
  ASSERT_EQ(files_.Close(h), 0);
  EXPECT_FALSE(files_.SizeAtOpen(h, &size));
  EXPECT_FALSE(files_.IdentityAtOpen(h, &atOpen));

  FileHandle c;
  ASSERT_EQ(files_.Create("D:\\NEW.DAT", &c), 0);
  EXPECT_FALSE(files_.SizeAtOpen(c, &size));
  ASSERT_EQ(files_.Close(c), 0);
  ASSERT_EQ(files_.CreateTemp("D:\\CONFIG.SL2", &c), 0);
  EXPECT_FALSE(files_.SizeAtOpen(c, &size));
  ASSERT_EQ(files_.DiscardTemp(c), 0);
  EXPECT_FALSE(files_.SizeAtOpen(kNoHandle, &size));
  EXPECT_EQ(size, 6858);  // left alone when there is none
}

// One service opening names while the tree changes between the opens: each
// open finds what the case-insensitive search finds at that moment (the
// name as given when it exists, else the first match in byte order), never
// a directory or file that was there before, and its reports name that file.
TEST_F(LinuxFilesTest, OpensFindTheTreeAsItIsNow) {
  const std::string r = root_;
  auto put = [&](const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(r + "/" + rel).parent_path());
    testdata::WriteFile(r + "/" + rel, std::vector<uint8_t>(text.begin(), text.end()));
  };
  put("Dir.SL2/A.HDR", "first");
  struct Step {
    std::function<void()> change;
    const char* path;
    int code;
    const char* text;    // what the file opened holds
    const char* opened;  // its host path, under the drive's directory
  };
  const Step steps[] = {
      {[] {}, "D:\\Dir.SL2\\A.HDR", 0, "first", "/Dir.SL2/A.HDR"},
      {[] {}, "D:\\DIR.SL2\\a.hdr", 0, "first", "/Dir.SL2/A.HDR"},
      {[&] { fs::rename(r + "/Dir.SL2", r + "/old"); }, "D:\\Dir.SL2\\A.HDR",
       io::kPathNotFound, nullptr, nullptr},
      {[&] { put("dir.sl2/a.hdr", "second"); }, "D:\\Dir.SL2\\A.HDR", 0, "second",
       "/dir.sl2/a.hdr"},
      {[&] { fs::rename(r + "/old", r + "/DIR.SL2"); }, "D:\\DIR.SL2\\A.HDR", 0,
       "first", "/DIR.SL2/A.HDR"},
      {[] {}, "D:\\Dir.sl2\\A.HDR", 0, "first", "/DIR.SL2/A.HDR"},
      {[&] { put("DIR.SL2/a.hdr", "lower"); }, "D:\\DIR.SL2\\a.hdr", 0, "lower",
       "/DIR.SL2/a.hdr"},
      {[] {}, "D:\\DIR.SL2\\A.hdr", 0, "first", "/DIR.SL2/A.HDR"},
      {[&] { fs::remove(r + "/DIR.SL2/A.HDR"); }, "D:\\DIR.SL2\\A.HDR", 0, "lower",
       "/DIR.SL2/a.hdr"},
      {[&] {
         fs::remove_all(r + "/DIR.SL2");
         fs::remove_all(r + "/dir.sl2");
         put("DIR.SL2", "a file now");
       },
       "D:\\DIR.SL2\\A.HDR", io::kPathNotFound, nullptr, nullptr},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.path);
    s.change();
    FileHandle h = kNoHandle;
    ASSERT_EQ(files_.Open(s.path, 0x40, &h), s.code);
    if (s.code != 0) {
      EXPECT_EQ(h, kNoHandle);
      continue;
    }
    char buf[32] = {};
    uint32_t got = 0;
    EXPECT_EQ(files_.ReadAt(h, 0, buf, sizeof buf, &got), 0);
    EXPECT_EQ(std::string(buf, got), s.text);
    EXPECT_EQ(files_.Explain(h).hostPath, r + s.opened);
    files_.Close(h);
  }
}

// The test of the host's cache tells a file read just now from one that
// was dropped from the cache, and a file fetched ahead by name is read the
// same afterwards; names that cannot be opened are let pass.
TEST_F(LinuxFilesTest, HostCacheTestAndFetchAhead) {
  const std::string path = root_ + "/big.hdr";
  testdata::Bytes bytes(256 * 1024);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  testdata::WriteFile(path, bytes);
  FileHandle h;
  ASSERT_EQ(files_.Open("D:\\BIG.HDR", 0x40, &h), 0);
  testdata::Bytes back(bytes.size());
  uint32_t got = 0;
  ASSERT_EQ(files_.ReadAt(h, 0, back.data(), static_cast<uint32_t>(back.size()), &got), 0);
  EXPECT_EQ(back, bytes);
  EXPECT_TRUE(files_.IsCached(h));
  // Dropped from the cache, where the file system lets it be dropped.
  fdatasync(h);
  posix_fadvise(h, 0, 0, POSIX_FADV_DONTNEED);
  void* map = mmap(nullptr, bytes.size(), PROT_READ, MAP_SHARED, h, 0);
  ASSERT_NE(map, MAP_FAILED);
  std::vector<unsigned char> pages(bytes.size() / 4096);
  ASSERT_EQ(mincore(map, bytes.size(), pages.data()), 0);
  munmap(map, bytes.size());
  bool dropped = std::any_of(pages.begin(), pages.end(), [](unsigned char c) { return !(c & 1); });
  if (dropped) {
    EXPECT_FALSE(files_.IsCached(h));
  }
  files_.AdviseWillNeedFile("D:\\BIG.HDR");
  files_.AdviseWillNeedFile("D:\\NONE.HDR");
  // The name, in another case than the host's, is found, and the file is
  // fetched on the service's own thread: it comes into the cache with
  // nothing reading it.
  if (dropped) {
    bool cached = files_.IsCached(h);
    for (int i = 0; i < 1000 && !cached; ++i) {
      usleep(10 * 1000);
      cached = files_.IsCached(h);
    }
    EXPECT_TRUE(cached);
  }
  EXPECT_EQ(files_.AdviseWillNeed(h, 0, 0), 0);
  ASSERT_EQ(files_.ReadAt(h, 0, back.data(), static_cast<uint32_t>(back.size()), &got), 0);
  EXPECT_EQ(back, bytes);
  EXPECT_TRUE(files_.IsCached(h));
  files_.Close(h);
}

TEST_F(LinuxFilesTest, CreateKeepsTheNameAsGiven) {
  FileHandle h;
  ASSERT_EQ(files_.Create("D:\\dir.sl2\\FstExprt.BAT", &h), 0);
  files_.Close(h);
  EXPECT_TRUE(fs::is_regular_file(root_ + "/Dir.SL2/FstExprt.BAT"));
}

TEST_F(LinuxFilesTest, CreateNewMakesOnlyAFileThatDidNotExist) {
  FileHandle h;
  ASSERT_EQ(files_.CreateNew("D:\\NEW.MEM", &h), 0);
  files_.Close(h);
  EXPECT_EQ(files_.CreateNew("D:\\NEW.MEM", &h), io::kAccessDenied);
  EXPECT_EQ(files_.CreateNew("D:\\DIR.SL2", &h), io::kAccessDenied);
  // A link, even one that points nowhere, is never followed.
  fs::create_symlink(root_ + "/target", root_ + "/LINK.MEM");
  EXPECT_EQ(files_.CreateNew("D:\\LINK.MEM", &h), io::kAccessDenied);
  EXPECT_EQ(h, kNoHandle);
  EXPECT_FALSE(fs::exists(root_ + "/target"));
}

TEST_F(LinuxFilesTest, IdentityIsTheSameByNameAndHandleAndMovesWithAWrite) {
  FileIdentity byName, byHandle;
  ASSERT_EQ(files_.Identify("D:\\Config.SL2", &byName), 0);
  EXPECT_EQ(byName.size, 6858);
  FileIdentity exact;  // the name as the directory holds it
  ASSERT_EQ(files_.Identify("D:\\config.sl2", &exact), 0);
  EXPECT_EQ(exact, byName);
  int64_t before = files_.FileClockNs();
  FileHandle h;
  ASSERT_EQ(files_.Open("D:\\CONFIG.SL2", kOpenReadWriteDenyNone, &h), 0);
  ASSERT_EQ(files_.IdentifyHandle(h, &byHandle), 0);
  EXPECT_EQ(byName, byHandle);
  EXPECT_LE(byName.changedNs, before);
  uint32_t done = 0;
  ASSERT_EQ(files_.WriteAt(h, 6858, "x", 1, &done), 0);
  ASSERT_EQ(files_.IdentifyHandle(h, &byHandle), 0);
  files_.Close(h);
  EXPECT_NE(byName, byHandle);
  EXPECT_EQ(byName.inode, byHandle.inode);
  EXPECT_EQ(files_.Identify("D:\\DIR.SL2", &byName), io::kFileNotFound);
  EXPECT_EQ(files_.Identify("D:\\NONE.SL2", &byName), io::kFileNotFound);
}

// A time set on a file moves its modification time only; its change time
// is the file system's stamp of that moment, which no one can set.
TEST_F(LinuxFilesTest, ChangeTimeIsTheStampOfTheLastChange) {
  FileHandle h;
  ASSERT_EQ(files_.Open("D:\\CONFIG.SL2", kOpenReadWriteDenyNone, &h), 0);
  const int32_t old = 0x2A2A0000;  // 2001-01-10
  ASSERT_EQ(files_.SetTime(h, old), 0);
  int32_t modified = 0, changed = 0;
  ASSERT_EQ(files_.GetTime(h, &modified), 0);
  ASSERT_EQ(files_.GetChangeTime(h, &changed), 0);
  struct stat st {};
  ASSERT_EQ(fstat(h, &st), 0);
  files_.Close(h);
  EXPECT_EQ(modified, old);
  EXPECT_EQ(changed, DosTimeFromUnix(st.st_ctim.tv_sec));
  EXPECT_GT(changed, old);
}

TEST_F(LinuxFilesTest, OnlyRegularFilesOpenAndNoneWaits) {
  ASSERT_EQ(mkfifo((root_ + "/pipe.lst").c_str(), 0644), 0);
  fs::create_symlink("/dev/null", root_ + "/null.bat");
  fs::create_symlink(root_ + "/config.sl2", root_ + "/link.sl2");
  struct Case {
    const char* path;
    int mode;
    int code;
  } cases[] = {
      {"D:\\PIPE.LST", 0x40, io::kAccessDenied},
      {"D:\\PIPE.LST", kOpenReadWriteDenyNone, io::kAccessDenied},
      {"D:\\PIPE.LST", 0x41, io::kAccessDenied},
      {"D:\\NULL.BAT", 0x40, io::kAccessDenied},
      {"D:\\LINK.SL2", 0x40, 0},  // a link to a regular file is read
      // unless the mode says no link, in either case of the name
      {"D:\\LINK.SL2", 0x40 | kOpenNoLink, io::kAccessDenied},
      {"D:\\link.sl2", kOpenReadWriteDenyNone | kOpenNoLink, io::kAccessDenied},
      {"D:\\CONFIG.SL2", 0x40 | kOpenNoLink, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    FileHandle h = kNoHandle;
    EXPECT_EQ(files_.Open(c.path, c.mode, &h), c.code);
    if (c.code == 0) files_.Close(h);
  }
}

TEST_F(LinuxFilesTest, CreateNeverWritesThroughALink) {
  testdata::WriteFile(root_ + "/victim", testdata::Bytes(3, 'v'));
  fs::create_symlink(root_ + "/victim", root_ + "/FSTEXPRT.BAT");
  FileHandle h = kNoHandle;
  EXPECT_NE(files_.Create("D:\\FSTEXPRT.BAT", &h), 0);
  EXPECT_EQ(fs::file_size(root_ + "/victim"), 3u);
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string Content(const std::string& path) {
  auto b = testdata::ReadFile(path);
  return std::string(b.begin(), b.end());
}

// Unnamed files, and the names a host without them gets: the temporary file
// is seen by nobody until it is installed, whole, and a failed or abandoned
// one leaves nothing.
TEST_F(LinuxFilesTest, TemporaryFilesAreInstalledWhole) {
  for (bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed);
    LinuxFileService files(env_);
    if (!unnamed) files.DisableUnnamedFilesForTests();
    const std::string dir = root_ + "/Dir.SL2";
    testdata::WriteFile(dir + "/OLD.BAT", testdata::Bytes(4, 'o'));
    chmod((dir + "/OLD.BAT").c_str(), 0640);
    testdata::WriteFile(root_ + "/victim", testdata::Bytes(3, 'v'));
    fs::create_symlink(root_ + "/victim", dir + "/LINK.BAT");

    struct Case {
      const char* target;
      bool replace;
      int code;
      std::string after;  // the target's content afterwards
      mode_t mode;
    } cases[] = {
        {"D:\\DIR.SL2\\OLD.BAT", true, 0, "new", 0640},   // keeps the old mode
        {"D:\\DIR.SL2\\LINK.BAT", true, 0, "new", 0},     // the link itself replaced
        {"D:\\DIR.SL2\\NEW.BAT", false, 0, "new", 0},
        {"D:\\DIR.SL2\\NEW.BAT", false, io::kFileExists, "new", 0},  // left alone
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.target);
      FileHandle h = kNoHandle;
      ASSERT_EQ(files.CreateTemp(c.target, &h), 0);
      uint32_t done = 0;
      const char* text = c.code == 0 ? "new" : "two";
      ASSERT_EQ(files.WriteAt(h, 0, text, 3, &done), 0);
      // Unnamed: not in the directory at all; else under a name of its own.
      size_t temps = 0;
      for (const std::string& n : Names(dir)) temps += n.find(".~") != std::string::npos;
      EXPECT_EQ(temps, unnamed ? 0u : 1u);
      EXPECT_EQ(files.InstallTemp(h, c.target, c.replace), c.code);
      std::string host = dir + "/" + std::string(c.target).substr(11);
      EXPECT_EQ(Content(host), c.after);
      EXPECT_FALSE(fs::is_symlink(fs::symlink_status(host)));
      if (c.mode != 0) {
        struct stat st {};
        ASSERT_EQ(stat(host.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
      }
    }
    FileHandle h = kNoHandle;
    ASSERT_EQ(files.CreateTemp("D:\\DIR.SL2\\GONE.BAT", &h), 0);
    EXPECT_EQ(files.DiscardTemp(h), 0);
    EXPECT_EQ(Content(root_ + "/victim"), "vvv");
    EXPECT_EQ(Names(dir), (std::vector<std::string>{"LINK.BAT", "NEW.BAT", "OLD.BAT"}));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
}

TEST_F(LinuxFilesTest, StrayTemporaryFilesOfEndedProcessesAreRemoved) {
  const std::string dir = root_ + "/Dir.SL2/";
  const long gone = 4194304 + 9;  // no process has such a number
  const std::vector<std::string> planted = {
      TempNameFor("SUBBOARD.SQX", gone, 1), TempNameFor("SUBBOARD.SQX", getpid(), 1),
      TempNameFor("SUBBOARD.SQX", getppid(), 4), TempNameFor("FSTEXPRT.BAT", gone, 2),
      "SUBBOARD.SQX"};
  for (const std::string& n : planted) testdata::WriteFile(dir + n, testdata::Bytes(1, 'x'));
  files_.RemoveStrayTemps("D:\\DIR.SL2\\SUBBOARD.SQX");
  std::vector<std::string> left = {planted[1], planted[2], planted[3], planted[4]};
  std::sort(left.begin(), left.end());
  EXPECT_EQ(Names(dir), left);
}

// Locks of another open file description stand for another process.
TEST_F(LinuxFilesTest, WriterLockAndSameFile) {
  FileHandle a = kNoHandle, b = kNoHandle, c = kNoHandle;
  ASSERT_EQ(files_.Open("D:\\CONFIG.SL2", kOpenReadWriteDenyNone, &a), 0);
  ASSERT_EQ(files_.Open("D:\\CONFIG.SL2", kOpenReadWriteDenyNone, &b), 0);
  EXPECT_EQ(files_.LockWriter(a), 0);
  EXPECT_EQ(files_.LockWriter(b), io::kAccessDenied);
  bool same = false;
  EXPECT_EQ(files_.SameFile(a, b, &same), 0);
  EXPECT_TRUE(same);
  files_.Close(a);
  EXPECT_EQ(files_.LockWriter(b), 0);  // the lock went with its handle
  // The name now leads to another file.
  testdata::WriteFile(root_ + "/other", testdata::Bytes(1, 'x'));
  fs::rename(root_ + "/other", root_ + "/config.sl2");
  ASSERT_EQ(files_.Open("D:\\CONFIG.SL2", 0x40, &c), 0);
  EXPECT_EQ(files_.SameFile(b, c, &same), 0);
  EXPECT_FALSE(same);
  files_.Close(b);
  files_.Close(c);
}

TEST_F(LinuxFilesTest, UnaddressablePositionsMoveNothing) {
  FileHandle h = kNoHandle;
  ASSERT_EQ(files_.Open("D:\\CONFIG.SL2", kOpenReadWriteDenyNone, &h), 0);
  char buf[4] = {};
  uint32_t done = 9;
  EXPECT_EQ(files_.ReadAt(h, -1, buf, 4, &done), io::kReadPastEnd);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(files_.WriteAt(h, INT32_MIN, buf, 4, &done), io::kDiskFull);
  EXPECT_EQ(done, 0u);
  files_.Close(h);
}

// A file sync that counts its calls, and fails with EIO while told to.
int g_syncs = 0;
bool g_syncFails = false;
int CountingSync(int) {
  ++g_syncs;
  if (g_syncFails) {
    errno = EIO;
    return -1;
  }
  return 0;
}

TEST_F(LinuxFilesTest, CommitSyncsOnlyAHandleThatChangedTheFile) {
  struct Case {
    const char* what;
    bool create;  // Create instead of Open
    void (*act)(LinuxFileService&, FileHandle);
    int syncs;  // of two commits in a row
  };
  const Case cases[] = {
      {"opened and read", false,
       [](LinuxFileService& f, FileHandle h) {
         uint8_t b[16];
         uint32_t got = 0;
         f.ReadAt(h, 0, b, sizeof b, &got);
       },
       0},
      {"written", false,
       [](LinuxFileService& f, FileHandle h) {
         uint32_t done = 0;
         f.WriteAt(h, 4, "ab", 2, &done);
       },
       1},
      {"truncated", false,
       [](LinuxFileService& f, FileHandle h) { f.Truncate(h, 100); }, 1},
      {"its time set", false,
       [](LinuxFileService& f, FileHandle h) { f.SetTime(h, 0x2A2A0000); }, 1},
      {"created", true, [](LinuxFileService&, FileHandle) {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LinuxFileService files(env_, CountingSync);
    FileHandle h;
    ASSERT_EQ(c.create ? files.Create("D:\\NEW.SQX", &h)
                       : files.Open("D:\\CONFIG.SL2", kOpenReadWriteDenyNone, &h),
              0);
    c.act(files, h);
    g_syncs = 0;
    EXPECT_EQ(files.Commit(h), 0);
    EXPECT_EQ(files.Commit(h), 0);  // nothing new since the first
    EXPECT_EQ(g_syncs, c.syncs);
    files.Close(h);
    // The descriptor, reused by the next open, starts unchanged.
    ASSERT_EQ(files.Open("D:\\CONFIG.SL2", kOpenReadWriteDenyNone, &h), 0);
    g_syncs = 0;
    EXPECT_EQ(files.Commit(h), 0);
    EXPECT_EQ(g_syncs, 0);
    files.Close(h);
  }
}

TEST_F(LinuxFilesTest, AFailedCommitIsReportedAndTriedAgain) {
  LinuxFileService files(env_, CountingSync);
  FileHandle h;
  ASSERT_EQ(files.Open("D:\\CONFIG.SL2", kOpenReadWriteDenyNone, &h), 0);
  uint32_t done = 0;
  ASSERT_EQ(files.WriteAt(h, 0, "x", 1, &done), 0);
  g_syncs = 0;
  g_syncFails = true;
  EXPECT_NE(files.Commit(h), 0);
  g_syncFails = false;
  EXPECT_EQ(files.Commit(h), 0);
  EXPECT_EQ(g_syncs, 2);
  files.Close(h);
}

}  // namespace
}  // namespace torvex
