#include "app/textreader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <vector>

#include "../testdata/test_tempdir.h"
#include "platform/environment.h"
#include "platform/fault_files.h"
#include "platform/linux_files.h"
#include "platform/runtime.h"

namespace torvex {
namespace {

namespace fs = std::filesystem;

void Put(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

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

class TextReaderTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp_.made()); }
  std::string Dos(const char* name) { return (dir_ / name).string(); }

  testdata::TestTempDir tmp_;
  const fs::path dir_ = tmp_.path();
  MapEnvironment env_;
  LinuxFileService files_{env_};
};

TEST_F(TextReaderTest, ReadsLines) {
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
      {"mark ends the file",
       "A\r\nB\x1a"
       "C\r\nD\r\n",
       {"A", "B"}},
      {"mark at a line start",
       "A\r\n\x1a"
       "B\r\n",
       {"A"}},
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
      {"short lines across a block end",
       std::string(kBlock - 2, '\n') + "AB\r\nCD",
       [] {
         std::vector<std::string> v(kBlock - 2, "");
         v.push_back("AB");
         v.push_back("CD");
         return v;
       }()},
      {"mark right after a block",
       std::string(kBlock, '\n') + "\x1a"
                                   "X",
       std::vector<std::string>(kBlock, "")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Put(dir_ / "ECHOES.LST", c.bytes);
    TextReader f;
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
  TextReader missing;
  EXPECT_EQ(OpenTextForReading(files_, Dos("NONE.LST"), missing),
            io::kFileNotFound);
}

// A read that fails, in blocks or of the file held whole, and a close
// that fails end the program at the caller's place, naming the file.
TEST_F(TextReaderTest, ReadAndCloseFailuresAreRunErrors) {
  using Op = FaultFileService::Op;
  Put(dir_ / "ECHOES.LST", "GAMES\r\nCHAT\r\n");
  struct Case {
    const char* what;
    Op op;
    std::function<void(TextReader&)> use;
    const char* said;
  };
  const Case cases[] = {
      {"a line read", Op::kReadAt,
       [](TextReader& f) {
         PString line;
         ReadTextLine(f, line, "WriteFastExportBatch");
       },
       "^Runtime error 5 at WriteFastExportBatch\\.\ntorvex: cannot read .*/ECHOES\\.LST: "},
      {"the file held whole", Op::kReadAt,
       [](TextReader& f) { HoldTextWhole(f, 1 << 20, "CopyExportEntry"); },
       "^Runtime error 5 at CopyExportEntry\\.\ntorvex: cannot read .*/ECHOES\\.LST: "},
      {"the close", Op::kClose,
       [](TextReader& f) { CloseText(f, "CloseFastExportFiles"); },
       "^Runtime error 5 at CloseFastExportFiles\\.\ntorvex: cannot close .*/ECHOES\\.LST"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EXIT(
        {
          ResetRuntimeForTests();
          FaultFileService faults(files_);
          faults.Fail(c.op, io::kAccessDenied, FaultFileService::kForever);
          TextReader f;
          if (OpenTextForReading(faults, Dos("ECHOES.LST"), f) == 0) c.use(f);
        },
        ::testing::ExitedWithCode(5), c.said);
  }
}

// A look at the next lines gives the lines the reads then give, moves
// nothing, and gives only lines held whole before any mark: all of them,
// up to the number asked, when every line ends.
TEST_F(TextReaderTest, PeekedLinesAreTheLinesReadNext) {
  const std::string x300(300, 'x');
  struct Case {
    const char* what;
    std::string bytes;
    bool allEnded;  // every line ends in LF, no mark
  } cases[] = {
      {"CR LF and LF", "GAMES\r\nCHAT\nTECH\r\n\r\nLAST\r\n", true},
      {"lone CR kept, long line cut", "A\rB\n" + x300 + "\r\nNEXT\n", true},
      {"last line without end", "A\r\nB\r\nC", false},
      {"mark",
       "A\r\nB\r\nC\x1a"
       "D\r\nE\r\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Put(dir_ / "ECHOES.LST", c.bytes);
    TextReader f;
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
      for (int i = 0; i < n; ++i)
        EXPECT_EQ(ahead[i].Str(), all[at + static_cast<size_t>(i)]);
      ReadTextLine(f, line, "Test");
      EXPECT_EQ(line.Str(), all[at]);
    }
    CloseText(f, "Test");
  }
}

// The search for the next line that holds a name reads the file exactly as
// taking the lines one by one does: the same lines found, the same reads,
// the same place left, over files of every shape (lines longer than a line
// keeps and than a read block, CR LF, LF, stray CRs, marks, a last line
// without an end) and names found at a line's start, end and 255th place;
// and a file held whole in memory gives the same lines, reading nothing
// again.
TEST_F(TextReaderTest, SearchingForANameReadsAsTakingLinesOneByOne) {
  auto oneByOne = [](TextReader& f, std::string_view needle, PString& line) {
    while (!TextEof(f, "Test")) {
      ReadTextLine(f, line, "Test");
      if (!needle.empty() && line.View().find(needle) != std::string_view::npos)
        return true;
    }
    line.len = 0;
    return false;
  };
  const std::vector<std::string> needles = {
      "AB", "A", "ABAB", "xAx", "QZ", "QZ", "A\rB", "", std::string(256, 'A')};
  std::mt19937 rng(20261222);
  for (int round = 0; round < 240; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string text;
    const int lines = 1 + static_cast<int>(rng() % 400);
    for (int i = 0; i < lines; ++i) {
      size_t len;
      switch (rng() % 8) {
        case 0:
          len = 0;
          break;
        case 1:
          len = 250 + rng() % 10;
          break;
        case 2:
          len = 300 + rng() % 200;
          break;
        case 3:
          len = round % 20 == 0 ? 70000 : 40;
          break;
        default:
          len = rng() % 40;
          break;
      }
      std::string l;
      for (size_t k = 0; k < len; ++k) l += "ABx"[rng() % 3];
      if (!l.empty() && rng() % 6 == 0) l[rng() % l.size()] = '\r';
      // A name placed just inside or just past the 255 a line keeps.
      if (l.size() > 260 && rng() % 2) l.replace(252 + rng() % 4, 2, "QZ");
      text += l;
      switch (rng() % 4) {
        case 0:
          text += "\n";
          break;
        case 1:
          text += "\r\r\n";
          break;
        default:
          text += "\r\n";
          break;
      }
    }
    if (rng() % 3 == 0) text.pop_back();  // no line end at the end
    if (rng() % 5 == 0) text.insert(rng() % (text.size() + 1), 1, kEofMark);
    Put(dir_ / "SLEXPORT.BAT", text);
    const std::string& needle = needles[rng() % needles.size()];

    RecordedReads plainFiles{env_}, searchFiles{env_}, heldFiles{env_};
    TextReader plain, search, held;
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
