#include "platform/linux_temp_files.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../testdata/builders.h"
#include "platform/linux_files.h"
#include "platform/linux_files_fixture.h"

namespace torvex {
namespace {

using namespace linux_files_test;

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
    testdata::WriteFile(dir + "/SUID.BAT", testdata::Bytes(4, 'o'));
    chmod((dir + "/SUID.BAT").c_str(), 07755);
    testdata::WriteFile(root_ + "/victim", testdata::Bytes(3, 'v'));
    fs::create_symlink(root_ + "/victim", dir + "/LINK.BAT");

    struct Case {
      const char* target;
      bool replace;
      int code;
      std::string after;  // the target's content afterwards
      mode_t mode;
    } cases[] = {
        {"D:\\DIR.SL2\\OLD.BAT", true, 0, "new", 0640},  // keeps the old mode
        // its permission bits only: no setuid, setgid or sticky bit
        {"D:\\DIR.SL2\\SUID.BAT", true, 0, "new", 0755},
        {"D:\\DIR.SL2\\LINK.BAT", true, 0, "new",
         0},  // the link itself replaced
        {"D:\\DIR.SL2\\NEW.BAT", false, 0, "new", 0},
        {"D:\\DIR.SL2\\NEW.BAT", false, io::kFileExists, "new",
         0},  // left alone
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
      for (const std::string& n : Names(dir))
        temps += n.find(".~") != std::string::npos;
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
    EXPECT_EQ(Names(dir), (std::vector<std::string>{"LINK.BAT", "NEW.BAT",
                                                    "OLD.BAT", "SUID.BAT"}));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
}

// Only what a pass made and left goes: the exact temporary names of
// processes that are gone, regular files of this user's that nobody holds.
TEST_F(LinuxFilesTest, StrayTemporaryFilesOfEndedProcessesAreRemoved) {
  const std::string dir = root_ + "/Dir.SL2/";
  const long gone = 4194304 + 9;  // no process has such a number
  const std::string g = std::to_string(gone);
  const auto sqx = [](long pid, unsigned n) {
    return TempNameFor("SUBBOARD.SQX", pid, n);
  };
  struct Case {
    std::string name;
    char kind;  // 'f' a file, 'd' a directory, 'l' a link to a file, 'o'
                // another user's file, 'h' a file another open holds
    bool removed;
  };
  std::vector<Case> cases = {
      {sqx(gone, 1), 'f', true},
      {sqx(gone, 4294967295u), 'f', true},
      {sqx(getpid(), 1), 'f', false},   // this process's own
      {sqx(getppid(), 4), 'f', false},  // a process that runs
      {TempNameFor("FSTEXPRT.BAT", gone, 2), 'f', false},  // another file's
      {"SUBBOARD.SQX", 'f', false},
      {sqx(gone, 1) + ".important", 'f', false},
      {"SUBBOARD.SQX.~" + g, 'f', false},
      {"SUBBOARD.SQX.~ 99notes", 'f', false},
      {"SUBBOARD.SQX.~0" + g + "-1", 'f', false},
      {"SUBBOARD.SQX.~" + g + "-01", 'f', false},
      {"SUBBOARD.SQX.~" + g + "-", 'f', false},
      {"SUBBOARD.SQX.~" + g + "-4294967296", 'f', false},
      {"SUBBOARD.SQX.~-" + g + "-1", 'f', false},
      {sqx(gone, 2), 'd', false},
      {sqx(gone, 3), 'l', false},
      {sqx(gone, 5), 'h', false},  // a live pass of another pid namespace
  };
  if (geteuid() == 0) cases.push_back({sqx(gone, 6), 'o', false});
  testdata::WriteFile(root_ + "/victim", testdata::Bytes(1, 'v'));
  std::vector<int> held;
  for (const Case& c : cases) {
    const std::string p = dir + c.name;
    if (c.kind == 'd') {
      fs::create_directory(p);
    } else if (c.kind == 'l') {
      fs::create_symlink(root_ + "/victim", p);
    } else {
      testdata::WriteFile(p, testdata::Bytes(1, 'x'));
    }
    if (c.kind == 'o') {
      ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
    }
    if (c.kind == 'h') {
      int fd = open(p.c_str(), O_RDWR);
      struct flock fl {};
      fl.l_type = F_WRLCK;
      ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &fl), 0);
      held.push_back(fd);
    }
  }
  files_.RemoveStrayTemps("D:\\DIR.SL2\\SUBBOARD.SQX");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(!fs::exists(fs::symlink_status(dir + c.name)), c.removed);
  }
  EXPECT_EQ(Content(root_ + "/victim"), "v");
  // Held as long as the open lasts, and no longer.
  for (int fd : held) close(fd);
  files_.RemoveStrayTemps("D:\\DIR.SL2\\SUBBOARD.SQX");
  EXPECT_FALSE(fs::exists(dir + sqx(gone, 5)));
}

// Every temporary file is held by its maker while it lives, under whatever
// name it has: a pass whose process ids mean nothing here never removes it.
TEST_F(LinuxFilesTest, ALivePassesTemporaryFileIsNeverAStray) {
  for (bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed);
    LinuxFileService maker(env_);
    if (!unnamed) maker.DisableUnnamedFilesForTests();
    const std::string dir = root_ + "/Dir.SL2";
    FileHandle h = kNoHandle;
    ASSERT_EQ(maker.CreateTemp("D:\\DIR.SL2\\SUBBOARD.SQX", &h), 0);
    // The name it would have, or has, as a process of another namespace
    // would give it: a number that is no process here.
    const std::string as =
        dir + "/" + TempNameFor("SUBBOARD.SQX", 4194304 + 11, 1);
    if (unnamed) {
      ASSERT_EQ(linkat(AT_FDCWD, ("/proc/self/fd/" + std::to_string(h)).c_str(),
                       AT_FDCWD, as.c_str(), AT_SYMLINK_FOLLOW),
                0);
    } else {
      std::vector<std::string> names = Names(dir);
      ASSERT_EQ(names.size(), 1u);
      ASSERT_EQ(rename((dir + "/" + names[0]).c_str(), as.c_str()), 0);
    }
    files_.RemoveStrayTemps("D:\\DIR.SL2\\SUBBOARD.SQX");
    EXPECT_TRUE(fs::exists(as));
    maker.DiscardTemp(h);
    files_.RemoveStrayTemps("D:\\DIR.SL2\\SUBBOARD.SQX");
    EXPECT_FALSE(fs::exists(as));
  }
}

// What each sync saw: a directory or a file, and the target's bytes then.
struct SyncSeen {
  bool directory;
  std::string target;
};
std::vector<SyncSeen> g_seen;
std::string g_watched;
int WatchingSync(int fd) {
  struct stat st {};
  fstat(fd, &st);
  std::error_code ec;
  g_seen.push_back({S_ISDIR(st.st_mode),
                    fs::exists(g_watched, ec) ? Content(g_watched) : ""});
  return CountingSync(fd);
}

// A file put in place reaches the disk before its name does, and its name
// after it: its data synced before the rename, its directory after. A file
// already committed is not synced again; a failed sync puts nothing in place.
TEST_F(LinuxFilesTest, InstallSyncsTheFileBeforeItsNameAndTheDirectoryAfter) {
  g_watched = root_ + "/FSTEXPRT.BAT";
  struct Case {
    const char* what;
    bool commitFirst;
    bool syncFails;
    int code;
    std::vector<bool> directories;  // of the syncs in order, after any commit
    std::string after;
  } cases[] = {
      {"written", false, false, 0, {false, true}, "new"},
      {"committed", true, false, 0, {true}, "new"},
      {"its sync fails", false, true, io::kDiskFull, {false}, "old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testdata::WriteFile(g_watched, {'o', 'l', 'd'});
    LinuxFileService files(env_, WatchingSync);
    FileHandle h = kNoHandle;
    ASSERT_EQ(files.CreateTemp("D:\\FSTEXPRT.BAT", &h), 0);
    uint32_t done = 0;
    ASSERT_EQ(files.WriteAt(h, 0, "new", 3, &done), 0);
    if (c.commitFirst) {
      ASSERT_EQ(files.Commit(h), 0);
    }
    g_seen.clear();
    g_syncFails = c.syncFails;
    EXPECT_EQ(files.InstallTemp(h, "D:\\FSTEXPRT.BAT", true), c.code);
    g_syncFails = false;
    std::vector<bool> dirs;
    for (const SyncSeen& seen : g_seen) {
      dirs.push_back(seen.directory);
      // The file's sync happens while the old file is still in place.
      EXPECT_EQ(seen.target, seen.directory ? "new" : "old");
    }
    EXPECT_EQ(dirs, c.directories);
    EXPECT_EQ(Content(g_watched), c.after);
    EXPECT_EQ(Names(root_), (std::vector<std::string>{"Dir.SL2", "FSTEXPRT.BAT",
                                                      "config.sl2"}));
  }
}

// Where the directory refuses a new file, a target that may be rewritten is
// rewritten in place; one a link reaches, or that another user could have
// put there, is not, and the refusal stands. A full directory refuses the
// rewrite as well.
TEST_F(LinuxFilesTest, ATargetIsRewrittenInPlaceOnlyWhereThatIsSafe) {
  const bool root = geteuid() == 0;
  constexpr uid_t kOther = 65534;
  struct Case {
    const char* what;
    char kind;    // 'f' a file, 'l' a link to one, 'h' a file of two names,
                  // 'p' a FIFO, '-' nothing
    uid_t owner;  // 0: this user's
    mode_t dirMode;
    int refusal;  // the temporary file's
    bool inPlace;
  };
  const Case cases[] = {
      {"this user's file", 'f', 0, 0755, EACCES, true},
      {"refused by EPERM", 'f', 0, 0755, EPERM, true},
      {"another user's file, the directory its owner's only", 'f', kOther, 0755,
       EACCES, true},
      {"this user's file, a directory anybody may write", 'f', 0, 0777, EACCES,
       true},
      {"another user's file, a directory anybody may write", 'f', kOther, 0777,
       EACCES, false},
      {"the same, sticky", 'f', kOther, 01777, EACCES, false},
      {"another user's file, a directory its group may write", 'f', kOther,
       0775, EACCES, false},
      {"a symbolic link", 'l', 0, 0755, EACCES, false},
      {"a file of two names", 'h', 0, 0755, EACCES, false},
      {"a FIFO", 'p', 0, 0755, EACCES, false},
      {"no file", '-', 0, 0755, EACCES, false},
      {"a full directory", 'f', 0, 0755, ENOSPC, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.owner != 0 && !root) continue;  // only root gives a file away
    const std::string dir = root_ + "/In";
    const std::string target = dir + "/FSTEXPRT.BAT";
    fs::create_directory(dir);
    testdata::WriteFile(root_ + "/victim", {'o', 'l', 'd'});
    if (c.kind == 'f' || c.kind == 'h')
      testdata::WriteFile(target, {'o', 'l', 'd', '!'});
    if (c.kind == 'h') fs::create_hard_link(target, root_ + "/other-name");
    if (c.kind == 'l') fs::create_symlink(root_ + "/victim", target);
    if (c.kind == 'p') {
      ASSERT_EQ(mkfifo(target.c_str(), 0666), 0);
    }
    if (c.owner != 0) {
      ASSERT_EQ(chown(target.c_str(), c.owner, c.owner), 0);
    }
    if (c.kind == 'f') chmod(target.c_str(), 0666);
    chmod(dir.c_str(), c.dirMode);
    struct stat before {};
    lstat(target.c_str(), &before);

    LinuxFileService files(env_, CountingSync);
    files.RefuseTempsForTests(c.refusal);
    FileHandle h = kNoHandle;
    bool inPlace = true;
    const int code =
        files.CreateTempOrInPlace("D:\\IN\\FSTEXPRT.BAT", &h, &inPlace);
    EXPECT_EQ(inPlace, c.inPlace);
    HostFailure why = files.Explain("D:\\IN\\FSTEXPRT.BAT");
    if (c.inPlace) {
      ASSERT_EQ(code, 0);
      EXPECT_EQ(why.cause, std::strerror(c.refusal));
      EXPECT_EQ(why.code, io::kAccessDenied);
      EXPECT_EQ(Content(target), "");  // emptied, as DOS rewrote a file
      uint32_t done = 0;
      ASSERT_EQ(files.WriteAt(h, 0, "new", 3, &done), 0);
      g_syncs = 0;
      EXPECT_EQ(files.InstallTemp(h, "D:\\IN\\FSTEXPRT.BAT", true), 0);
      EXPECT_EQ(g_syncs, 1);
      EXPECT_EQ(Content(target), "new");
      struct stat after {};
      lstat(target.c_str(), &after);
      EXPECT_EQ(after.st_ino, before.st_ino);    // the same file, its mode
      EXPECT_EQ(after.st_mode, before.st_mode);  // and owner as they were
      EXPECT_EQ(after.st_uid, before.st_uid);
    } else {
      EXPECT_EQ(code, DosCodeFromErrno(c.refusal, IoKind::kOpen));
      EXPECT_EQ(h, kNoHandle);
      if (c.kind == 'f' || c.kind == 'h') {
        EXPECT_EQ(Content(target), "old!");
      }
    }
    EXPECT_EQ(Content(root_ + "/victim"), "old");
    fs::remove_all(dir);
    fs::remove(root_ + "/other-name");
  }
}

// A rewrite given up is no file to trust: empty, and dated before any
// other file.
TEST_F(LinuxFilesTest, ARewriteInPlaceGivenUpLeavesAnEmptyOldFile) {
  testdata::WriteFile(root_ + "/SUBBOARD.SQX", testdata::Bytes(32, 'i'));
  LinuxFileService files(env_);
  files.RefuseTempsForTests(EACCES);
  FileHandle h = kNoHandle;
  bool inPlace = false;
  ASSERT_EQ(files.CreateTempOrInPlace("D:\\SUBBOARD.SQX", &h, &inPlace), 0);
  ASSERT_TRUE(inPlace);
  uint32_t done = 0;
  ASSERT_EQ(files.WriteAt(h, 0, "half", 4, &done), 0);
  EXPECT_EQ(files.DiscardTemp(h), 0);
  struct stat st {};
  ASSERT_EQ(stat((root_ + "/SUBBOARD.SQX").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 0);
}

}  // namespace
}  // namespace torvex
