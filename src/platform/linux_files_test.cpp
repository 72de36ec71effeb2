#include "platform/linux_files.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "../testdata/builders.h"
#include "platform/dostime.h"
#include "platform/environment.h"
#include "platform/fetch_ahead.h"
#include "platform/linux_files_fixture.h"

namespace torvex {
namespace {

using namespace linux_files_test;

TEST_F(LinuxFilesTest, FindSeesRegularFilesOnly) {
  FoundFile f;
  EXPECT_EQ(files_.Find("D:\\CONFIG.SL2", 33, &f), 0);
  EXPECT_EQ(f.size, 6858);
  EXPECT_EQ(files_.Find("D:\\DIR.SL2", 33, &f), io::kFileNotFound);
  EXPECT_EQ(files_.Find("D:\\NONE.SL2", 33, &f), io::kFileNotFound);
  // A missing directory is told apart from a missing file: NODIR does not exist, so the answer is
  // path not found, while NONE.SL2 in an existing directory gives file not found.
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
  // h still held the number of the closed file before the refused open, so this shows that a
  // failed Open overwrites it with kNoHandle.
  EXPECT_EQ(h, kNoHandle);
  // A regular file used as a directory counts as a bad path, not as a missing file.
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
  // The file is rewritten in place, so h still refers to it. That is why Size below follows it to
  // 9000 while SizeAtOpen stays at 6858.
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

  // The host hands out the lowest free descriptor, so this create is likely to get the number h
  // had. A record left behind by Close would show up here as a size for a file that Open never
  // saw.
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
    testdata::WriteFile(r + "/" + rel,
                        std::vector<uint8_t>(text.begin(), text.end()));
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
      {[&] { put("dir.sl2/a.hdr", "second"); }, "D:\\Dir.SL2\\A.HDR", 0,
       "second", "/dir.sl2/a.hdr"},
      {[&] { fs::rename(r + "/old", r + "/DIR.SL2"); }, "D:\\DIR.SL2\\A.HDR", 0,
       "first", "/DIR.SL2/A.HDR"},
      {[] {}, "D:\\Dir.sl2\\A.HDR", 0, "first", "/DIR.SL2/A.HDR"},
      {[&] { put("DIR.SL2/a.hdr", "lower"); }, "D:\\DIR.SL2\\a.hdr", 0, "lower",
       "/DIR.SL2/a.hdr"},
      {[] {}, "D:\\DIR.SL2\\A.hdr", 0, "first", "/DIR.SL2/A.HDR"},
      {[&] { fs::remove(r + "/DIR.SL2/A.HDR"); }, "D:\\DIR.SL2\\A.HDR", 0,
       "lower", "/DIR.SL2/a.hdr"},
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
  for (size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<uint8_t>(i * 7);
  testdata::WriteFile(path, bytes);
  FileHandle h;
  ASSERT_EQ(files_.Open("D:\\BIG.HDR", 0x40, &h), 0);
  testdata::Bytes back(bytes.size());
  uint32_t got = 0;
  ASSERT_EQ(files_.ReadAt(h, 0, back.data(), static_cast<uint32_t>(back.size()),
                          &got),
            0);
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
  bool dropped = std::any_of(pages.begin(), pages.end(),
                             [](unsigned char c) { return !(c & 1); });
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
  ASSERT_EQ(files_.ReadAt(h, 0, back.data(), static_cast<uint32_t>(back.size()),
                          &got),
            0);
  EXPECT_EQ(back, bytes);
  EXPECT_TRUE(files_.IsCached(h));
  files_.Close(h);
}

// The directory is matched in any case, dir.sl2 to Dir.SL2, but the last part of the path is
// stored exactly as the caller wrote it.
TEST_F(LinuxFilesTest, CreateKeepsTheNameAsGiven) {
  FileHandle h;
  ASSERT_EQ(files_.Create("D:\\dir.sl2\\FstExprt.BAT", &h), 0);
  files_.Close(h);
  EXPECT_TRUE(fs::is_regular_file(root_ + "/Dir.SL2/FstExprt.BAT"));
}

// A regular file, a directory and a dangling link hold the name in turn, and each gives access
// denied. InstallTemp reports a taken name differently, as io::kFileExists.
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
  // Had the create gone through the dangling link, it would have made this file.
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
  // The file was written in SetUp, before the clock was read, so its change time may not be later.
  // This holds just if FileClockNs reads on the same scale as the times the host stamps on files.
  EXPECT_LE(byName.changedNs, before);
  uint32_t done = 0;
  // The file's bytes are 0 to 6857, so a byte at 6858 extends it to 6859. The identity then
  // differs by size even if the file clock has not ticked since the first reading, while the inode
  // stays the same.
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

// Learning that a name is a FIFO or a device opens nothing: a writer that
// waits on the FIFO stays waiting and no driver sees an open, by the pass's
// opens, its creates and the fetching thread alike. The host tells every
// real open of a watched file (inotify's IN_OPEN); a look opens nothing.
TEST_F(LinuxFilesTest, NoFifoOrDeviceIsOpenedToLearnItsType) {
  ASSERT_EQ(mkfifo((root_ + "/pipe.hdr").c_str(), 0644), 0);
  std::vector<std::string> watched = {root_ + "/pipe.hdr"};
  // A node of its own for the null device, so that nobody else's opens of
  // /dev/null count; only root may make one.
  if (mknod((root_ + "/null.hdr").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0)
    watched.push_back(root_ + "/null.hdr");
  fs::create_symlink(watched.back(), root_ + "/link.hdr");
  const int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(in, 0);
  for (const std::string& w : watched)
    ASSERT_GE(inotify_add_watch(in, w.c_str(), IN_OPEN), 0);
  const int regular =
      inotify_add_watch(in, (root_ + "/config.sl2").c_str(), IN_OPEN);
  ASSERT_GE(regular, 0);

  for (const char* name : {"pipe.hdr", "null.hdr", "link.hdr"}) {
    SCOPED_TRACE(name);
    FetchFileNow((root_ + "/" + name).c_str());
    const std::string dosName = std::string("D:\\") + name;
    FileHandle h = kNoHandle;
    EXPECT_NE(files_.Open(dosName, kOpenReadWriteDenyNone, &h), 0);
    EXPECT_NE(files_.Open(dosName, 0x40, &h), 0);
    EXPECT_NE(files_.Create(dosName, &h), 0);
    EXPECT_EQ(h, kNoHandle);
    files_.AdviseWillNeedFile(dosName);
  }
  // The fetching thread takes its names in order: once it has opened the
  // regular file named last, it has passed the others.
  files_.AdviseWillNeedFile("D:\\CONFIG.SL2");
  std::vector<int> opened;
  alignas(struct inotify_event) char buf[4096];
  for (int i = 0; i < 1000; ++i) {
    ssize_t n = read(in, buf, sizeof buf);
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const struct inotify_event*>(buf + at);
      opened.push_back(e->wd);
      at += static_cast<ssize_t>(sizeof *e + e->len);
    }
    if (std::find(opened.begin(), opened.end(), regular) != opened.end()) break;
    usleep(10 * 1000);
  }
  close(in);
  EXPECT_EQ(opened, std::vector<int>{regular});
  // Nothing opened the FIFO for reading: a writer still finds no reader.
  int w = open((root_ + "/pipe.hdr").c_str(), O_WRONLY | O_NONBLOCK);
  EXPECT_EQ(w, -1);
  EXPECT_EQ(errno, ENXIO);
}

// A child of fork reopens through its own descriptors, never through the
// parent's: the parent holds another file under the number the child's
// look at its file gets.
TEST_F(LinuxFilesTest, AChildOfForkOpensItsOwnFile) {
  testdata::WriteFile(root_ + "/parent.lst", {'p'});
  testdata::WriteFile(root_ + "/child.lst", {'c'});
  FileHandle h = kNoHandle;
  ASSERT_EQ(files_.Open("D:\\PARENT.LST", 0x40, &h),
            0);  // the parent's reopen first
  files_.Close(h);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char go = 0;
    if (read(ready[0], &go, 1) != 1) _exit(2);
    FileHandle c = kNoHandle;
    char got = 0;
    uint32_t done = 0;
    if (files_.Open("D:\\CHILD.LST", 0x40, &c) != 0 ||
        files_.ReadAt(c, 0, &got, 1, &done) != 0)
      _exit(3);
    _exit(got == 'c' ? 0 : 1);
  }
  // The lowest free number, which the child's look takes as well.
  const int held = open((root_ + "/parent.lst").c_str(), O_RDONLY);
  ASSERT_EQ(write(ready[1], "g", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  close(held);
  close(ready[0]);
  close(ready[1]);
}

TEST_F(LinuxFilesTest, CreateNeverWritesThroughALink) {
  testdata::WriteFile(root_ + "/victim", testdata::Bytes(3, 'v'));
  fs::create_symlink(root_ + "/victim", root_ + "/FSTEXPRT.BAT");
  FileHandle h = kNoHandle;
  EXPECT_NE(files_.Create("D:\\FSTEXPRT.BAT", &h), 0);
  // Following the link would have truncated the target to 0 bytes, so a size of 3 shows that it
  // was not even opened for creation.
  EXPECT_EQ(fs::file_size(root_ + "/victim"), 3u);
}

// Locks of another open file description stand for another process.
TEST_F(LinuxFilesTest, WriterLockAndSameFile) {
  FileHandle a = kNoHandle, b = kNoHandle, c = kNoHandle;
  ASSERT_EQ(files_.Open("D:\\CONFIG.SL2", kOpenReadWriteDenyNone, &a), 0);
  ASSERT_EQ(files_.Open("D:\\CONFIG.SL2", kOpenReadWriteDenyNone, &b), 0);
  EXPECT_EQ(files_.LockWriter(a), 0);
  // Both handles belong to this process, so the refusal shows that the lock is tied to the open
  // file. Classic fcntl record locks belong to the process and would have let b in.
  EXPECT_EQ(files_.LockWriter(b), io::kAccessDenied);
  bool same = false;
  EXPECT_EQ(files_.SameFile(a, b, &same), 0);
  EXPECT_TRUE(same);
  files_.Close(a);
  EXPECT_EQ(files_.LockWriter(b), 0);  // the lock went with its handle
  // The name now leads to another file.
  testdata::WriteFile(root_ + "/other", testdata::Bytes(1, 'x'));
  // The rename puts a new file under the name while b keeps the old one open, so b and c came from
  // the same path yet are different files.
  fs::rename(root_ + "/other", root_ + "/config.sl2");
  ASSERT_EQ(files_.Open("D:\\CONFIG.SL2", 0x40, &c), 0);
  EXPECT_EQ(files_.SameFile(b, c, &same), 0);
  EXPECT_FALSE(same);
  files_.Close(b);
  files_.Close(c);
}

// This process's name as the host shows it (under an emulator, the
// emulator's).
std::string OwnName() {
  std::ifstream in("/proc/self/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// What a DOS region lock or test can reach: offsets below 4 GiB.
struct flock DosRange(short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0xFFFFFFFFll;
  return fl;
}

// The writers' lock lies where no node looks: a node's whole-file lock does
// not stop it, and a node's region test does not see it.
TEST_F(LinuxFilesTest, TheWritersLockIsOneNoNodeMeets) {
  FileHandle writer = kNoHandle;
  ASSERT_EQ(files_.Open("D:\\CONFIG.SL2", kOpenReadWriteDenyNone, &writer), 0);
  const int node = open((root_ + "/config.sl2").c_str(), O_RDWR);
  ASSERT_GE(node, 0);
  struct flock lock = DosRange(F_WRLCK);
  ASSERT_EQ(fcntl(node, F_OFD_SETLK, &lock), 0);
  EXPECT_EQ(files_.LockWriter(writer), 0);
  lock = DosRange(F_UNLCK);
  ASSERT_EQ(fcntl(node, F_OFD_SETLK, &lock), 0);
  struct flock test = DosRange(F_WRLCK);
  ASSERT_EQ(fcntl(node, F_OFD_GETLK, &test), 0);
  EXPECT_EQ(test.l_type, F_UNLCK);
  close(node);
  files_.Close(writer);
}

// A transfer's flock is shared and the transfer's alone: a node's
// exclusive flock refuses it, with the node named; once it ends, a node's
// exclusive flock is had at once.
TEST_F(LinuxFilesTest, TransferFlockIsSharedAndMomentary) {
  FileHandle h = kNoHandle;
  ASSERT_EQ(files_.Open("D:\\CONFIG.SL2", kOpenReadOnlyDenyNone, &h), 0);
  const int node = open((root_ + "/config.sl2").c_str(), O_RDONLY);
  ASSERT_GE(node, 0);
  struct Case {
    int nodeFlock;  // 0: none
    int begin;
  };
  const Case cases[] = {{0, 0}, {LOCK_SH, 0}, {LOCK_EX, io::kLockViolation}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nodeFlock);
    // Another process's flock, on a description of its own.
    pid_t child = -1;
    int ready[2];
    int done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    if (c.nodeFlock != 0) {
      child = fork();
      if (child == 0) {
        int fd = open((root_ + "/config.sl2").c_str(), O_RDONLY);
        flock(fd, c.nodeFlock);
        char x = 1;
        (void)!write(ready[1], &x, 1);
        (void)!read(done[0], &x, 1);
        _exit(0);
      }
      char x;
      ASSERT_EQ(read(ready[0], &x, 1), 1);
    }
    EXPECT_EQ(files_.BeginTransfer(h), c.begin);
    if (c.begin == 0) {
      EXPECT_NE(flock(node, LOCK_EX | LOCK_NB), 0);  // held for the transfer
      files_.EndTransfer(h);
      if (c.nodeFlock == 0) {
        EXPECT_EQ(flock(node, LOCK_EX | LOCK_NB), 0);
        flock(node, LOCK_UN);
      }
    } else {
      EXPECT_EQ(files_.Explain(h).cause, "held by a flock of process " +
                                             std::to_string(child) + " (" +
                                             OwnName() + ")");
    }
    if (child > 0) {
      char x = 1;
      (void)!write(done[1], &x, 1);
      waitpid(child, nullptr, 0);
    }
    for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
  }
  close(node);
  files_.Close(h);
}

// The one-pass guard: a file of its own, owner only, made when asked for;
// a second holder is refused, the release removes it, and anything but a
// regular file there is no guard.
TEST_F(LinuxFilesTest, PassGuard) {
  const std::string guard = root_ + "/FSTEXPRT.LCK";
  LinuxFileService other(env_);
  EXPECT_EQ(other.LockPassDirectory("D:\\FSTEXPRT.LCK", false), 0);
  EXPECT_FALSE(fs::exists(guard));  // a missing guard is not made unasked
  other.ReleasePassDirectory();

  ASSERT_EQ(files_.LockPassDirectory("D:\\FSTEXPRT.LCK", true), 0);
  struct stat st {};
  ASSERT_EQ(stat(guard.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(other.LockPassDirectory("D:\\FSTEXPRT.LCK", true),
            io::kLockViolation);
  EXPECT_EQ(other.LockPassDirectory("D:\\FSTEXPRT.LCK", false),
            io::kLockViolation);
  files_.ReleasePassDirectory();
  EXPECT_FALSE(fs::exists(guard));

  // One left by a killed pass, open to others: taken, and made owner-only;
  // left where it is by a guard taken without making one (a dry run's).
  testdata::WriteFile(guard, {});
  chmod(guard.c_str(), 0644);
  ASSERT_EQ(other.LockPassDirectory("D:\\FSTEXPRT.LCK", false), 0);
  ASSERT_EQ(stat(guard.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  other.ReleasePassDirectory();
  EXPECT_TRUE(fs::exists(guard));
  ASSERT_EQ(files_.LockPassDirectory("D:\\FSTEXPRT.LCK", true), 0);
  files_.ReleasePassDirectory();
  EXPECT_FALSE(fs::exists(guard));

  ASSERT_EQ(mkfifo(guard.c_str(), 0600), 0);
  EXPECT_EQ(files_.LockPassDirectory("D:\\FSTEXPRT.LCK", true),
            io::kAccessDenied);
  EXPECT_EQ(files_.Explain().cause, "not a regular file");
}

TEST_F(LinuxFilesTest, UnaddressablePositionsMoveNothing) {
  FileHandle h = kNoHandle;
  ASSERT_EQ(files_.Open("D:\\CONFIG.SL2", kOpenReadWriteDenyNone, &h), 0);
  char buf[4] = {};
  // Starts at a value other than 0, so the checks below prove that a refused transfer sets the
  // count to 0. The refusal also depends on direction: a read reports past the end, a write
  // reports a full disk.
  uint32_t done = 9;
  EXPECT_EQ(files_.ReadAt(h, -1, buf, 4, &done), io::kReadPastEnd);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(files_.WriteAt(h, INT32_MIN, buf, 4, &done), io::kDiskFull);
  EXPECT_EQ(done, 0u);
  files_.Close(h);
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
    ASSERT_EQ(c.create
                  ? files.Create("D:\\NEW.SQX", &h)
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
  // Both commits reached the sync, so the failed one kept the file marked as changed. Had the mark
  // been cleared before the sync succeeded, the second commit would return 0 with a count of 1 and
  // the data might not be on disk.
  EXPECT_EQ(g_syncs, 2);
  files.Close(h);
}

}  // namespace
}  // namespace torvex
