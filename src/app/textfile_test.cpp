#include "app/textfile.h"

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
#include <random>
#include <sstream>
#include <vector>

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
    const rlimit limit{static_cast<rlim_t>(lowestFree), static_cast<rlim_t>(lowestFree)};
    setrlimit(RLIMIT_NOFILE, &limit);
    return LinuxFileService::CreateTemp(target, h);
  }
};

// Records where every read went.
class RecordedReads : public LinuxFileService {
 public:
  using LinuxFileService::LinuxFileService;
  int ReadAt(FileHandle h, int64_t pos, void* buf, uint32_t count,
             uint32_t* done) override {
    reads.push_back({pos, count});
    return LinuxFileService::ReadAt(h, pos, buf, count, done);
  }
  std::vector<std::pair<int64_t, uint32_t>> reads;
};

class TextFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/torvex-textfile-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Dos(const char* name) { return (dir_ / name).string(); }

  MapEnvironment env_;
  LinuxFileService files_{env_};
  fs::path dir_;
};

TEST_F(TextFileTest, AppendStartsAtTheEndOrAtAMarkInTheLast128Bytes) {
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
      {"early mark, late mark", "\x1a" + b150 + "\x1a", "\x1a" + b150 + "NEW\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Put(dir_ / "T.BAT", c.before);
    TextFile f;
    ASSERT_TRUE(OpenTextForAppend(files_, Dos("T.BAT"), "Test", f));
    WriteTextLine(f, "NEW");
    CloseText(f, "Test");
    EXPECT_EQ(Slurp(dir_ / "T.BAT"), c.after);
  }
}

// A look at the next lines gives the lines the reads then give, moves
// nothing, and gives only lines held whole before any mark: all of them,
// up to the number asked, when every line ends.
TEST_F(TextFileTest, PeekedLinesAreTheLinesReadNext) {
  const std::string x300(300, 'x');
  struct Case {
    const char* what;
    std::string bytes;
    bool allEnded;  // every line ends in LF, no mark
  } cases[] = {
      {"CR LF and LF", "GAMES\r\nCHAT\nTECH\r\n\r\nLAST\r\n", true},
      {"lone CR kept, long line cut", "A\rB\n" + x300 + "\r\nNEXT\n", true},
      {"last line without end", "A\r\nB\r\nC", false},
      {"mark", "A\r\nB\r\nC\x1a" "D\r\nE\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Put(dir_ / "ECHOES.LST", c.bytes);
    TextFile f;
    ASSERT_EQ(OpenTextForReading(files_, Dos("echoes.lst"), f), 0);
    std::vector<std::string> all;
    PString line;
    while (!TextEof(f, "Test")) {
      ReadTextLine(f, line, "Test");
      all.push_back(line.Str());
    }
    RewindText(f);
    ASSERT_FALSE(TextEof(f, "Test"));  // the first block is read
    for (size_t at = 0; at < all.size(); ++at) {
      PString ahead[3];
      int n = PeekTextLines(f, ahead, 3);
      ASSERT_LE(static_cast<size_t>(n), all.size() - at);
      if (c.allEnded) {
        EXPECT_EQ(static_cast<size_t>(n), std::min<size_t>(3, all.size() - at));
      }
      for (int i = 0; i < n; ++i) EXPECT_EQ(ahead[i].Str(), all[at + static_cast<size_t>(i)]);
      ReadTextLine(f, line, "Test");
      EXPECT_EQ(line.Str(), all[at]);
    }
    CloseText(f, "Test");
  }
}

TEST_F(TextFileTest, CreatedOnceWithItsHeader) {
  TextFile f;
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

TEST_F(TextFileTest, ReadsLines) {
  const size_t kBlock = 65536;
  const std::string x300(300, 'x');
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> lines;
  } cases[] = {
      {"empty", "", {}},
      {"CR LF and LF", "GAMES\r\nCHAT\nTECH\r\n", {"GAMES", "CHAT", "TECH"}},
      {"last line without end", "A\r\nB", {"A", "B"}},
      {"empty lines and blanks kept", "\r\n  X \r\n\r\n", {"", "  X ", ""}},
      {"lone CR kept", "A\rB\n", {"A\rB"}},
      {"long line cut", x300 + "\r\nNEXT\r\n", {std::string(255, 'x'), "NEXT"}},
      {"mark ends the file", "A\r\nB\x1a" "C\r\nD\r\n", {"A", "B"}},
      {"mark at a line start", "A\r\n\x1a" "B\r\n", {"A"}},
      // The file is read in blocks of 65536 bytes: a CR LF, a lone CR and a
      // mark that straddle or meet a block's end.
      {"CR LF across a block end", std::string(kBlock - 1, '\n') + "\r\nZ\n",
       [] {
         std::vector<std::string> v(kBlock, "");
         v.push_back("Z");
         return v;
       }()},
      {"lone CR at a block end", std::string(kBlock - 1, '\n') + "\rW\n",
       [] {
         std::vector<std::string> v(kBlock - 1, "");
         v.push_back("\rW");
         return v;
       }()},
      {"short lines across a block end", std::string(kBlock - 2, '\n') + "AB\r\nCD",
       [] {
         std::vector<std::string> v(kBlock - 2, "");
         v.push_back("AB");
         v.push_back("CD");
         return v;
       }()},
      {"mark right after a block", std::string(kBlock, '\n') + "\x1a" "X",
       std::vector<std::string>(kBlock, "")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Put(dir_ / "ECHOES.LST", c.bytes);
    TextFile f;
    ASSERT_EQ(OpenTextForReading(files_, Dos("echoes.lst"), f), 0);
    for (int pass = 0; pass < 2; ++pass) {  // once more after a rewind
      std::vector<std::string> got;
      PString line;
      while (!TextEof(f, "Test")) {
        ASSERT_TRUE(ReadTextLine(f, line, "Test"));
        got.push_back(line.Str());
      }
      EXPECT_FALSE(ReadTextLine(f, line, "Test"));
      EXPECT_EQ(got, c.lines);
      RewindText(f);
    }
    CloseText(f, "Test");
  }
  TextFile missing;
  EXPECT_EQ(OpenTextForReading(files_, Dos("NONE.LST"), missing), io::kFileNotFound);
}

// Another run makes the file between our look and our create: its file is
// the one appended to, with its header once and its line kept.
class RacingCreate : public LinuxFileService {
 public:
  using LinuxFileService::LinuxFileService;
  int CreateTemp(std::string_view target, FileHandle* h) override {
    std::ofstream(std::string(target), std::ios::binary) << "@echo off\r\nother\r\n";
    return LinuxFileService::CreateTemp(target, h);
  }
};

TEST_F(TextFileTest, AFileMadeMeanwhileIsAppendedToNotReplaced) {
  RacingCreate racing(env_);
  TextFile f;
  OpenOrCreateForAppend(racing, Dos("S.BAT"), "@echo off", "Test", f);
  WriteTextLine(f, "mine");
  CloseText(f, "Test");
  EXPECT_EQ(Slurp(dir_ / "S.BAT"), "@echo off\r\nother\r\nmine\r\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

// While one run has a file open for appending, a second writer's open is
// refused, as DOS refused it, and the file is left as it was.
TEST_F(TextFileTest, ASecondWriterIsRefusedAtItsOpen) {
  Put(dir_ / "S.BAT", "@echo off\r\n");
  TextFile first;
  ASSERT_TRUE(OpenTextForAppend(files_, Dos("S.BAT"), "Test", first));
  EXPECT_EXIT(
      {
        ResetRuntimeForTests();
        LinuxFileService other(env_);
        TextFile second;
        OpenOrCreateForAppend(other, Dos("S.BAT"), "@echo off", "OpenBatchForAppend", second);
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
TEST_F(TextFileTest, ANodesHoldIsWaitedForUpTo121Attempts) {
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
      TextFile f;
      ASSERT_TRUE(OpenTextForAppend(faults, Dos("S.BAT"), "OpenBatchForAppend", f));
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
          c.skip == 0 ? "^Runtime error 33 at OpenBatchForAppend\\.\ntorvex: cannot append to "
                      : "^Runtime error 33 at WriteImportEntry\\.\ntorvex: cannot write ");
      EXPECT_EQ(Slurp(dir_ / "S.BAT"), "@echo off\r\n");
    }
  }
}

// What the report says holds the file, as the host tells it; a region lock
// elsewhere than the part read and appended holds nothing up.
TEST_F(TextFileTest, TheReportNamesTheNodesHold) {
  struct Case {
    const char* what;
    int flockOp;          // 0: none
    int64_t from, count;  // an OFD write lock; count 0: none
    const char* said;     // nullptr: appended
  };
  const std::string me = std::to_string(getpid());
  const std::string flockSaid = "held by a flock of process " + me + " \\(" + OwnName() + "\\)";
  const std::string regionSaid = "held by a region lock over bytes 0-4294967294 of process " +
                                 me + " \\(" + OwnName() + "\\)";
  const Case cases[] = {
      {"inside its flock", LOCK_EX, 0, 0, flockSaid.c_str()},
      {"its whole file locked", 0, 0, 0xFFFFFFFFll,
       regionSaid.c_str()},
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
      TextFile f;
      ASSERT_TRUE(OpenTextForAppend(files_, Dos("S.BAT"), "OpenBatchForAppend", f));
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

TEST_F(TextFileTest, FailedWriteLeavesNothingOfTheEntry) {
  Put(dir_ / "S.BAT", "@echo off\r\nold\r\n");
  HalfWrites half(env_);
  EXPECT_EXIT(
      {
        ResetRuntimeForTests();
        TextFile f;
        OpenOrCreateForAppend(half, Dos("S.BAT"), "@echo off", "OpenBatchForAppend", f);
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
TEST_F(TextFileTest, AReplacementTheDirectoryRefusesIsRewrittenInPlace) {
  Put(dir_ / "FSTEXPRT.BAT", "@echo off\r\ncls\r\nan older and longer file\r\n");
  // (The DOS name is the host path here, which the line gives once.)
  const std::string said = "torvex: cannot replace whole, so rewrites in place " +
                           (dir_ / "FSTEXPRT.BAT").string() + ": Permission denied\n";
  {
    LinuxFileService files(env_);
    files.RefuseTempsForTests(EACCES);
    ResetRuntimeForTests();
    ::testing::internal::CaptureStderr();
    TextFile f;
    CreateReplacement(files, Dos("FSTEXPRT.BAT"), "WriteFastExportBatch", f);
    WriteTextLine(f, "@echo off");
    FlushText(f, "WriteFastExportBatch");
    WriteTextLine(f, "cls");
    CloseText(f, "WriteFastExportBatch");
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), ::testing::MatchesRegex("^" + said + "$"));
    EXPECT_EQ(Slurp(dir_ / "FSTEXPRT.BAT"), "@echo off\r\ncls\r\n");
  }
  HalfWrites half(env_);
  half.RefuseTempsForTests(EACCES);
  EXPECT_EXIT(
      {
        ResetRuntimeForTests();
        TextFile f;
        CreateReplacement(half, Dos("FSTEXPRT.BAT"), "WriteFastExportBatch", f);
        WriteTextLine(f, "@echo off");
        FlushText(f, "WriteFastExportBatch");
      },
      ::testing::ExitedWithCode(101),
      "^" + said + "Runtime error 101 at WriteFastExportBatch\\.\n");
  EXPECT_EQ(Slurp(dir_ / "FSTEXPRT.BAT"), "");
}

TEST_F(TextFileTest, OpenFailuresAreRunErrors) {
  fs::create_directory(dir_ / "SLIMPORT.BAT");
  struct Case {
    std::function<void()> open;
    int code;
    const char* said;
  };
  const Case cases[] = {
      {[&] {
         TextFile f;
         OpenOrCreateForAppend(files_, Dos("SLIMPORT.BAT"), "@echo off",
                               "OpenBatchForAppend", f);
       },
       5,
       "Runtime error 5 at OpenBatchForAppend\\.\n"
       "torvex: cannot open .*SLIMPORT\\.BAT: Is a directory\n"},
      {[&] {
         TextFile f;
         CreateTextFile(files_, Dos("NODIR/FSTEXPRT.BAT"), "WriteFastExportBatch", f);
       },
       3,
       "Runtime error 3 at WriteFastExportBatch\\.\n"
       "torvex: cannot create .*NODIR/FSTEXPRT\\.BAT: No such file or directory\n"},
      // A temporary file that cannot be made: the host's reason is that of
      // the directory, not that of the open that found no file before.
      {[&] {
         NoDescriptorForTemps none(env_);
         TextFile f;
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

// The search for the next line that holds a name reads the file exactly as
// taking the lines one by one does: the same lines found, the same reads,
// the same place left, over files of every shape (lines longer than a line
// keeps and than a read block, CR LF, LF, stray CRs, marks, a last line
// without an end) and names found at a line's start, end and 255th place;
// and a file held whole in memory gives the same lines, reading nothing
// again.
TEST_F(TextFileTest, SearchingForANameReadsAsTakingLinesOneByOne) {
  auto oneByOne = [](TextFile& f, std::string_view needle, PString& line) {
    while (!TextEof(f, "Test")) {
      ReadTextLine(f, line, "Test");
      if (!needle.empty() && line.View().find(needle) != std::string_view::npos)
        return true;
    }
    line.len = 0;
    return false;
  };
  const std::vector<std::string> needles = {"AB",  "A", "ABAB", "xAx", "QZ",
                                            "QZ", "A\rB", "",  std::string(256, 'A')};
  std::mt19937 rng(20261222);
  for (int round = 0; round < 240; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string text;
    const int lines = 1 + static_cast<int>(rng() % 400);
    for (int i = 0; i < lines; ++i) {
      size_t len;
      switch (rng() % 8) {
        case 0: len = 0; break;
        case 1: len = 250 + rng() % 10; break;
        case 2: len = 300 + rng() % 200; break;
        case 3: len = round % 20 == 0 ? 70000 : 40; break;
        default: len = rng() % 40; break;
      }
      std::string l;
      for (size_t k = 0; k < len; ++k) l += "ABx"[rng() % 3];
      if (!l.empty() && rng() % 6 == 0) l[rng() % l.size()] = '\r';
      // A name placed just inside or just past the 255 a line keeps.
      if (l.size() > 260 && rng() % 2) l.replace(252 + rng() % 4, 2, "QZ");
      text += l;
      switch (rng() % 4) {
        case 0: text += "\n"; break;
        case 1: text += "\r\r\n"; break;
        default: text += "\r\n"; break;
      }
    }
    if (rng() % 3 == 0) text.pop_back();  // no line end at the end
    if (rng() % 5 == 0) text.insert(rng() % (text.size() + 1), 1, kEofMark);
    Put(dir_ / "SLEXPORT.BAT", text);
    const std::string& needle = needles[rng() % needles.size()];

    RecordedReads plainFiles{env_}, searchFiles{env_}, heldFiles{env_};
    TextFile plain, search, held;
    ASSERT_EQ(OpenTextForReading(plainFiles, Dos("SLEXPORT.BAT"), plain), 0);
    ASSERT_EQ(OpenTextForReading(searchFiles, Dos("SLEXPORT.BAT"), search), 0);
    // And the file held whole: read once, every line taken from memory.
    ASSERT_EQ(OpenTextForReading(heldFiles, Dos("SLEXPORT.BAT"), held), 0);
    ASSERT_TRUE(HoldTextWhole(held, 64 << 20, "Test"));
    const auto heldReads = heldFiles.reads;
    // As the fast-export pass uses it: each line found and the line after.
    for (int pass = 0; pass < 2; ++pass) {
      for (;;) {
        PString a, b, c;
        bool fa = oneByOne(plain, needle, a);
        bool fb = ReadTextLineHolding(search, needle, b, "Test");
        bool fc = ReadTextLineHolding(held, needle, c, "Test");
        ASSERT_EQ(fa, fb);
        ASSERT_EQ(fa, fc);
        ASSERT_EQ(a.Str(), b.Str());
        ASSERT_EQ(a.Str(), c.Str());
        ASSERT_EQ(plain.pos, search.pos);
        ASSERT_EQ(plain.pos, held.pos);
        ASSERT_EQ(plain.size, search.size);
        ASSERT_EQ(plain.size, held.size);
        if (!fa) break;
        ReadTextLine(plain, a, "Test");
        ReadTextLine(search, b, "Test");
        ReadTextLine(held, c, "Test");
        ASSERT_EQ(a.Str(), b.Str());
        ASSERT_EQ(a.Str(), c.Str());
      }
      RewindText(plain);
      RewindText(search);
      RereadHeldText(held);
    }
    EXPECT_EQ(heldFiles.reads, heldReads);
    CloseText(held, "Test");
    EXPECT_EQ(plainFiles.reads, searchFiles.reads);
    CloseText(plain, "Test");
    CloseText(search, "Test");
  }
}

}  // namespace
}  // namespace torvex
