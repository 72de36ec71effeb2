// The fast-export pass in-process, on real files in a temporary BBS tree,
// with every module started as the program starts them: the handled
// failures, the rules of the pass, and a large tree checked against a
// straightforward model of those rules.
#include "app/fastexport.h"

#include "app/options.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "../testdata/bbs_tree.h"
#include "../testdata/hdr_builder.h"
#include "../testdata/module_harness.h"
#include "../testdata/tempdir.h"
#include "../testdata/test_platform.h"
#include "app/passmemory.h"
#include "bbs/config/config.h"
#include "bbs/msgbase/msgbase.h"
#include "bbs/sharedfile/sharedfile.h"
#include "bbs/subboards/subboards.h"
#include "env/env.h"
#include "mem/blockstore.h"
#include "mem/ems.h"
#include "platform/ems_driver.h"
#include "platform/environment.h"
#include "platform/fake_console.h"
#include "platform/fake_host.h"
#include "platform/fault_files.h"
#include "platform/heap.h"
#include "platform/linux_files.h"
#include "platform/platform.h"
#include "platform/runtime.h"

namespace torvex {
namespace {

namespace td = torvex::testdata;
using Op = FaultFileService::Op;

const std::string kHead = "@echo off\r\ncls\r\n";

// The file service of the tests: faults on demand, and a log of which file
// each close closed.
class LoggedFiles : public FaultFileService {
 public:
  using FaultFileService::FaultFileService;
  std::map<FileHandle, std::string> names;
  std::vector<std::string> closed;
  // Runs before each open by name, with the name asked for.
  std::function<void(std::string_view)> beforeOpen;
  int hdrOpens = 0;        // opens of header files, failed ones too
  int slexportOpens = 0;   // and of SLEXPORT.BAT
  int64_t stampShift = 0;  // added to the directories' stamps
  // What the host is said to hold in its cache, and the files it was told
  // to fetch ahead.
  bool cached = true;
  std::vector<std::string> advised;
  bool IsCached(FileHandle) override { return cached; }
  void AdviseWillNeedFile(std::string_view p) override {
    advised.emplace_back(p);
    FaultFileService::AdviseWillNeedFile(p);
  }
  int Open(std::string_view p, int mode, FileHandle* h) override {
    if (beforeOpen) beforeOpen(p);
    if (p.size() >= 4 && p.substr(p.size() - 4) == ".HDR") ++hdrOpens;
    if (p == "SLEXPORT.BAT") ++slexportOpens;
    int r = FaultFileService::Open(p, mode, h);
    if (r == 0) names[*h] = std::string(p);
    return r;
  }
  DirectoryStamp StampDirectoryOf(std::string_view p) override {
    DirectoryStamp s = FaultFileService::StampDirectoryOf(p);
    s.ns += stampShift;
    return s;
  }
  int Create(std::string_view p, FileHandle* h) override {
    int r = FaultFileService::Create(p, h);
    if (r == 0) names[*h] = std::string(p);
    return r;
  }
  int CreateTemp(std::string_view p, FileHandle* h) override {
    int r = FaultFileService::CreateTemp(p, h);
    if (r == 0) names[*h] = std::string(p);
    return r;
  }
  int Close(FileHandle h) override {
    closed.push_back(names[h]);
    names.erase(h);
    return FaultFileService::Close(h);
  }
  // Putting a replacement in place closes it.
  int InstallTemp(FileHandle h, std::string_view p, bool replace) override {
    closed.push_back(names[h]);
    names.erase(h);
    return FaultFileService::InstallTemp(h, p, replace);
  }
};

FakeConsole* g_dumpConsole = nullptr;
LoggedFiles* g_dumpFiles = nullptr;

// Installed before the modules, so it runs last at a halt: writes the files
// closed since the start and what the screen received to stderr, where a
// death test can see them.
void DumpScreen() {
  if (g_dumpConsole == nullptr) return;
  std::string closed;
  for (const std::string& n : g_dumpFiles->closed)
    closed += (closed.empty() ? "" : ",") + n;
  std::fprintf(stderr, "closed=%s\n", closed.c_str());
  std::fprintf(stderr, "clears=%d\n", g_dumpConsole->clears);
  for (const auto& d : g_dumpConsole->drawn)
    std::fprintf(stderr, "[%d,%d,%d]%s\n", d.col, d.row, d.color,
                 d.text.c_str());
}

class FastExportTest : public ::testing::Test {
 protected:
  void SetUp() override { host_.tickCounts = {4242}; }
  void TearDown() override {
    if (started_) {
      if (pass_) pass_->Finish();
      td::StopModulesInTest();
      g_dumpConsole = nullptr;
    }
  }

  // Lays the tree out and starts the modules in the program's order.
  void Start() {
    tree_.Write();
    cwd_.Enter(tree_.root);
    g_dumpConsole = &console_;
    g_dumpFiles = &files_;
    td::StartModulesInTest(platform_, DumpScreen);
    files_.closed.clear();
    started_ = true;
  }

  // The pass and its end as the program runs them.
  void RunPass() {
    Start();
    NewPass().Run();
    CloseConfig();
    pass_->Finish();
  }

  // A new pass on the test's services, in place of the one before.
  ExportPass& NewPass(const RunOptions& options = {}) {
    return NewPass(options, WritesOf(options));
  }
  ExportPass& NewPass(const RunOptions& options, const PassWrites& writes) {
    pass_.reset();
    return pass_.emplace(files_, console_, host_, options, writes);
  }

  std::string Fstexprt() const { return tree_.ReadText("FSTEXPRT.BAT"); }

  // Everything drawn after "Processing Conferences", run together.
  std::string Transcript() const {
    std::string out;
    bool on = false;
    for (const auto& d : console_.drawn) {
      if (on) out += d.text;
      if (d.text == "Processing Conferences") on = true;
    }
    return out;
  }

  td::BbsTree tree_;
  td::ScopedCwd cwd_;  // the tree's root while a test runs
  bool started_ = false;
  td::TestPlatform<LoggedFiles> test_;
  LoggedFiles& files_ = test_.files;
  FakeHost& host_ = test_.host;
  FakeConsole& console_ = test_.console;
  Platform platform_ = test_.Services();
  std::optional<ExportPass> pass_;
};

std::string Entry(const std::string& name, const std::string& path) {
  return "Echo PROCESSING ----- " + name + "\r\nSLMAIL E " + name + " -G" +
         path + "\r\ncls\r\n";
}

// A board with one unexported message among exported ones.
void AddUnexported(td::BbsTree& t, const std::string& name) {
  td::HdrBuilder& h = t.AddBoard(name);
  h.AddMessage(1, 1);
  h.AddMessage(2, 0);
  h.AddMessage(3, 1);
}

// A pass that reads from the disk names the header files of the echoes
// ahead to the host, each once and in order, skipping names that are no
// subboard; a pass that finds its files in the host's cache names none.
// Either way it writes the same.
TEST_F(FastExportTest, EchoesAheadAreFetchedWhenThePassReadsFromTheDisk) {
  std::string written;
  for (bool cached : {true, false}) {
    SCOPED_TRACE(cached ? "in the cache" : "from the disk");
    tree_.Reset();
    std::vector<std::string> echoes = {"A", "NOPE", "B", "C",
                                       "D", "E",    "F", "G"};
    for (const std::string& e : echoes) {
      if (e == "NOPE") continue;
      AddUnexported(tree_, e);
      tree_.AddExportEntry(e, "C:\\MAIL\\" + e);
    }
    tree_.echoes = echoes;
    files_.cached = cached;
    files_.advised.clear();
    RunPass();
    std::vector<std::string> expected;
    if (!cached)
      for (const char* e : {"B", "C", "D", "E", "F", "G"})
        expected.push_back(std::string("MSGS\\") + e + ".HDR");
    EXPECT_EQ(files_.advised, expected);
    if (written.empty())
      written = Fstexprt();
    else
      EXPECT_EQ(Fstexprt(), written);
    td::StopModulesInTest();
    started_ = false;
  }
}

TEST_F(FastExportTest, HandledFailuresInTheirOrder) {
  struct Case {
    const char* message;
    const char* file;    // the file named on stderr, a pattern
    const char* closed;  // by the pass, in order, before it halts
    std::function<void(td::BbsTree&)> damage;
  };
  const Case cases[] = {
      {"Your ECHOES.LST file could not be found!", "ECHOES\\.LST",
       "FSTEXPRT.BAT",
       [](td::BbsTree& t) {
         t.echoes.reset();
         t.slexport.reset();
         t.writeConfig = false;
         t.writeDirectory = false;
       }},
      {"Your SLEXPORT.BAT file could not be opened!", "SLEXPORT\\.BAT",
       "FSTEXPRT.BAT,ECHOES.LST",
       [](td::BbsTree& t) {
         t.slexport.reset();
         t.writeConfig = false;
         t.writeDirectory = false;
       }},
      {"Your CONFIG.SL2 file could not be opened!", ".*CONFIG\\.SL2",
       "FSTEXPRT.BAT,ECHOES.LST,SLEXPORT.BAT",
       [](td::BbsTree& t) {
         t.writeConfig = false;
         t.writeDirectory = false;
       }},
      {"Your SUBBOARD.SL2 file could not be opened!", ".*SUBBOARD\\.SL2",
       "FSTEXPRT.BAT,ECHOES.LST,SLEXPORT.BAT,CONFIG.SL2",
       [](td::BbsTree& t) { t.writeDirectory = false; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    tree_.Reset();
    EXPECT_EXIT(
        {
          AddUnexported(tree_, "GAMES");
          tree_.echoes = {"GAMES"};
          tree_.AddExportEntry("GAMES", "C:\\MAIL\\GAMES");
          c.damage(tree_);
          Start();
          NewPass().Run();
          Halt(99);  // never reached
        },
        ::testing::ExitedWithCode(66),
        // On stderr the file, its host path and the host's text; on the
        // screen the message alone at the top-left of a cleared screen, in
        // the start-up colour.
        std::string("^torvex: cannot open ") + c.file +
            " \\(/.*\\): No such file or directory\n" +
            // The failed open of SUBBOARD.SL2 leaves its code (3, as even
            // the data directory is missing) for the exit report.
            (std::string_view(c.message).find("SUBBOARD") !=
                     std::string_view::npos
                 ? "I/O Error Code = 3\n"
                 : "") +
            "closed=" + c.closed + "\nclears=1\n\\[1,1,7\\]" + c.message +
            "\n$");
    EXPECT_EQ(Fstexprt(), kHead);
  }
}

TEST_F(FastExportTest, NormalEndClosesTheThreeFilesInOrder) {
  tree_.echoes = {"NOSUCHECHO"};
  Start();
  NewPass().Run();
  CloseConfig();
  files_.closed.clear();
  pass_->Finish();
  EXPECT_EQ(files_.closed, (std::vector<std::string>{
                               "ECHOES.LST", "SLEXPORT.BAT", "FSTEXPRT.BAT"}));
  files_.closed.clear();
  pass_->Finish();  // harmless a second time
  EXPECT_TRUE(files_.closed.empty());
}

TEST_F(FastExportTest, VersionMismatchEndsWithExitCode1) {
  tree_.configVersion = 199;
  EXPECT_EXIT(RunPass(), ::testing::ExitedWithCode(1),
              "Version mismatch -- Please run CONFIG program");
  EXPECT_EQ(Fstexprt(), kHead);
}

TEST_F(FastExportTest, EmptyEchoesListShowsNoDot) {
  RunPass();
  EXPECT_EQ(Fstexprt(), kHead);
  EXPECT_EQ(console_.Row(1), "TORVEX v2.5 by the TORVEX authors");
  EXPECT_EQ(console_.ColorAt(1, 1), 15);
  EXPECT_EQ(console_.Row(2), "");
  EXPECT_EQ(console_.Row(3), "Processing Conferences");
  EXPECT_EQ(Transcript(), "");
}

// One tree per case; the FSTEXPRT.BAT body after its two first lines and
// what the screen shows after "Processing Conferences".
TEST_F(FastExportTest, PassRules) {
  struct Case {
    const char* what;
    std::function<void(td::BbsTree&)> build;
    std::string body;
    std::string screen;
  };
  const std::string games = Entry("GAMES", "C:\\MAIL\\GAMES");
  const std::string gamesdev = Entry("GAMESDEV", "C:\\MAIL\\DEV");
  const Case cases[] = {
      {"unexported message: entry copied",
       [](td::BbsTree& t) {
         AddUnexported(t, "GAMES");
         t.echoes = {"GAMES"};
         t.AddExportEntry("GAMES", "C:\\MAIL\\GAMES");
       },
       games, "."},
      {"all exported: not copied",
       [](td::BbsTree& t) {
         td::HdrBuilder& h = t.AddBoard("GAMES");
         for (int n = 1; n <= 5; ++n) h.AddMessage(n, static_cast<uint16_t>(n));
         t.echoes = {"GAMES"};
         t.AddExportEntry("GAMES", "C:\\MAIL\\GAMES");
       },
       "", "."},
      {"no header for any number in range: not copied",
       [](td::BbsTree& t) {
         td::HdrBuilder& h = t.AddBoard("GAMES");
         for (int n = 1; n <= 5; ++n) h.AddMessage(n, 0);
         h.SetRange(100, 200);
         t.echoes = {"GAMES"};
         t.AddExportEntry("GAMES", "C:\\MAIL\\GAMES");
       },
       "", "."},
      {"FirstMessage above LastMessage: no lookup at all",
       [](td::BbsTree& t) {
         td::HdrBuilder& h = t.AddBoard("GAMES");
         h.AddMessage(7, 0);
         h.SetRange(10, 5);
         // Any lookup of 5 to 10 would end in a READ error.
         for (int b = 5; b <= 10; ++b) h.OverrideBucket(b, 999);
         t.echoes = {"GAMES"};
         t.AddExportEntry("GAMES", "C:\\MAIL\\GAMES");
       },
       "", "."},
      {"range up to the largest number: the lookups end",
       [](td::BbsTree& t) {
         td::HdrBuilder& h = t.AddBoard("GAMES");
         h.AddMessage(INT32_MAX - 1, 1);
         h.AddMessage(INT32_MAX, 1);
         h.SetRange(INT32_MAX - 2, INT32_MAX);
         t.echoes = {"GAMES"};
         t.AddExportEntry("GAMES", "C:\\MAIL\\GAMES");
       },
       "", "."},
      {"lookups stop at the first unexported message",
       [](td::BbsTree& t) {
         td::HdrBuilder& h = t.AddBoard("GAMES");
         h.AddMessage(1, 0);
         h.AddMessage(2, 0);
         h.OverrideBucket(2, 999);  // a lookup of 2 would end the program
         t.echoes = {"GAMES"};
         t.AddExportEntry("GAMES", "C:\\MAIL\\GAMES");
       },
       games, "."},
      {"GAMES also copies GAMESDEV",
       [](td::BbsTree& t) {
         AddUnexported(t, "GAMES");
         t.echoes = {"GAMES"};
         t.AddExportEntry("GAMES", "C:\\MAIL\\GAMES");
         t.AddExportEntry("GAMESDEV", "C:\\MAIL\\DEV");
       },
       games + gamesdev, "."},
      {"echo listed twice: written twice",
       [](td::BbsTree& t) {
         AddUnexported(t, "GAMES");
         t.echoes = {"GAMES", "GAMES"};
         t.AddExportEntry("GAMES", "C:\\MAIL\\GAMES");
       },
       games + games, ".."},
      {"matching line is the file's last line",
       [](td::BbsTree& t) {
         AddUnexported(t, "GAMES");
         t.echoes = {"GAMES"};
         t.slexport = {"@echo off", "Echo PROCESSING ----- GAMES"};
       },
       "Echo PROCESSING ----- GAMES\r\n\r\ncls\r\n", "."},
      {"lower-case name: found, not in SLEXPORT.BAT",
       [](td::BbsTree& t) {
         AddUnexported(t, "GAMES");
         t.echoes = {"games"};
         t.AddExportEntry("GAMES", "C:\\MAIL\\GAMES");
       },
       "", ".games is not in your SLEXPORT.BAT file!"},
      {"trailing blank: passed unchanged, no such subboard",
       [](td::BbsTree& t) {
         AddUnexported(t, "GAMES");
         t.echoes = {"GAMES "};
         t.AddExportEntry("GAMES", "C:\\MAIL\\GAMES");
       },
       "", ".GAMES  is not a valid subboard!"},
      {"unknown echo, then a known one",
       [](td::BbsTree& t) {
         AddUnexported(t, "GAMES");
         t.echoes = {"NOSUCHECHO", "GAMES"};
         t.AddExportEntry("GAMES", "C:\\MAIL\\GAMES");
       },
       games, ".NOSUCHECHO is not a valid subboard!."},
      {"subboard without a header file",
       [](td::BbsTree& t) {
         t.AddBoardWithoutHdr("GAMES");
         t.echoes = {"GAMES"};
         t.AddExportEntry("GAMES", "C:\\MAIL\\GAMES");
       },
       "", ".GAMES is not a valid subboard!"},
      {"empty line: the first subboard, no name to find",
       [](td::BbsTree& t) {
         AddUnexported(t, "GAMES");
         td::HdrBuilder& h = t.Hdr("MSGS\\.HDR");  // Path + "" + ".HDR"
         h.AddMessage(1, 0);
         t.echoes = {""};
         t.AddExportEntry("GAMES", "C:\\MAIL\\GAMES");
       },
       "", ". is not in your SLEXPORT.BAT file!"},
      {"LF line ends and an end-of-file mark in ECHOES.LST",
       [](td::BbsTree& t) {
         AddUnexported(t, "GAMES");
         AddUnexported(t, "NET");
         t.rawEchoes = std::string("GAMES\nNET\n\x1aJUNK\r\n");
         t.rawSlexport = std::string(
             "@echo off\nEcho PROCESSING ----- NET\nSLMAIL E NET -GN\ncls\n"
             "Echo PROCESSING ----- GAMES\nSLMAIL E GAMES -GG\x1a"
             "Echo PROCESSING ----- GAMES\r\n");
       },
       "Echo PROCESSING ----- GAMES\r\nSLMAIL E GAMES -GG\r\ncls\r\n"
       "Echo PROCESSING ----- NET\r\nSLMAIL E NET -GN\r\ncls\r\n",
       ".."},
      {"TreeSize 2 below a tree leaning left: its first two names are indexed",
       [](td::BbsTree& t) {
         // Inserted in this order: CCC at the root, BBB its left, AAA BBB's.
         for (const char* n : {"CCC", "BBB", "AAA"}) {
           AddUnexported(t, n);
           t.AddExportEntry(n, std::string("C:\\MAIL\\") + n);
         }
         t.shape = td::TreeShape::kInsertion;
         t.treeSize = 2;
         t.echoes = {"AAA", "BBB", "CCC"};
       },
       Entry("AAA", "C:\\MAIL\\AAA") + Entry("BBB", "C:\\MAIL\\BBB"),
       "...CCC is not a valid subboard!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (started_) TearDown();
    tree_.Reset();
    console_.drawn.clear();
    c.build(tree_);
    RunPass();
    EXPECT_EQ(Fstexprt(), kHead + c.body);
    EXPECT_EQ(Transcript(), c.screen);
  }
}

TEST_F(FastExportTest, MessagesFollowTheirDotInItsColour) {
  AddUnexported(tree_, "GAMES");
  tree_.echoes = {"ONE1234567", "games", "TWO1234567", "GAMES", "THREE12345"};
  tree_.AddExportEntry("GAMES", "C:\\MAIL\\GAMES");
  host_.tickCounts = {987654};
  RunPass();
  // The colours come from the generator seeded with the time of day.
  DotColourGenerator expected;
  expected.Seed(987654);
  int dots = 0;
  const auto& d = console_.drawn;
  for (size_t i = 0; i < d.size(); ++i) {
    if (d[i].text != ".") continue;
    ++dots;
    EXPECT_EQ(d[i].color, expected.Next());
    if (i + 1 < d.size() && d[i + 1].text != ".") {
      EXPECT_EQ(d[i + 1].color, d[i].color);  // the name
      ASSERT_LT(i + 2, d.size());
      EXPECT_EQ(d[i + 2].color, d[i].color);  // the message after it
    }
  }
  EXPECT_EQ(dots, 5);
  // The first message follows the first dot on the same row; the next dot
  // starts the following row.
  EXPECT_EQ(console_.Row(3),
            "Processing Conferences.ONE1234567 is not a valid subboard!");
  EXPECT_EQ(console_.Row(4), ".games is not in your SLEXPORT.BAT file!");
}

TEST_F(FastExportTest, DotColoursAreUniformOver1To15) {
  DotColourGenerator g;
  g.Seed(12345);
  std::vector<int> seen(16, 0);
  constexpr int kDraws = 150000;
  for (int i = 0; i < kDraws; ++i) {
    int c = g.Next();
    ASSERT_GE(c, 1);
    ASSERT_LE(c, 15);
    ++seen[static_cast<size_t>(c)];
  }
  for (int c = 1; c <= 15; ++c) {
    EXPECT_GT(seen[static_cast<size_t>(c)], kDraws / 15 * 9 / 10) << c;
    EXPECT_LT(seen[static_cast<size_t>(c)], kDraws / 15 * 11 / 10) << c;
  }
}

// A READ error in the middle of the pass: exit code 2, and FSTEXPRT.BAT ends
// after the last whole entry written before it.
TEST_F(FastExportTest, ReadErrorMidPassLeavesWholeEntries) {
  AddUnexported(tree_, "GAMES");
  td::HdrBuilder& broken = tree_.AddBoard("NET");
  broken.AddMessage(1030, 1);
  broken.OverrideLink(1, 50);  // past the end
  broken.SetRange(6, 6);       // bucket 6: 1030 > 6, then the bad link
  tree_.echoes = {"GAMES", "NET"};
  tree_.AddExportEntry("GAMES", "C:\\MAIL\\GAMES");
  tree_.AddExportEntry("NET", "C:\\MAIL\\NET");
  EXPECT_EXIT(RunPass(), ::testing::ExitedWithCode(2),
              "READ Error 100 on file MSGS.NET\\.HDR");
  EXPECT_EQ(Fstexprt(), kHead + Entry("GAMES", "C:\\MAIL\\GAMES"));
}

TEST_F(FastExportTest, FstexprtFailuresAreRunErrors) {
  struct Case {
    Op op;
    int code;
    int skip;  // calls of op to let through first
    const char* report;
  };
  const Case cases[] = {
      {Op::kCreateTemp, 5, 0, "Runtime error 5 at WriteFastExportBatch\\."},
      // The pass's memory is put in place first.
      {Op::kInstallTemp, 5, 1, "Runtime error 5 at CloseFastExportFiles\\."},
      {Op::kWriteAt, 101, 0, "Runtime error 101 at WriteFastExportBatch\\."},
      // The first write is the two first lines; the next one an entry.
      {Op::kWriteAt, 101, 1, "Runtime error 101 at CopyExportEntry\\."},
  };
  AddUnexported(tree_, "GAMES");
  tree_.echoes = {"GAMES"};
  tree_.AddExportEntry("GAMES", "C:\\MAIL\\GAMES");
  tree_.writeIndex = true;  // no SUBBOARD.SQX to write in between
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report);
    EXPECT_EXIT(
        {
          files_.Fail(c.op, c.code, 1, c.skip);
          RunPass();
          Halt(0);
        },
        ::testing::ExitedWithCode(c.code), c.report);
  }
}

// A FSTEXPRT.BAT that could never be put in place stops the pass before it
// starts, with the reason first and its own exit code; in a dry run too,
// which would otherwise report a pass that cannot happen.
TEST_F(FastExportTest, FstexprtThatCannotBeMadeStopsThePassFirst) {
  AddUnexported(tree_, "GAMES");
  tree_.echoes = {"GAMES"};
  tree_.AddExportEntry("GAMES", "C:\\MAIL\\GAMES");
  tree_.writeIndex = true;
  for (bool dry : {false, true}) {
    SCOPED_TRACE(dry ? "dry run" : "pass");
    EXPECT_EXIT(
        {
          files_.Fail(Op::kProbeReplace, 5, 1);  // as the directory refuses it
          Start();
          RunOptions options;
          options.dryRun = dry;
          NewPass(options).Run();
          Halt(0);
        },
        ::testing::ExitedWithCode(exitcode::kCantCreate),
        // Nothing opened, nothing drawn.
        "^torvex: cannot create FSTEXPRT\\.BAT \\(/.*/FSTEXPRT\\.BAT\\): access denied\n"
        "closed=\nclears=0\n$");
  }
}

// Every copy reads the SLEXPORT.BAT that stands at that moment: one
// replaced (a new file renamed over it), rewritten in place or deleted
// after the first copy, here while the next echo's header file is being
// opened, is what the next copy finds. One left as it was is opened for
// the first copy only and its entries then found in memory; one whose
// times are not older than its directory's stamp is opened by every copy.
TEST_F(FastExportTest, EveryCopyReadsTheSlexportThatStandsThen) {
  const std::string games = Entry("GAMES", "C:\\MAIL\\GAMES");
  const std::string net = Entry("NET", "C:\\MAIL\\NET");
  const std::string zone = Entry("ZONE", "C:\\MAIL\\ZONE");
  auto putSlexport = [this](const std::string& text, bool inPlace) {
    const std::string path =
        tree_.Host(inPlace ? "SLEXPORT.BAT" : "SLEXPORT.NEW");
    // In place: the same file, not truncated first (the text is as long).
    std::ofstream(path, inPlace
                            ? std::ios::binary | std::ios::in | std::ios::out
                            : std::ios::binary | std::ios::out)
        << text;
    if (!inPlace) std::filesystem::rename(path, tree_.Host("SLEXPORT.BAT"));
  };
  struct Case {
    const char* what;
    int64_t stampShift;            // added to the directory's stamp
    std::function<void()> change;  // at NET's open, after the first copy
    int exitCode;
    std::string fstexprt;
    int slexportOpens;  // with the one at the pass's start
  };
  const std::string moved = "@echo off\r\n" + Entry("NET", "D:\\NEW\\NET") +
                            Entry("ZONE", "D:\\NEW\\ZONE");
  // The file the tree wrote, rewritten with other paths of the same length.
  auto rewrite = [this, putSlexport] {
    std::string text = tree_.ReadText("SLEXPORT.BAT");
    for (size_t at; (at = text.find("C:\\MAIL\\NET")) != std::string::npos ||
                    (at = text.find("C:\\MAIL\\ZONE")) != std::string::npos;)
      text[at] = 'E';
    putSlexport(text, true);
  };
  constexpr int64_t kOld = 10'000'000'000;  // the stamp's shift: files look old
  const std::vector<Case> cases = {
      {"unchanged", kOld, nullptr, 0, kHead + games + net + zone, 2},
      {"unchanged, but as new as its directory's stamp", -kOld, nullptr, 0,
       kHead + games + net + zone, 4},
      {"deleted", kOld,
       [this] { std::filesystem::remove(tree_.Host("SLEXPORT.BAT")); }, 2,
       kHead + games, 2},
      {"replaced", kOld, [&] { putSlexport(moved, false); }, 0,
       kHead + games + Entry("NET", "D:\\NEW\\NET") +
           Entry("ZONE", "D:\\NEW\\ZONE"),
       3},
      {"rewritten in place, same size", kOld,
       [&] {
         usleep(20000);  // past the file clock's tick
         rewrite();
       },
       0,
       kHead + games + Entry("NET", "E:\\MAIL\\NET") +
           Entry("ZONE", "E:\\MAIL\\ZONE"),
       3},
      {"rewritten in place on the tick of its stamp", 0, rewrite, 0,
       kHead + games + Entry("NET", "E:\\MAIL\\NET") +
           Entry("ZONE", "E:\\MAIL\\ZONE"),
       -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tree_.Reset();
    for (const char* e : {"GAMES", "NET", "ZONE"}) {
      AddUnexported(tree_, e);
      tree_.AddExportEntry(e, std::string("C:\\MAIL\\") + e);
    }
    tree_.echoes = {"GAMES", "NET", "ZONE"};
    files_.stampShift = c.stampShift;
    files_.slexportOpens = 0;
    std::function<void()> change = c.change;
    files_.beforeOpen = [this, change](std::string_view p) {
      if (change && p.size() >= 7 && p.substr(p.size() - 7) == "NET.HDR") {
        std::function<void()> run = change;
        files_.beforeOpen = nullptr;  // this hook goes with it
        run();
      }
    };
    if (c.exitCode != 0) {
      EXPECT_EXIT(
          {
            RunPass();
            Halt(0);
          },
          ::testing::ExitedWithCode(c.exitCode),
          "Runtime error 2 at CopyExportEntry\\.");
    } else {
      RunPass();
      // Without a stamp between the writes, the copies may have held the
      // file or read it each time: the entries come out the same.
      if (c.slexportOpens >= 0) {
        EXPECT_EQ(files_.slexportOpens, c.slexportOpens);
      }
      pass_->Finish();
      td::StopModulesInTest();
      started_ = false;
    }
    EXPECT_EQ(Fstexprt(), c.fstexprt);
  }
}

TEST_F(FastExportTest, SecondPassInTheDirectoryChangesNothing) {
  AddUnexported(tree_, "GAMES");
  tree_.echoes = {"GAMES"};
  tree_.AddExportEntry("GAMES", "C:\\MAIL\\GAMES");
  EXPECT_EXIT(
      {
        Start();
        std::ofstream(tree_.Host("FSTEXPRT.BAT"), std::ios::binary)
            << "old\r\n";
        files_.Fail(Op::kLockPassDirectory, io::kLockViolation);
        NewPass().Run();
        Halt(0);
      },
      ::testing::ExitedWithCode(75),
      "^torvex: another EXPORT pass is running in this directory\n");
  EXPECT_EQ(Fstexprt(), "old\r\n");
}

// ---- A large tree against a model of the rules ----------------------------

struct ModelBoard {
  std::string name;
  bool hasHdr = true;
  std::map<int32_t, uint16_t> marks;  // message number -> ExportMark
  int32_t first = 1, last = 0;
};

// What the pass must write for the tree, computed from the rules alone: an
// echo names a subboard when its name equals one ignoring case (the tree's
// unknown names are longer than any subboard name, so no prefix or substring
// step can match them); it is copied when a message numbered within the
// range is not exported; every SLEXPORT.BAT line holding it is copied with
// the line after it and a "cls".
std::string ModelFstexprt(const std::vector<ModelBoard>& boards,
                          const std::vector<std::string>& echoes,
                          const std::vector<std::string>& slexport,
                          std::string* screen) {
  auto upper = [](std::string s) {
    for (char& c : s)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return s;
  };
  std::string out = kHead;
  for (const std::string& echo : echoes) {
    *screen += ".";
    const ModelBoard* b = nullptr;
    for (const ModelBoard& m : boards)
      if (upper(m.name) == upper(echo)) b = &m;
    if (b == nullptr || !b->hasHdr) {
      *screen += echo + " is not a valid subboard!";
      continue;
    }
    bool unexported = false;
    for (const auto& [n, mark] : b->marks)
      if (n >= b->first && n <= b->last && mark == 0) unexported = true;
    if (!unexported) continue;
    bool found = false;
    for (size_t i = 0; i < slexport.size(); ++i) {
      if (echo.empty() || slexport[i].find(echo) == std::string::npos) continue;
      found = true;
      out += slexport[i] + "\r\n";
      out += (i + 1 < slexport.size() ? slexport[i + 1] : "") + "\r\n";
      out += "cls\r\n";
      ++i;
    }
    if (!found) *screen += echo + " is not in your SLEXPORT.BAT file!";
  }
  return out;
}

TEST_F(FastExportTest, LargeTreeMatchesTheModel) {
  std::mt19937 rng(20260101);
  auto chance = [&](int percent) {
    return std::uniform_int_distribution<int>(0, 99)(rng) < percent;
  };
  std::vector<std::string> names = td::GeneratedSubboardNames(400, 7);
  std::vector<ModelBoard> model;
  int messages = 0;
  for (const std::string& name : names) {
    ModelBoard m;
    m.name = name;
    if (chance(5)) {
      m.hasHdr = false;
      tree_.AddBoardWithoutHdr(name);
      model.push_back(m);
      continue;
    }
    td::HdrBuilder& h =
        tree_.AddBoard(name, chance(50) ? "MSGS\\" : "ECHO\\MAIL\\");
    int count = std::uniform_int_distribution<int>(0, 80)(rng);
    int32_t n = std::uniform_int_distribution<int32_t>(-3000, 100000)(rng);
    int exported = std::uniform_int_distribution<int>(0, 100)(rng);
    // Mostly exported; the unexported ones tend to be the newest.
    for (int i = 0; i < count; ++i) {
      n += std::uniform_int_distribution<int32_t>(1, 3)(rng);
      uint16_t mark = (i * 100 < exported * count || chance(2)) ? 1 : 0;
      if (chance(10))
        mark = static_cast<uint16_t>(
            std::uniform_int_distribution<int>(2, 65535)(rng));
      h.AddMessage(n, mark);
      m.marks[n] = mark;
      ++messages;
    }
    if (!m.marks.empty()) {
      m.first = m.marks.begin()->first;
      m.last = m.marks.rbegin()->first;
    }
    if (chance(10) && count > 2) {  // a range that leaves out the newest
      m.last = m.first + (m.last - m.first) / 2;
      h.SetRange(m.first, m.last);
    }
    if (chance(3)) {
      m.first = 10, m.last = 9;
      h.SetRange(10, 9);
    }
    model.push_back(m);
  }
  ASSERT_GT(messages, 10000);

  std::vector<std::string> echoes;
  for (const std::string& name : names) {
    if (chance(85)) echoes.push_back(name);
    if (chance(3)) echoes.push_back(name);  // twice
  }
  for (int i = 0; i < 20; ++i) {
    std::string lower = names[static_cast<size_t>(i) * 7];
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    echoes.push_back(lower);
    echoes.push_back("NOSUCH" + std::to_string(1000 + i));  // longer than 8
  }
  std::shuffle(echoes.begin(), echoes.end(), rng);
  tree_.echoes = echoes;

  std::vector<std::string> order = names;
  std::shuffle(order.begin(), order.end(), rng);
  for (const std::string& name : order)
    if (chance(92))
      tree_.AddExportEntry(name, "C:\\MAIL\\" + name,
                           chance(50) ? "-N -D " : "");

  std::string screen;
  std::string expected = ModelFstexprt(model, echoes, *tree_.slexport, &screen);
  RunPass();
  EXPECT_EQ(Fstexprt(), expected);
  EXPECT_EQ(Transcript(), screen);
  EXPECT_GT(expected.size(), kHead.size() + 1000);  // the tree exercises copies
}

// ---- Passes that take unchanged echoes from their memory ------------------

// What a pass leaves that must not depend on its memory.
struct PassResult {
  std::string fstexprt;
  std::string index;   // SUBBOARD.SQX
  std::string screen;  // every piece drawn, with position and colour
  int16_t lastIoError = 0;
  bool operator==(const PassResult&) const = default;
};

class MemoryPassTest : public FastExportTest {
 protected:
  // One pass of the program over the tree as it now stands; a full one
  // reads every header file and leaves the memory as it was.
  PassResult Pass(bool full) {
    if (!started_) {
      tree_.Write();
      cwd_.Enter(tree_.root);
    } else {
      td::StopModulesInTest();
    }
    g_dumpConsole = &console_;
    g_dumpFiles = &files_;
    td::StartModulesInTest(platform_, DumpScreen);
    started_ = true;
    host_.tickCounts = {4242};
    console_.GotoXY(1, 1);  // the screen as a new program finds it
    console_.TextColor(FakeConsole::kStartColor);
    files_.hdrOpens = 0;
    size_t from = console_.drawn.size();
    RunOptions options;
    options.full = full;
    PassWrites writes = WritesOf(options);
    writes.memory = !full;
    NewPass(options, writes).Run();
    CloseConfig();
    pass_->Finish();
    PassResult r;
    r.fstexprt = Fstexprt();
    r.index = tree_.ReadText("DATA/SUBBOARD.SQX");
    for (size_t i = from; i < console_.drawn.size(); ++i) {
      const auto& d = console_.drawn[i];
      r.screen += "[" + std::to_string(d.col) + "," + std::to_string(d.row) +
                  "," + std::to_string(d.color) + "]" + d.text + "\n";
    }
    r.lastIoError = LastIoError();
    return r;
  }

  // A pass with the memory and a full pass from the same state of the tree
  // must leave the same; the state after them is the one either leaves.
  // Returns the header files the pass with the memory opened.
  int CompareWithFullPass() {
    const std::string sqx = tree_.Host("DATA\\SUBBOARD.SQX");
    bool hadIndex = std::filesystem::exists(sqx);
    td::Bytes index = hadIndex ? td::ReadFile(sqx) : td::Bytes();
    auto time = hadIndex ? std::filesystem::last_write_time(sqx)
                         : std::filesystem::file_time_type();
    PassResult remembered = Pass(false);
    int opens = files_.hdrOpens;
    if (hadIndex) {
      td::WriteFile(sqx, index);
      std::filesystem::last_write_time(sqx, time);
    } else {
      std::filesystem::remove(sqx);
    }
    PassResult full = Pass(true);
    EXPECT_EQ(remembered.fstexprt, full.fstexprt);
    EXPECT_EQ(remembered.index, full.index);
    EXPECT_EQ(remembered.screen, full.screen);
    EXPECT_EQ(remembered.lastIoError, full.lastIoError);
    EXPECT_LE(opens, files_.hdrOpens);
    return opens;
  }
};

TEST_F(MemoryPassTest, SameResultAsAFullPassReadingOnlyWhatChanged) {
  AddUnexported(tree_, "GAMES");
  td::HdrBuilder& news = tree_.AddBoard("NEWS");
  for (int32_t n = 1; n <= 3; ++n) news.AddMessage(n, 1);
  news.SetAttr(0x0105).SetAttrSet({1, 2, 3, 4});  // unlike its index entry
  tree_.AddBoard("EMPTY").SetAttr(7).SetAttrSet({9, 0, 0, 0x80});  // no message
  tree_.AddBoardWithoutHdr("NOHDR");
  // "games" opens GAMES.HDR as another echo, and is in no entry; NEW finds
  // NEWS by its prefix but has no NEW.HDR, and leaves the lookup cache
  // holding NEWS, so the NEWS after it is looked up without a read.
  tree_.echoes = {"GAMES", "NEWS",  "games", "EMPTY", "NOHDR",
                  "BOGUS", "GAMES", "NEW",   "NEWS"};
  for (const char* name : {"GAMES", "NEWS", "EMPTY"})
    tree_.AddExportEntry(name, std::string("C:\\MAIL\\") + name);
  const int kOpensOfAFullPass = 8;  // every echo that names a subboard

  // Files no older than their directory's stamp are not remembered.
  files_.stampShift = -10'000'000'000;
  EXPECT_EQ(CompareWithFullPass(), kOpensOfAFullPass);
  EXPECT_EQ(pass_->Memory().Entries(), 0);
  files_.stampShift = 10'000'000'000;  // from now on they look old enough
  // The second GAMES as the pass found the first.
  EXPECT_EQ(CompareWithFullPass(), kOpensOfAFullPass - 1);
  // Unchanged: only NOHDR and NEW (which have no file), and the NEWS after
  // NEW, whose open would have cleared the failed open's I/O result.
  EXPECT_EQ(CompareWithFullPass(), 3);

  // GAMES exported (same size), NEWS with a new message, and the subboard
  // directory newer than its index, which is rebuilt with the directory's
  // attributes; EMPTY's header brings its own in again, from the memory.
  usleep(20000);  // past the file clock's tick
  td::HdrBuilder& games = tree_.hdrFiles.at("MSGS\\GAMES.HDR");
  games.Record(2).exportMark = 1;
  games.Write(tree_.Host("MSGS\\GAMES.HDR"));
  news.AddMessage(4, 0);
  news.Write(tree_.Host("MSGS\\NEWS.HDR"));
  const std::string sl2 = tree_.Host("DATA\\SUBBOARD.SL2");
  std::filesystem::last_write_time(
      sl2, std::filesystem::last_write_time(sl2) + std::chrono::seconds(4));
  // GAMES, NEWS and games read; the second GAMES as this pass found it.
  EXPECT_EQ(CompareWithFullPass(), 3 + 3);
  EXPECT_EQ(CompareWithFullPass(), 3);
  EXPECT_NE(Fstexprt().find("NEWS"), std::string::npos);
  EXPECT_EQ(Fstexprt().find("GAMES"), std::string::npos);
}

// A pass that reads from the disk names ahead only the echoes its memory
// does not hold unchanged: the others' files will not be read.
TEST_F(MemoryPassTest, EchoesTakenFromTheMemoryAreNotFetchedAhead) {
  const std::vector<std::string> echoes = {"A", "B", "C", "D", "E", "F"};
  for (const std::string& e : echoes) {
    td::HdrBuilder& h = tree_.AddBoard(e);
    for (int32_t n = 1; n <= 3; ++n) h.AddMessage(n, 1);
  }
  tree_.echoes = echoes;
  Pass(false);
  files_.stampShift = 10'000'000'000;  // old enough to be remembered
  Pass(false);
  usleep(20000);  // past the file clock's tick
  for (const char* e : {"B", "E"}) {
    td::HdrBuilder& h = tree_.hdrFiles.at(std::string("MSGS\\") + e + ".HDR");
    h.AddMessage(4, 1);
    h.Write(tree_.Host(std::string("MSGS\\") + e + ".HDR"));
  }
  files_.cached = false;
  files_.advised.clear();
  Pass(false);
  EXPECT_EQ(files_.hdrOpens, 2);
  EXPECT_EQ(files_.advised, std::vector<std::string>{"MSGS\\E.HDR"});
}

// The line a pass ends a log with: one line, counts of 0 left out, the
// dry run's own words, the seconds with two decimals.
TEST(PassEndLineTest, SaysTheCountsTheBatchFileAndTheTime) {
  struct Case {
    PassTally t;
    bool dry;
    const char* time;
    double secs;
    const char* line;
  } cases[] = {
      {{12, 3, 8, 1, 0},
       false,
       "2027-01-04T21:40:02+00:00",
       0.041,
       "torvex: 2027-01-04T21:40:02+00:00 pass ended: 12 echoes, 3 copied, 8 nothing new, "
       "1 not a valid subboard; FSTEXPRT.BAT put in place; 0.04 s"},
      {{1, 0, 0, 0, 1},
       true,
       "2027-01-04T21:40:02-05:00",
       12.5,
       "torvex: 2027-01-04T21:40:02-05:00 dry run ended: 1 echo, 1 not in SLEXPORT.BAT; "
       "FSTEXPRT.BAT would be put in place; 12.50 s"},
      {{0, 0, 0, 0, 0},
       false,
       "",
       0,
       "torvex: pass ended: 0 echoes; FSTEXPRT.BAT put in place; 0.00 s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PassEndLine(c.t, c.dry, c.time, c.secs), c.line);
  }
  EXPECT_FALSE((PassTally{5, 2, 3, 0, 0}).LeftOut());
  EXPECT_TRUE((PassTally{5, 2, 2, 1, 0}).LeftOut());
  EXPECT_TRUE((PassTally{5, 2, 2, 0, 1}).LeftOut());
}

}  // namespace
}  // namespace torvex
