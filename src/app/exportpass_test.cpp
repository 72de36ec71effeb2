// Passes one after the other in one process: each must give what it gives
// as the first pass of a program of its own, whatever the pass before it
// did (another directory, a dry run in the same one).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../testdata/bbs_tree.h"
#include "../testdata/module_harness.h"
#include "../testdata/tempdir.h"
#include "../testdata/test_platform.h"
#include "app/fastexport.h"
#include "app/options.h"
#include "bbs/config/config.h"
#include "platform/byteorder.h"
#include "platform/ems_driver.h"
#include "platform/environment.h"
#include "platform/fake_console.h"
#include "platform/fake_host.h"
#include "platform/fault_files.h"
#include "platform/heap.h"
#include "platform/linux_files.h"
#include "platform/platform.h"

namespace torvex {
namespace {

namespace td = torvex::testdata;
namespace fs = std::filesystem;

bool NamesIndex(std::string_view p) {
  return p.size() >= 12 && p.substr(p.size() - 12) == "SUBBOARD.SQX";
}

// The file service of the tests: the host's, but a directory that refuses
// SUBBOARD.SQX when refuseIndex is set, and files the host's cache holds or
// not as `cached` says.
class TestFiles : public FaultFileService {
 public:
  using FaultFileService::FaultFileService;
  bool refuseIndex = false;
  int hdrOpens = 0;  // opens of header files, failed ones too
  bool cached = true;
  int advised = 0;  // header files named to be fetched ahead
  bool IsCached(FileHandle) override { return cached; }
  void AdviseWillNeedFile(std::string_view p) override {
    ++advised;
    FaultFileService::AdviseWillNeedFile(p);
  }
  int Open(std::string_view p, int mode, FileHandle* h) override {
    if (p.size() >= 4 && p.substr(p.size() - 4) == ".HDR") ++hdrOpens;
    return FaultFileService::Open(p, mode, h);
  }
  int CreateTemp(std::string_view p, FileHandle* h) override {
    if (refuseIndex && NamesIndex(p)) return io::kAccessDenied;
    return FaultFileService::CreateTemp(p, h);
  }
  int ProbeReplace(std::string_view p, bool inPlace,
                   bool ownFileOnly) override {
    if (refuseIndex && NamesIndex(p)) return io::kAccessDenied;
    return FaultFileService::ProbeReplace(p, inPlace, ownFileOnly);
  }
};

// FSTEXPRT.MEM with the stamps of directory clocks (readings of the file
// system's clock, which no two runs share) and the checksum over them
// zeroed. The layout is the memory's (passmemory.cpp): the header, the
// block of SUBBOARD.SL2 when there are entries, then the entries.
std::string MemoryWithoutStamps(std::string m) {
  constexpr size_t kHeader = 24, kChecksumAt = 16, kStampAt = 5 * 8;
  constexpr size_t kDirectoryBlock = 1 + 6 * 8, kEntryFixed = 6 * 8 + 6 + 1 + 2;
  if (m.size() < kHeader) return m;
  auto zero = [&m](size_t at, size_t n) {
    if (at + n <= m.size())
      std::fill(m.begin() + static_cast<std::ptrdiff_t>(at),
                m.begin() + static_cast<std::ptrdiff_t>(at + n), '\0');
  };
  zero(kChecksumAt, 8);
  size_t at = kHeader;
  if (at < m.size()) {
    zero(at + 1 + kStampAt, 8);
    at += kDirectoryBlock;
  }
  while (at < m.size()) {
    for (int name = 0; name < 2 && at < m.size(); ++name)
      at += 1 + static_cast<uint8_t>(m[at]);
    zero(at + kStampAt, 8);
    at += kEntryFixed;
  }
  return m;
}

// What a pass leaves: the files, the screen, stderr, the counts, and
// whether its directory was guarded while it ran.
struct PassOutput {
  std::string fstexprt;
  std::string index;   // SUBBOARD.SQX
  std::string memory;  // FSTEXPRT.MEM, stamps aside
  std::string screen;  // every piece drawn, with position and colour
  std::string errors;  // stderr
  std::string tally;
  std::string files;  // the names in the directory once the pass ended
  bool guarded = false;
  int hdrOpens = 0;  // header files opened: what was not taken from memory
  int advised = 0;   // header files named to be fetched ahead
};

void ExpectSame(const PassOutput& got, const PassOutput& fresh) {
  EXPECT_EQ(got.fstexprt, fresh.fstexprt);
  EXPECT_EQ(got.index, fresh.index);
  EXPECT_EQ(got.memory, fresh.memory);
  EXPECT_EQ(got.screen, fresh.screen);
  EXPECT_EQ(got.errors, fresh.errors);
  EXPECT_EQ(got.tally, fresh.tally);
  EXPECT_EQ(got.files, fresh.files);
  EXPECT_EQ(got.guarded, fresh.guarded);
  EXPECT_EQ(got.hdrOpens, fresh.hdrOpens);
  EXPECT_EQ(got.advised, fresh.advised);
}

std::string Read(const std::string& hostPath) {
  if (!fs::exists(hostPath)) return "(none)";
  td::Bytes b = td::ReadFile(hostPath);
  return std::string(b.begin(), b.end());
}

// One run of the program: its own services, the modules started on them as
// the program starts them, and forgotten again at its end, as the fuzz
// harness forgets them between runs.
class Program {
 public:
  // The environment holds what env holds.
  explicit Program(const MapEnvironment& env) {
    test_.env.vars = env.vars;
    td::StartModulesInTest(platform_);
  }
  // The program's end: the modules' exit handlers, and the guard let go
  // as the pass's handler and the end of the process let it go.
  ~Program() {
    td::StopModulesInTest();
    files.ReleasePassDirectory();
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // A pass in the tree's root, as the program runs it.
  PassOutput Pass(const td::BbsTree& tree, bool dryRun = false) {
    const std::string& dir = tree.root;
    fs::current_path(dir);
    host_.tickCounts = {4242};
    console_.GotoXY(1, 1);  // the screen as a new program finds it
    console_.TextColor(FakeConsole::kStartColor);
    const size_t from = console_.drawn.size();
    RunOptions options;
    options.exportMode = true;
    options.dryRun = dryRun;
    PassOutput out;
    const int opensBefore = files.hdrOpens;
    const int advisedBefore = files.advised;
    if (captureErrors) ::testing::internal::CaptureStderr();
    {
      ExportPass pass(platform_, options);
      pass.Run();
      // Another program's pass here is kept out while this one runs.
      LinuxFileService other(env_);
      int code = other.LockPassDirectory("FSTEXPRT.LCK", false);
      out.guarded = code == io::kLockViolation;
      if (code == 0) other.ReleasePassDirectory();
      CloseConfig();
      pass.Finish();
      const PassTally& t = pass.Tally();
      out.tally = std::to_string(t.echoes) + " " + std::to_string(t.copied) +
                  " " + std::to_string(t.nothingNew) + " " +
                  std::to_string(t.notValid) + " " +
                  std::to_string(t.notInSlexport);
    }
    if (captureErrors) out.errors = ::testing::internal::GetCapturedStderr();
    out.hdrOpens = files.hdrOpens - opensBefore;
    out.advised = files.advised - advisedBefore;
    out.fstexprt = Read(tree.Host("FSTEXPRT.BAT"));
    out.index = Read(tree.Host(tree.dataPath + "SUBBOARD.SQX"));
    out.memory = MemoryWithoutStamps(Read(tree.Host("FSTEXPRT.MEM")));
    for (size_t i = from; i < console_.drawn.size(); ++i) {
      const auto& d = console_.drawn[i];
      out.screen += "[" + std::to_string(d.col) + "," + std::to_string(d.row) +
                    "," + std::to_string(d.color) + "]" + d.text + "\n";
    }
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
      names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) out.files += n + " ";
    return out;
  }

 private:
  td::TestPlatform<TestFiles> test_;
  MapEnvironment& env_ = test_.env;
  FakeHost& host_ = test_.host;
  FakeConsole& console_ = test_.console;
  Platform platform_ = test_.Services();

 public:
  TestFiles& files = test_.files;
  bool captureErrors = true;  // stderr kept in PassOutput::errors
};

class ExportPassTest : public ::testing::Test {
 protected:
  void SetUp() override { cwd_.Enter(fs::current_path()); }

  // A tree with mail in one echo, nothing new in another, a name that is no
  // subboard and one whose header file is missing; no index on disk, so the
  // pass rebuilds and saves it.
  static void Fill(td::BbsTree& t, const std::string& mail) {
    td::HdrBuilder& m = t.AddBoard(mail);
    m.AddMessage(1, 1);
    m.AddMessage(2, 0);
    td::HdrBuilder& quiet = t.AddBoard("QUIET");
    quiet.AddMessage(1, 1);
    t.AddBoardWithoutHdr("NOHDR");
    t.echoes = {mail, "QUIET", "BOGUS", "NOHDR"};
    t.AddExportEntry(mail, "C:\\MAIL\\" + mail);
    t.AddExportEntry("QUIET", "C:\\MAIL\\QUIET");
  }

  // The files a pass writes, removed: the tree as it was laid out.
  static void Unwrite(const td::BbsTree& t) {
    for (const std::string& name :
         {std::string("FSTEXPRT.BAT"), std::string("FSTEXPRT.MEM"),
          t.dataPath + "SUBBOARD.SQX"})
      fs::remove(t.Host(name));
  }

  // The header files' times are past the file clock's tick by the time a
  // pass looks, so that each run remembers the same echoes.
  static void LetTheClockMove() { usleep(20000); }

  MapEnvironment env_;
  td::ScopedCwd cwd_;  // the directory the test started in, gone back to
};

// A pass in one directory, then one in another, in one process: the second
// gives what it gives in a program of its own, with its own guard, its own
// CONFIG.SL2 (the first found its CONFIG.SL2 through VUVUV), its index
// saved, and no header file fetched ahead where the host's cache holds them
// all (the first read its files from the disk).
TEST_F(ExportPassTest, SecondDirectoryAsInAProgramOfItsOwn) {
  td::BbsTree elsewhere;  // a CONFIG.SL2 alone, which VUVUV names
  elsewhere.writeDirectory = false;
  elsewhere.echoes.reset();
  elsewhere.slexport.reset();
  elsewhere.Write();
  env_.vars["VUVUV"] = elsewhere.root;
  td::BbsTree a, b;
  Fill(a, "GAMES");
  a.writeConfig = false;  // found through VUVUV
  Fill(b, "NEWS");
  b.dataPath = "BASE\\";  // unlike the CONFIG.SL2 that VUVUV names
  a.Write();
  b.Write();
  LetTheClockMove();

  PassOutput fresh;
  {
    Program program(env_);
    fresh = program.Pass(b);
  }
  EXPECT_NE(fresh.fstexprt.find("NEWS"), std::string::npos);
  EXPECT_NE(fresh.index, "(none)");
  EXPECT_TRUE(fresh.guarded);
  Unwrite(b);

  Program program(env_);
  program.files.cached = false;
  PassOutput first = program.Pass(a);
  EXPECT_NE(first.fstexprt.find("GAMES"), std::string::npos);
  EXPECT_TRUE(first.guarded);
  EXPECT_GT(first.advised, 0);
  program.files.cached = true;
  PassOutput second = program.Pass(b);
  ExpectSame(second, fresh);
}

// A dry run, then the real pass in the same directory, then another: the
// real pass saves the index and the memory and writes FSTEXPRT.BAT as a
// pass without a dry run before it does, and the one after it takes from
// the memory what a program of its own takes; where the index cannot be
// saved, each pass says so.
TEST_F(ExportPassTest, PassesInOneDirectoryAsInProgramsOfTheirOwn) {
  const bool kDry[] = {true, false, false};
  for (bool refuseIndex : {false, true}) {
    SCOPED_TRACE(refuseIndex ? "index refused" : "index saved");
    td::BbsTree t;
    Fill(t, "GAMES");
    t.Write();
    LetTheClockMove();

    std::vector<PassOutput> fresh;
    for (bool dry : kDry) {
      Program program(env_);
      program.files.refuseIndex = refuseIndex;
      fresh.push_back(program.Pass(t, dry));
    }
    EXPECT_EQ(fresh[0].fstexprt, "(none)");
    EXPECT_NE(fresh[1].fstexprt.find("GAMES"), std::string::npos);
    EXPECT_EQ(fresh[1].index == "(none)", refuseIndex);
    EXPECT_EQ(fresh[1].errors.find("SUBBOARD.SQX") != std::string::npos,
              refuseIndex);
    EXPECT_LT(fresh[2].hdrOpens, fresh[1].hdrOpens);  // taken from the memory
    Unwrite(t);

    Program program(env_);
    program.files.refuseIndex = refuseIndex;
    for (size_t i = 0; i < std::size(kDry); ++i) {
      SCOPED_TRACE("pass " + std::to_string(i + 1));
      ExpectSame(program.Pass(t, kDry[i]), fresh[i]);
    }
  }
}

// A pass whose last echo failed to open, then one that cannot start, for
// want of CONFIG.SL2: the second ends as in a program of its own, with no
// report of an I/O error that the first left.
TEST_F(ExportPassTest, NoErrorCodeLeftToTheNextPass) {
  td::BbsTree a, c;
  Fill(a, "GAMES");  // ends with NOHDR, whose header file is missing
  c.writeConfig = false;
  a.Write();
  c.Write();
  EXPECT_EXIT(
      {
        Program program(env_);
        program.captureErrors = false;  // the death test reads it
        program.Pass(a);
        program.Pass(c);
      },
      ::testing::ExitedWithCode(exitcode::kNoInput),
      "NOHDR\\.HDR[^\n]*\ntorvex: cannot open CONFIG\\.SL2[^\n]*\n$");
}

}  // namespace
}  // namespace torvex
