#include "app/textwriter.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include "../testdata/test_tempdir.h"
#include "platform/environment.h"
#include "platform/fault_files.h"
#include "platform/linux_files.h"
#include "platform/runtime.h"

namespace torvex {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Put(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// Writes only the first half of every transfer, as a full disk does.
class HalfWrites : public LinuxFileService {
 public:
  using LinuxFileService::LinuxFileService;
  int WriteAt(FileHandle h, int64_t pos, const void* buf, uint32_t count,
              uint32_t* done) override {
    return LinuxFileService::WriteAt(h, pos, buf, count / 2, done);
  }
};

// Leaves the process no descriptor to open its temporary files with.
class NoDescriptorForTemps : public LinuxFileService {
 public:
  using LinuxFileService::LinuxFileService;
  int CreateTemp(std::string_view target, FileHandle* h) override {
    const int lowestFree = dup(0);
    close(lowestFree);
    const rlimit limit{static_cast<rlim_t>(lowestFree),
                       static_cast<rlim_t>(lowestFree)};
    setrlimit(RLIMIT_NOFILE, &limit);
    return LinuxFileService::CreateTemp(target, h);
  }
};

class TextWriterTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp_.made()); }
  std::string Dos(const char* name) { return (dir_ / name).string(); }

  testdata::TestTempDir tmp_;
  const fs::path dir_ = tmp_.path();
  MapEnvironment env_;
  LinuxFileService files_{env_};
};

TEST_F(TextWriterTest, AppendStartsAtTheEndOrAtAMarkInTheLast128Bytes) {
  const std::string b150(150, 'b');
  struct Case {
    const char* what;
    std::string before;
    std::string after;
  } cases[] = {
      {"empty file", "", "NEW\r\n"},
      {"plain end", "a\r\n", "a\r\nNEW\r\n"},
      {"mark at the end", "a\r\n\x1a", "a\r\nNEW\r\n"},
      {"first of two marks", "a\r\n\x1axy\x1az", "a\r\nNEW\r\n"},
      {"mark 128 from the end", "a\x1a" + std::string(127, 'c'), "aNEW\r\n"},
      {"mark 129 from the end", "a\x1a" + std::string(128, 'c'),
       "a\x1a" + std::string(128, 'c') + "NEW\r\n"},
      {"early mark, late mark", "\x1a" + b150 + "\x1a",
       "\x1a" + b150 + "NEW\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Put(dir_ / "T.BAT", c.before);
    TextWriter f;
    ASSERT_TRUE(OpenTextForAppend(files_, Dos("T.BAT"), "Test", f));
    WriteTextLine(f, "NEW");
    CloseText(f, "Test");
    EXPECT_EQ(Slurp(dir_ / "T.BAT"), c.after);
  }
}

TEST_F(TextWriterTest, CreatedOnceWithItsHeader) {
  TextWriter f;
  EXPECT_FALSE(OpenTextForAppend(files_, Dos("S.BAT"), "Test", f));
  EXPECT_FALSE(f.isOpen);
  EXPECT_FALSE(fs::exists(dir_ / "S.BAT"));
  for (const char* line : {"one", "two"}) {
    OpenOrCreateForAppend(files_, Dos("S.BAT"), "@echo off", "Test", f);
    WriteTextLine(f, line);
    CloseText(f, "Test");
  }
  EXPECT_EQ(Slurp(dir_ / "S.BAT"), "@echo off\r\none\r\ntwo\r\n");
  OpenOrCreateForAppend(files_, Dos("E.LST"), "", "Test", f);
  CloseText(f, "Test");
  EXPECT_EQ(Slurp(dir_ / "E.LST"), "");
}

// Another run makes the file between our look and our create: its file is
// the one appended to, with its header once and its line kept.
class RacingCreate : public LinuxFileService {
 public:
  using LinuxFileService::LinuxFileService;
  int CreateTemp(std::string_view target, FileHandle* h) override {
    std::ofstream(std::string(target), std::ios::binary)
        << "@echo off\r\nother\r\n";
    return LinuxFileService::CreateTemp(target, h);
  }
};

TEST_F(TextWriterTest, AFileMadeMeanwhileIsAppendedToNotReplaced) {
  RacingCreate racing(env_);
  TextWriter f;
  OpenOrCreateForAppend(racing, Dos("S.BAT"), "@echo off", "Test", f);
  WriteTextLine(f, "mine");
  CloseText(f, "Test");
  EXPECT_EQ(Slurp(dir_ / "S.BAT"), "@echo off\r\nother\r\nmine\r\n");
  EXPECT_EQ(
      std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

// While one run has a file open for appending, a second writer's open is
// refused, as DOS refused it, and the file is left as it was.
TEST_F(TextWriterTest, ASecondWriterIsRefusedAtItsOpen) {
  Put(dir_ / "S.BAT", "@echo off\r\n");
  TextWriter first;
  ASSERT_TRUE(OpenTextForAppend(files_, Dos("S.BAT"), "Test", first));
  EXPECT_EXIT(
      {
        ResetRuntimeForTests();
        LinuxFileService other(env_);
        TextWriter second;
        OpenOrCreateForAppend(other, Dos("S.BAT"), "@echo off",
                              "OpenBatchForAppend", second);
      },
      ::testing::ExitedWithCode(5),
      "^Runtime error 5 at OpenBatchForAppend\\.\n"
      "torvex: cannot open .*/S\\.BAT: another program is writing it\n$");
  WriteTextLine(first, "one");
  CloseText(first, "Test");
  EXPECT_EQ(Slurp(dir_ / "S.BAT"), "@echo off\r\none\r\n");
}

// This process's name as the host shows it (under an emulator, the
// emulator's).
std::string OwnName() {
  std::ifstream in("/proc/self/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// A node's hold on the file (its flock around a transfer, or a region lock)
// is waited for, 121 attempts in all, as the shared data files' reads wait;
// at the open, whose read of the tail looks for a mark, and at the flush.
TEST_F(TextWriterTest, ANodesHoldIsWaitedForUpTo121Attempts) {
  using Op = FaultFileService::Op;
  struct Case {
    const char* what;
    int failures;  // of BeginTransfer, from the first
    int skip;      // calls let through first
    bool appended;
  };
  const Case cases[] = {
      {"held at the open, let go at the last attempt", 120, 0, true},
      {"held at the open for good", 121, 0, false},
      {"held at the flush, let go at the last attempt", 120, 1, true},
      {"held at the flush for good", 121, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Put(dir_ / "S.BAT", "@echo off\r\n");
    FaultFileService faults(files_);
    faults.Fail(Op::kBeginTransfer, io::kLockViolation, c.failures, c.skip);
    auto append = [&] {
      TextWriter f;
      ASSERT_TRUE(
          OpenTextForAppend(faults, Dos("S.BAT"), "OpenBatchForAppend", f));
      WriteTextLine(f, "one");
      CloseText(f, "WriteImportEntry");
    };
    if (c.appended) {
      append();
      EXPECT_EQ(faults.Calls(Op::kBeginTransfer), 1 + 121);
      EXPECT_EQ(Slurp(dir_ / "S.BAT"), "@echo off\r\none\r\n");
    } else {
      EXPECT_EXIT(
          {
            ResetRuntimeForTests();
            append();
          },
          ::testing::ExitedWithCode(33),
          c.skip == 0
              ? "^Runtime error 33 at OpenBatchForAppend\\.\ntorvex: cannot append to "
              : "^Runtime error 33 at WriteImportEntry\\.\ntorvex: cannot write ");
      EXPECT_EQ(Slurp(dir_ / "S.BAT"), "@echo off\r\n");
    }
  }
}

// What the report says holds the file, as the host tells it; a region lock
// elsewhere than the part read and appended holds nothing up.
TEST_F(TextWriterTest, TheReportNamesTheNodesHold) {
  struct Case {
    const char* what;
    int flockOp;          // 0: none
    int64_t from, count;  // an OFD write lock; count 0: none
    const char* said;     // nullptr: appended
  };
  const std::string me = std::to_string(getpid());
  const std::string flockSaid =
      "held by a flock of process " + me + " \\(" + OwnName() + "\\)";
  const std::string regionSaid =
      "held by a region lock over bytes 0-4294967294 of process " + me +
      " \\(" + OwnName() + "\\)";
  const Case cases[] = {
      {"inside its flock", LOCK_EX, 0, 0, flockSaid.c_str()},
      {"its whole file locked", 0, 0, 0xFFFFFFFFll, regionSaid.c_str()},
      {"a region far from the end", 0, 4096, 16, nullptr},
      {"a shared flock", LOCK_SH, 0, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Put(dir_ / "S.BAT", "@echo off\r\n");
    // The node: a description of its own, in this process (the report's
    // child is another one).
    const int node = open((dir_ / "S.BAT").c_str(), O_RDWR);
    ASSERT_GE(node, 0);
    if (c.flockOp != 0) {
      ASSERT_EQ(flock(node, c.flockOp), 0);
    }
    if (c.count != 0) {
      struct flock fl {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      fl.l_start = c.from;
      fl.l_len = c.count;
      ASSERT_EQ(fcntl(node, F_OFD_SETLK, &fl), 0);
    }
    auto append = [&] {
      TextWriter f;
      ASSERT_TRUE(
          OpenTextForAppend(files_, Dos("S.BAT"), "OpenBatchForAppend", f));
      WriteTextLine(f, "one");
      CloseText(f, "WriteImportEntry");
    };
    if (c.said == nullptr) {
      append();
      EXPECT_EQ(Slurp(dir_ / "S.BAT"), "@echo off\r\none\r\n");
    } else {
      EXPECT_EXIT(
          {
            ResetRuntimeForTests();
            append();
          },
          ::testing::ExitedWithCode(33),
          std::string("^Runtime error 33 at OpenBatchForAppend\\.\n"
                      "torvex: cannot append to .*/S\\.BAT: ") +
              c.said + "\n$");
    }
    close(node);
  }
}

TEST_F(TextWriterTest, FailedWriteLeavesNothingOfTheEntry) {
  Put(dir_ / "S.BAT", "@echo off\r\nold\r\n");
  HalfWrites half(env_);
  EXPECT_EXIT(
      {
        ResetRuntimeForTests();
        TextWriter f;
        OpenOrCreateForAppend(half, Dos("S.BAT"), "@echo off",
                              "OpenBatchForAppend", f);
        WriteTextLine(f, "Echo PROCESSING ----- GAMES");
        WriteTextLine(f, "cls");
        FlushText(f, "WriteImportEntry");
      },
      ::testing::ExitedWithCode(101),
      "^Runtime error 101 at WriteImportEntry\\.\n"
      "torvex: cannot write .*S\\.BAT: fewer bytes written than asked for \\(disk full\\)\n$");
  EXPECT_EQ(Slurp(dir_ / "S.BAT"), "@echo off\r\nold\r\n");
}

// A directory that refuses new files: the file is rewritten in place, said
// once, its bytes those a replacement would have had; a write that fails
// leaves what was written before it (here nothing), as a replacement does.
TEST_F(TextWriterTest, AReplacementTheDirectoryRefusesIsRewrittenInPlace) {
  Put(dir_ / "FSTEXPRT.BAT",
      "@echo off\r\ncls\r\nan older and longer file\r\n");
  // (The DOS name is the host path here, which the line gives once.)
  const std::string said =
      "torvex: cannot replace whole, so rewrites in place " +
      (dir_ / "FSTEXPRT.BAT").string() + ": Permission denied\n";
  {
    LinuxFileService files(env_);
    files.RefuseTempsForTests(EACCES);
    ResetRuntimeForTests();
    ::testing::internal::CaptureStderr();
    TextWriter f;
    CreateReplacement(files, Dos("FSTEXPRT.BAT"), "WriteFastExportBatch", f);
    WriteTextLine(f, "@echo off");
    FlushText(f, "WriteFastExportBatch");
    WriteTextLine(f, "cls");
    CloseText(f, "WriteFastExportBatch");
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                ::testing::MatchesRegex("^" + said + "$"));
    EXPECT_EQ(Slurp(dir_ / "FSTEXPRT.BAT"), "@echo off\r\ncls\r\n");
  }
  HalfWrites half(env_);
  half.RefuseTempsForTests(EACCES);
  EXPECT_EXIT(
      {
        ResetRuntimeForTests();
        TextWriter f;
        CreateReplacement(half, Dos("FSTEXPRT.BAT"), "WriteFastExportBatch", f);
        WriteTextLine(f, "@echo off");
        FlushText(f, "WriteFastExportBatch");
      },
      ::testing::ExitedWithCode(101),
      "^" + said + "Runtime error 101 at WriteFastExportBatch\\.\n");
  EXPECT_EQ(Slurp(dir_ / "FSTEXPRT.BAT"), "");
}

TEST_F(TextWriterTest, OpenFailuresAreRunErrors) {
  fs::create_directory(dir_ / "SLIMPORT.BAT");
  struct Case {
    std::function<void()> open;
    int code;
    const char* said;
  };
  const Case cases[] = {
      {[&] {
         TextWriter f;
         OpenOrCreateForAppend(files_, Dos("SLIMPORT.BAT"), "@echo off",
                               "OpenBatchForAppend", f);
       },
       5,
       "Runtime error 5 at OpenBatchForAppend\\.\n"
       "torvex: cannot open .*SLIMPORT\\.BAT: Is a directory\n"},
      {[&] {
         TextWriter f;
         CreateTextFile(files_, Dos("NODIR/FSTEXPRT.BAT"),
                        "WriteFastExportBatch", f);
       },
       3,
       "Runtime error 3 at WriteFastExportBatch\\.\n"
       "torvex: cannot create .*NODIR/FSTEXPRT\\.BAT: No such file or directory\n"},
      // A temporary file that cannot be made: the host's reason is that of
      // the directory, not that of the open that found no file before.
      {[&] {
         NoDescriptorForTemps none(env_);
         TextWriter f;
         OpenOrCreateForAppend(none, Dos("SLIMPORT2.BAT"), "@echo off",
                               "OpenBatchForAppend", f);
       },
       4,
       "Runtime error 4 at OpenBatchForAppend\\.\n"
       "torvex: cannot create .*SLIMPORT2\\.BAT: Too many open files\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    EXPECT_EXIT(
        {
          ResetRuntimeForTests();
          c.open();
        },
        ::testing::ExitedWithCode(c.code), c.said);
  }
  EXPECT_TRUE(fs::is_directory(dir_ / "SLIMPORT.BAT"));
}

}  // namespace
}  // namespace torvex
