// The lookups through the chain memory against the plain walk from the
// bucket: over seeded random header files, well formed and broken (chains
// out of order, cycles, gaps, records marked 0xFF, links and buckets past
// the end of the file, unreadable spots, locked records), every lookup and
// every scan must give the same record, the same buffer, the same position
// cache and, where the plain walk ends the program, the same end: exit code
// and report.
//
// Each run happens in a child process that writes a transcript of what it
// saw (results, a digest of the buffer) and then its end; the parent runs
// the same script plainly and through the memory and compares the two.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../testdata/bbs_tree.h"
#include "../testdata/hdr_builder.h"
#include "../testdata/module_harness.h"
#include "../testdata/tempdir.h"
#include "../testdata/test_platform.h"
#include "bbs/config/config.h"
#include "bbs/layout/datafile_layout.h"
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
#include "platform/runtime.h"

namespace torvex {
namespace {

namespace td = torvex::testdata;

// File faults tied to places in the header file rather than to the count of
// calls, so that a read fails (or finds a lock) whichever way the bytes are
// asked for: an unreadable spot fails every read that covers it; a locked
// range refuses every region test that overlaps it until a reader of a
// record's size has been refused `lockTimes` times (-1: for ever), as a
// node that lets go once someone waits for the record. The refusals of
// record-sized tests are counted: each is one wait of the plain read.
class SpotFiles : public FaultFileService {
 public:
  using FaultFileService::FaultFileService;
  int64_t badByte = -1;
  int64_t lockFrom = -1, lockTo = -1;  // [from, to)
  int lockTimes = -1;                  // -1: for ever
  int recordWaits = 0;

  int64_t hdrBytesRead = 0;  // what reads of header files returned

  int Open(std::string_view p, int mode, FileHandle* h) override {
    int r = FaultFileService::Open(p, mode, h);
    if (r == 0 && p.size() >= 4 && p.substr(p.size() - 4) == ".HDR")
      hdr_.push_back(*h);
    return r;
  }
  int ReadAt(FileHandle h, int64_t pos, void* buf, uint32_t count,
             uint32_t* done) override {
    if (IsHdr(h) && badByte >= pos && badByte < pos + count) {
      *done = 0;
      return io::kReadPastEnd;
    }
    int r = FaultFileService::ReadAt(h, pos, buf, count, done);
    if (IsHdr(h)) hdrBytesRead += *done;
    return r;
  }
  int TestRegion(FileHandle h, int64_t pos, uint32_t count) override {
    if (IsHdr(h) && lockTimes != 0 && pos < lockTo && pos + count > lockFrom) {
      if (count <= 256) {
        ++recordWaits;
        if (lockTimes > 0) --lockTimes;
      }
      return io::kLockViolation;
    }
    return FaultFileService::TestRegion(h, pos, count);
  }

 private:
  bool IsHdr(FileHandle h) const {
    return std::find(hdr_.begin(), hdr_.end(), h) != hdr_.end();
  }
  std::vector<FileHandle> hdr_;
};

// What a child saw, and how it ended.
struct Outcome {
  std::string transcript;
  std::string stderrText;
  int exitCode = -1;
};

// Runs body in a child process; body appends to its transcript with Note.
int g_noteFd = -1;
void Note(const std::string& s) {
  std::string line = s + "\n";
  ssize_t w = write(g_noteFd, line.data(), line.size());
  (void)w;
}

std::string Drain(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Outcome RunInChild(const std::function<void()>& body) {
  int notes[2], err[2];
  if (pipe(notes) != 0 || pipe(err) != 0) return {};
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(notes[0]);
    close(err[0]);
    dup2(err[1], 2);
    g_noteFd = notes[1];
    body();
    Note("returned");
    Halt(0);
  }
  close(notes[1]);
  close(err[1]);
  // Both pipes are read to their end; the transcript is small enough for
  // the pipe's buffer while stderr is drained, and is read after it.
  Outcome o;
  o.stderrText = Drain(err[0]);
  o.transcript = Drain(notes[0]);
  close(notes[0]);
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  o.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return o;
}

uint64_t Digest(const MessageHeader& buf) {
  uint64_t h = 1469598103934665603ull;
  for (uint8_t b : buf.raw) h = (h ^ b) * 1099511628211ull;
  return h;
}

// One step of a script: a lookup, a scan over a range, or closing and
// opening the base again (which empties the position cache, as the pass
// does before each echo's scan).
struct Action {
  enum Kind { kFind, kScan, kReopen } kind = kFind;
  int32_t a = 0;  // the number, or the first of the range
  int32_t b = 0;  // the last of the range
};

// The chain memory's budgets for a run: where copies and steps start, and
// how far a file may raise them.
struct Budgets {
  size_t copyBytes, copyCeiling, steps, stepCeiling;
};

class ChainMemoryTest : public ::testing::Test {
 protected:
  // Starts the modules in the program's order (in the child) and opens the
  // base of the one board.
  void StartAndOpen() {
    cwd_.Enter(tree_.root);
    td::StartModulesInTest(test_.Services());
    if (!OpenConfig() || !OpenSubboardDirectory() ||
        !OpenMessageBase(PString("GAMES"))) {
      Note("open failed");
      Halt(1);
    }
  }

  // The script, plainly or through the memory, in a child.
  Outcome Run(const std::vector<Action>& script, ChainMemoryMode mode) {
    return RunInChild([&] {
      StartAndOpen();
      SetChainMemoryMode(mode);
      if (budgets_.copyBytes != 0)
        SetChainMemoryBudgets(budgets_.copyBytes, budgets_.copyCeiling,
                              budgets_.steps, budgets_.stepCeiling);
      MessageHeader buf;
      for (const Action& act : script) {
        if (act.kind == Action::kReopen) {
          CloseMessageBase();
          bool ok = OpenMessageBase(PString("GAMES"));
          Note(ok ? "reopened" : "reopen failed");
        } else if (act.kind == Action::kScan) {
          int32_t at = 0;
          bool found = FindUnexportedMessage(act.a, act.b, &at);
          Note("scan " + std::to_string(act.a) + ".." + std::to_string(act.b) +
               " -> " + (found ? std::to_string(at) : "none"));
        } else {
          int32_t r = FindMessageHeader(buf, act.a);
          Note("find " + std::to_string(act.a) + " -> " + std::to_string(r) +
               " " + std::to_string(Digest(buf)));
        }
      }
      Note("waits " + std::to_string(files_.recordWaits));
    });
  }

  // Draws the files of seeds 1 to `seeds` and runs each one's script both
  // ways, stopping at the first seed that differs.
  void ExpectSameForSeeds(uint32_t seeds);

  void ExpectSame(const std::vector<Action>& script, const std::string& what) {
    Outcome plain = Run(script, ChainMemoryMode::kNever);
    Outcome fast = Run(script, ChainMemoryMode::kAlways);
    ASSERT_EQ(plain.transcript.find("open failed"), std::string::npos) << what;
    EXPECT_EQ(fast.exitCode, plain.exitCode) << what;
    EXPECT_EQ(fast.stderrText, plain.stderrText) << what;
    EXPECT_EQ(fast.transcript, plain.transcript) << what;
  }

  td::BbsTree tree_;
  Budgets budgets_{};  // zero: the program's own
  td::ScopedCwd cwd_;  // the tree's root while a test runs
  // The fake host: waits end at once, the clocks being scripted.
  td::TestPlatform<SpotFiles> test_;
  SpotFiles& files_ = test_.files;
};

// A random header file and a script for it. Damage is drawn from the seed:
// whether the file is well formed is part of the draw.
struct Drawn {
  std::vector<Action> script;
  std::string what;
};

Drawn DrawFile(uint32_t seed, td::HdrBuilder& h, SpotFiles& files) {
  std::mt19937 rng(seed);
  auto pick = [&](int lo, int hi) {
    return std::uniform_int_distribution<int>(lo, hi)(rng);
  };
  auto chance = [&](int percent) { return pick(0, 99) < percent; };
  Drawn d;
  d.what = "seed " + std::to_string(seed);

  const uint16_t sizes[] = {256, 256, 256, 300, 236, 200, 17};
  uint16_t recSize = sizes[pick(0, 6)];
  h = td::HdrBuilder(recSize, chance(80) ? 8332 : 8332 + pick(1, 300));

  // Numbers: a dense run (a real echo), a sparse spread, or negatives and
  // extremes.
  int count = pick(0, chance(30) ? 4000 : 600);
  int marked = chance(30) ? 20 : 3;   // percent not exported
  int deleted = chance(30) ? 20 : 5;  // percent with Status 0xFF
  int shape = pick(0, 2);
  int32_t n = shape == 2 ? pick(-5000, 0) : pick(1, 3000);
  std::vector<int32_t> numbers, deletedNumbers;
  for (int i = 0; i < count; ++i) {
    n = static_cast<int32_t>(std::min<int64_t>(
        int64_t{n} + (shape == 0 ? 1 : pick(1, 3000)), INT32_MAX));
    if (chance(1))
      n = chance(50) ? INT32_MAX - pick(0, 2048) : INT32_MIN + pick(0, 2048);
    uint16_t mark = chance(marked) ? 0 : static_cast<uint16_t>(pick(1, 65535));
    uint8_t status = chance(deleted) ? 0xFF : 0;
    if (chance(3))
      h.AddUnlinked(n, mark, status);
    else
      h.AddMessage(chance(2) && !numbers.empty()
                       ? numbers[pick(0, static_cast<int>(numbers.size()) - 1)]
                       : n,
                   mark, status);
    numbers.push_back(n);
    if (status == 0xFF) deletedNumbers.push_back(n);
  }
  const int records = h.RecordCount();

  // Damage.
  bool broken = chance(60);
  if (broken && records > 0) {
    int kinds = pick(1, 4);
    for (int k = 0; k < kinds; ++k) {
      int32_t rec = pick(1, records);
      switch (pick(0, 7)) {
        case 0:  // a cycle back up the chain, or onto itself
          h.OverrideLink(rec, pick(1, records));
          break;
        case 1:  // a link past the end
          h.OverrideLink(rec, records + pick(1, 50));
          break;
        case 2:  // a wild link
          h.OverrideLink(rec, chance(50) ? INT32_MAX : -pick(1, 100));
          break;
        case 3:  // a gap: the chain ends early
          h.OverrideLink(rec, 0);
          break;
        case 4:  // a bucket onto any record: chains out of order
          h.OverrideBucket(pick(0, 1023), pick(1, records));
          break;
        case 5:  // a bucket past the end
          h.OverrideBucket(pick(0, 1023), records + pick(1, 10));
          break;
        case 6:  // an unreadable spot in the records
          files.badByte = 8332 +
                          static_cast<int64_t>(pick(0, records - 1)) * recSize +
                          pick(0, 20);
          break;
        case 7:  // a record another program holds locked, once
          files.lockFrom = 8332 + static_cast<int64_t>(rec - 1) * recSize;
          files.lockTo = files.lockFrom + 1;
          files.lockTimes = 1;
          break;
      }
    }
    d.what += " broken";
  }
  if (chance(5))
    h.AppendTail(td::Bytes(static_cast<size_t>(pick(1, recSize - 1)), 0x5A));

  // The script: lookups of numbers that are there, next to them and
  // elsewhere (each often twice, for the position cache), and scans.
  int steps = pick(20, 400);
  for (int i = 0; i < steps; ++i) {
    int32_t q;
    if (!numbers.empty() && chance(60)) {
      q = numbers[pick(0, static_cast<int>(numbers.size()) - 1)];
      int near = pick(0, 4);
      if (near == 1 && q < INT32_MAX) q += 1;
      if (near == 2 && q > INT32_MIN) q -= 1;
      if (near == 3 && q < INT32_MAX - 1024) q += 1024;
    } else {
      q = pick(-3000, 20000);
    }
    if (chance(15)) {
      // A scan, often on a fresh base as the pass makes it, then lookups of
      // records marked 0xFF: those answer differently through the position
      // cache, so they show that the scan left it empty.
      if (chance(60)) d.script.push_back(Action{Action::kReopen});
      int32_t width = pick(0, chance(30) ? 20000 : 300);
      int32_t first = q < INT32_MAX - width ? q : q - width;
      if (chance(20) && !numbers.empty()) {
        auto [lo, hi] = std::minmax_element(numbers.begin(), numbers.end());
        if (int64_t{*hi} - *lo <= 30000 && *lo > INT32_MIN + 5 &&
            *hi < INT32_MAX - 5) {
          first = *lo - pick(0, 5);
          width = *hi - first + pick(0, 5);
        }
      }
      d.script.push_back(Action{Action::kScan, first, first + width});
      for (int k = 0; k < 8 && !deletedNumbers.empty(); ++k)
        d.script.push_back(
            Action{Action::kFind,
                   deletedNumbers[pick(
                       0, static_cast<int>(deletedNumbers.size()) - 1)],
                   0});
    } else {
      d.script.push_back(Action{Action::kFind, q, 0});
      if (chance(30)) d.script.push_back(Action{Action::kFind, q, 0});
    }
  }
  return d;
}

void ChainMemoryTest::ExpectSameForSeeds(uint32_t seeds) {
  for (uint32_t seed = 1; seed <= seeds; ++seed) {
    tree_.Reset();
    files_.badByte = -1;
    files_.lockFrom = files_.lockTo = -1;
    files_.lockTimes = -1;
    td::HdrBuilder& h = tree_.AddBoard("GAMES");
    Drawn d = DrawFile(seed, h, files_);
    tree_.Write();
    ExpectSame(d.script, d.what);
    if (HasFailure()) return;  // one seed's story is enough to read
  }
}

TEST_F(ChainMemoryTest, RandomFilesAgreeWithThePlainWalk) {
  ExpectSameForSeeds(160);
}

// The same files and scripts with budgets far below what the files need:
// held at that (so that runs are read record by record, walks go on
// without remembering, and a wide scan reads the file in windows of a few
// records), or raised to fit the file.
TEST_F(ChainMemoryTest, RandomFilesAgreeUnderSmallBudgets) {
  struct Case {
    const char* what;
    Budgets budgets;
  };
  // One run of copies (1,024 records of 256 bytes), 64 steps.
  const Case cases[] = {
      {"held below the file", {16 << 10, 0, 64, 0}},
      {"held below the file, scanned in windows of 16 records",
       {1 << 10, 0, 16, 0}},
      {"raised to fit the file", {16 << 10, 64 << 20, 64, 1 << 20}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    budgets_ = c.budgets;
    ExpectSameForSeeds(40);
    if (HasFailure()) return;
  }
}

// A base larger than the budgets: the scan finds what the plain scan
// finds and never reads more than it. Raised to fit, the budgets have the
// file read once; held below it, the runs beyond them are read record by
// record, never again and again.
TEST_F(ChainMemoryTest, LargeBasesReadNoMoreThanThePlainScan) {
  constexpr int32_t kMessages = 20000;  // 5 MB, 20 runs, chains of ~20
  td::HdrBuilder& h = tree_.AddBoard("GAMES");
  for (int32_t n = 1; n <= kMessages; ++n)
    h.AddMessage(n, n == kMessages - 3 ? 0 : 1);
  tree_.Write();
  const int64_t fileBytes = 8332 + int64_t{kMessages} * 256;
  auto scan = [&](ChainMemoryMode mode, const Budgets& b) {
    return RunInChild([&] {
      StartAndOpen();
      SetChainMemoryMode(mode);
      if (b.copyBytes != 0)
        SetChainMemoryBudgets(b.copyBytes, b.copyCeiling, b.steps,
                              b.stepCeiling);
      files_.hdrBytesRead = 0;
      int32_t at = 0;
      bool found = FindUnexportedMessage(1, kMessages, &at);
      Note(found ? std::to_string(at) : "none");
      Note(std::to_string(files_.hdrBytesRead));
    });
  };
  auto bytesOf = [](const Outcome& o) {
    size_t nl = o.transcript.find('\n');
    return std::stoll(o.transcript.substr(nl + 1));
  };
  Outcome plain = scan(ChainMemoryMode::kNever, {});
  ASSERT_EQ(plain.exitCode, 0) << plain.stderrText;
  ASSERT_EQ(plain.transcript.substr(0, plain.transcript.find('\n')),
            std::to_string(kMessages - 3));
  struct Case {
    const char* what;
    Budgets budgets;
    bool fitsFile;
  };
  const Case cases[] = {
      {"the program's own", {}, true},
      {"raised to fit", {16 << 10, 64 << 20, 100, 1 << 20}, true},
      {"held below the file", {64 << 10, 0, 2000, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome fast = scan(ChainMemoryMode::kAdaptive, c.budgets);
    ASSERT_EQ(fast.exitCode, 0) << fast.stderrText;
    EXPECT_EQ(fast.transcript.substr(0, fast.transcript.find('\n')),
              std::to_string(kMessages - 3));
    EXPECT_LE(bytesOf(fast), bytesOf(plain));
    // The file once, its tables and the headers read at the opening.
    if (c.fitsFile) {
      EXPECT_LE(bytesOf(fast), fileBytes + 16384);
    }
  }
}

// A scan over a base where every head and link names a record of the file
// is settled by reading the file straight through: with nothing to export,
// with the few messages not exported looked up (deep in their chains, or
// behind a record of the same number), and where it cannot be settled so
// (too many such messages, a link out of the file, a run held locked, a
// cycle on the way), by the scan through the chains. Each as the plain
// scan ends, with the position cache left empty (the lookups after it of
// records marked 0xFF would answer through a cache that held them), under
// budgets that copy the file and under budgets that leave the file to be
// read past them and scanned in windows.
TEST_F(ChainMemoryTest, StreamedScansAgreeWithThePlainWalk) {
  constexpr int32_t kMessages = 6000;
  struct Case {
    const char* what;
    std::function<void(td::HdrBuilder&)> damage;
  };
  const Case cases[] = {
      {"all exported", [](td::HdrBuilder&) {}},
      {"an old message deep in its chain",
       [](td::HdrBuilder& h) { h.Record(5).exportMark = 0; }},
      {"the newest and one in the middle",
       [](td::HdrBuilder& h) {
         h.Record(kMessages).exportMark = 0;
         h.Record(kMessages / 2).exportMark = 0;
       }},
      {"behind an exported record of its number",
       [](td::HdrBuilder& h) { h.AddMessage(4000, 0); }},
      {"more than can be looked up one by one",
       [](td::HdrBuilder& h) {
         for (int32_t r = 1000; r < 5500; ++r) h.Record(r).exportMark = 0;
       }},
      {"a link past the end",
       [](td::HdrBuilder& h) { h.OverrideLink(4000, kMessages + 5000); }},
      {"a link past the end behind mail",
       [](td::HdrBuilder& h) {
         h.Record(3).exportMark = 0;
         h.OverrideLink(4000, kMessages + 5000);
       }},
      {"a cycle on the way to the mail",
       [](td::HdrBuilder& h) {
         h.Record(9).exportMark = 0;
         h.OverrideLink(9 + 1024 * 2, 9 + 1024 * 4);
       }},
      {"a head out of the file",
       [](td::HdrBuilder& h) { h.OverrideBucket(17, -3); }},
      {"links forward across the file, behind mail",
       [](td::HdrBuilder& h) {
         h.Record(40).exportMark = 0;
         h.OverrideLink(40 + 1024 * 3, 5990);
         h.OverrideLink(7 + 1024 * 2, 5000 + 7);
         h.Record(7).exportMark = 0;
       }},
      {"mail behind an exported record of its number",
       [](td::HdrBuilder& h) {
         const int32_t r = h.AddMessage(4000, 1);
         h.Record(4000).exportMark = 0;
         h.OverrideLink(4000 + 1024, r);
         h.OverrideLink(r, 4000);
       }},
      {"a loop of two records deep in a chain",
       [](td::HdrBuilder& h) {
         h.OverrideLink(300 + 1024, 300 + 1024 * 2);
         h.Record(300).exportMark = 0;
       }},
  };
  // The program's own; 2,048 records' copies, the file read past them and
  // scanned in windows of 16 Ki; copies below one run, windows of 16 records.
  const Budgets budgets[] = {{}, {16 << 10, 0, 500, 0}, {1 << 10, 0, 16, 0}};
  for (const Budgets& b : budgets) {
    for (const Case& c : cases) {
      for (bool locked : {false, true}) {
        SCOPED_TRACE(std::string(c.what) +
                     (locked ? ", a run held locked a while" : "") +
                     (b.copyBytes != 0 ? ", small budgets" : ""));
        tree_.Reset();
        files_.badByte = -1;
        files_.lockFrom = files_.lockTo = -1;
        files_.lockTimes = -1;
        if (locked) {
          files_.lockFrom = 8332 + int64_t{256} * 3000;
          files_.lockTo = files_.lockFrom + 1;
          files_.lockTimes = 2;
        }
        budgets_ = b;
        td::HdrBuilder& h = tree_.AddBoard("GAMES");
        std::vector<Action> script = {{Action::kScan, 1, kMessages + 10}};
        for (int32_t n = 1; n <= kMessages; ++n) {
          const bool deleted = n % 997 == 0;
          h.AddMessage(n, 1, deleted ? 0xFF : 0);
          if (deleted) script.push_back(Action{Action::kFind, n, 0});
        }
        c.damage(h);
        tree_.Write();
        ExpectSame(script, c.what);
        if (HasFailure()) return;
      }
    }
  }
}

// Bucket 17 heads a place inside the bucket tables that reads as an
// exported record numbered above every other, linked to record `top`.
void HeadIntoTheTables(td::HdrBuilder& h, int32_t top) {
  td::Bytes number(4), link(4);
  td::PutInt32(number, 0, INT32_MAX);
  td::PutInt32(link, 0, top);
  h.Poke(-3, td::kRecMsgNumber, number);
  h.Poke(-3, td::kRecMsgNumberLink, link);
  h.Poke(-3, td::kRecExportMark, {1, 0});
  h.OverrideBucket(17, -3);
}

// A damaged file whose every bucket heads one list of all its records: the
// chains share their tails, so that the steps they would take together are
// many times the file's records, and the memory cannot hold them where the
// records alone would fit. One head leads into the bucket tables, so that
// the read straight through leaves the scan to the chains.
TEST_F(ChainMemoryTest, ChainsSharingOneListAgreeWithThePlainWalk) {
  constexpr int32_t kMessages = 600;
  struct Case {
    const char* what;
    std::function<void(td::HdrBuilder&)> damage;
  };
  const Case cases[] = {
      {"all exported", [](td::HdrBuilder&) {}},
      {"mail in the middle of the list",
       [](td::HdrBuilder& h) { h.Record(300).exportMark = 0; }},
      {"mail at the end of the list",
       [](td::HdrBuilder& h) { h.Record(1).exportMark = 0; }},
      {"the list comes round to its top",
       [](td::HdrBuilder& h) {
         h.OverrideLink(1, kMessages);
         h.Record(2).exportMark = 0;
       }},
  };
  const Budgets budgets[] = {{}, {16 << 10, 0, 500, 0}, {1 << 10, 0, 16, 0}};
  for (const Budgets& b : budgets) {
    for (const Case& c : cases) {
      for (bool locked : {false, true}) {
        SCOPED_TRACE(std::string(c.what) +
                     (locked ? ", a record held locked a while" : "") +
                     (b.copyBytes != 0 ? ", small budgets" : ""));
        tree_.Reset();
        files_.badByte = -1;
        files_.lockFrom = files_.lockTo = -1;
        files_.lockTimes = -1;
        if (locked) {
          files_.lockFrom = 8332 + int64_t{256} * 200;
          files_.lockTo = files_.lockFrom + 1;
          files_.lockTimes = 2;
        }
        budgets_ = b;
        td::HdrBuilder& h = tree_.AddBoard("GAMES");
        for (int32_t n = 1; n <= kMessages; ++n) {
          h.AddMessage(n, 1);
          h.OverrideLink(n, n - 1);
        }
        for (int k = 0; k < td::kHdrBuckets; ++k)
          h.OverrideBucket(k, kMessages);
        HeadIntoTheTables(h, kMessages);
        c.damage(h);
        tree_.Write();
        ExpectSame({{Action::kScan, 1, kMessages + 10},
                    {Action::kReopen},
                    {Action::kScan, 100, 900},
                    {Action::kFind, 299, 0}},
                   c.what);
        if (HasFailure()) return;
      }
    }
  }
}

// The same shape in a file of more records than the memory holds chains
// of that length: a scan walks each bucket's chain about once, as for a
// sound file of the same size, and asks the size no more than a few times.
// So too a narrow range below a list that comes round, under budgets that
// no file fits, where every lookup would walk the whole round.
TEST_F(ChainMemoryTest, ChainsSharingOneListCostAWalkABucket) {
  constexpr int32_t kMessages = 5200;
  struct Case {
    const char* what;
    Budgets budgets;
    int32_t below;  // numbers 1..below are not in the list
    int32_t first, last;
    const char* answer;
  };
  const Case cases[] = {
      {"a wide range", {}, 0, 1, kMessages + 10, "found 5190"},
      {"a narrow range below a round",
       {1 << 10, 0, 16, 0},
       1000,
       1,
       1000,
       "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tree_.Reset();
    td::HdrBuilder& h = tree_.AddBoard("GAMES");
    for (int32_t n = 1; n <= kMessages; ++n) {
      h.AddMessage(c.below + n, 1);
      h.OverrideLink(n, n - 1);
    }
    if (c.below != 0) h.OverrideLink(1, kMessages);
    for (int k = 0; k < td::kHdrBuckets; ++k) h.OverrideBucket(k, kMessages);
    HeadIntoTheTables(h, kMessages);
    h.Record(5190).exportMark = 0;
    tree_.Write();
    Outcome o = RunInChild([&] {
      StartAndOpen();
      SetChainMemoryMode(ChainMemoryMode::kAdaptive);
      const Budgets& b = c.budgets;
      if (b.copyBytes != 0)
        SetChainMemoryBudgets(b.copyBytes, b.copyCeiling, b.steps,
                              b.stepCeiling);
      int32_t at = 0;
      const bool found = FindUnexportedMessage(c.first, c.last, &at);
      const MessageBaseCost cost = MessageBaseCostSinceOpen();
      Note(found ? "found " + std::to_string(at) : "none");
      Note(std::to_string(cost.steps) + " " + std::to_string(cost.sizeChecks));
    });
    ASSERT_EQ(o.exitCode, 0) << o.stderrText;
    std::istringstream in(o.transcript);
    std::string answer;
    int64_t steps = 0, sizeChecks = 0;
    std::getline(in, answer);
    in >> steps >> sizeChecks;
    EXPECT_EQ(answer, c.answer);
    EXPECT_LE(steps, int64_t{td::kHdrBuckets} * (kMessages + 2) + 4 * kMessages)
        << o.transcript;
    EXPECT_LE(sizeChecks, 8) << o.transcript;
  }
}

// A header that gives the records a size of 0: every record reads as
// zeros, number 0 and no link, and only 0 can be found, where bucket 0
// has a head.
TEST_F(ChainMemoryTest, RecordsOfNoSizeAgreeWithThePlainWalk) {
  struct Case {
    const char* what;
    int32_t first, last;
    bool headAtZero;
  };
  const Case cases[] = {
      {"a range holding 0", -5, 3000, true},
      {"a range holding 0, bucket 0 empty", -5, 3000, false},
      {"a range above 0", 1, 3000, true},
  };
  const Budgets budgets[] = {{}, {1 << 10, 0, 16, 0}};
  for (const Budgets& b : budgets) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) +
                   (b.copyBytes != 0 ? ", small budgets" : ""));
      tree_.Reset();
      files_.badByte = -1;
      files_.lockFrom = files_.lockTo = -1;
      budgets_ = b;
      td::HdrBuilder& h = tree_.AddBoard("GAMES");
      for (int32_t n = 1; n <= 40; ++n) h.AddMessage(n * 3, 1);
      if (!c.headAtZero) h.OverrideBucket(0, 0);
      h.SetRange(c.first, c.last);
      tree_.Write();
      const std::string path = tree_.Host("MSGS\\GAMES.HDR");
      td::Bytes bytes = td::ReadFile(path);
      td::PutWord(bytes, datafile_layout::RecordSize.offset, 0);
      td::WriteFile(path, bytes);
      ExpectSame({{Action::kScan, c.first, c.last}, {Action::kFind, 0, 0}},
                 c.what);
      if (HasFailure()) return;
    }
  }
}

// A scan that would reach a bucket past the end of the file stops the
// program there, as the plain scan does, unless an unexported message comes
// first; and a range of two thousand million numbers over a few records
// costs about the reading of the file.
TEST_F(ChainMemoryTest, WideRangesFollowTheRecords) {
  struct Case {
    const char* what;
    int32_t unexportedAt;  // 0: none
    int32_t badBucket;     // -1: none
    bool found;
    int exitCode;
    int32_t badHead = 9999;  // the bad bucket's head
  };
  const Case cases[] = {
      {"all exported", 0, -1, false, 0},
      {"one unexported near the end", 299 * 7, -1, true, 0},
      {"a bucket past the end, nothing before it", 0, 500, false, 2},
      {"an unexported message before the bad bucket", 49 * 7, 500, true, 0},
      {"a bucket that heads a place inside the tables", 0, 500, false, 0, -5},
  };
  // The program's budgets, and budgets that no file fits: the file is then
  // read in windows of 16 records.
  const Budgets budgets[] = {{}, {1 << 10, 0, 16, 0}};
  for (const Budgets& b : budgets)
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) +
                   (b.copyBytes != 0 ? ", in windows" : ""));
      tree_.Reset();
      td::HdrBuilder& h = tree_.AddBoard("GAMES");
      for (int32_t n = 1; n <= 300; ++n)
        h.AddMessage(n * 7, n * 7 == c.unexportedAt ? 0 : 1);
      if (c.badBucket >= 0) h.OverrideBucket(c.badBucket, c.badHead);
      tree_.Write();
      Outcome o = RunInChild([&] {
        StartAndOpen();
        SetChainMemoryMode(ChainMemoryMode::kAdaptive);
        if (b.copyBytes != 0)
          SetChainMemoryBudgets(b.copyBytes, b.copyCeiling, b.steps,
                                b.stepCeiling);
        auto t0 = std::chrono::steady_clock::now();
        int32_t at = 0;
        bool found = FindUnexportedMessage(1, INT32_MAX, &at);
        double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
                .count();
        Note(std::string(found ? "found " + std::to_string(at) : "none") +
             (s < 5 ? "" : " slow"));
      });
      EXPECT_EQ(o.exitCode, c.exitCode);
      if (c.exitCode == 2) {
        EXPECT_NE(o.stderrText.find("READ Error 100 on file"),
                  std::string::npos)
            << o.stderrText;
      } else {
        EXPECT_EQ(
            o.transcript,
            std::string(c.found ? "found " + std::to_string(c.unexportedAt)
                                : "none") +
                "\nreturned\n");
      }
    }
}

// A scan of the whole 32-bit range over a header file of three records
// (9 KB) costs about the same few calls whether its chains are sound or
// end in cycles: in one bucket, in every bucket, or through "records" that
// lie inside the bucket tables, also where the header puts record 1 a
// thousand million bytes on. A cycle's miss is worked out once, not again
// for each of the millions of numbers of its bucket, and a cycle is known
// by the records a link can reach inside the file. The size of the file may
// be asked for only a few times, and the file read only a few dozen times;
// past that the asking or the reading fails, which ends the program.
TEST_F(ChainMemoryTest, CyclesCostNoMoreThanSoundChains) {
  using Op = FaultFileService::Op;
  constexpr int kSizeChecks = 8;
  // A sound file's scan costs 4 calls here, its opening read done before.
  constexpr int kCalls = 16;
  // Records 1, 2, 3 hold 3102, 2078 and 30: bucket 30's chain, in order.
  auto sound = [](td::HdrBuilder& h) {
    h.AddMessage(30, 1);
    h.AddMessage(2078, 1);
    h.AddMessage(3102, 1);
  };
  // Two places inside the key-1 table (7820 and 7564) read as records -1
  // and -2, each linking to the other, numbers above every other.
  auto tableCycle = [](td::HdrBuilder& h) {
    auto le = [](int32_t v) {
      td::Bytes b(4);
      td::PutInt32(b, 0, v);
      return b;
    };
    for (int32_t rec : {-1, -2}) {
      h.Poke(rec, td::kRecMsgNumber, le(INT32_MAX));
      h.Poke(rec, td::kRecMsgNumberLink, le(rec == -1 ? -2 : -1));
    }
  };
  struct Case {
    const char* what;
    std::function<void(td::HdrBuilder&)> damage;
    const char* answer;
    int32_t firstRecordPos = 0;  // 0: the built one
    uint16_t recordSize = 256;
    int extraCalls =
        0;  // region tests and reads of records with no copy, once each
  };
  // Record 1 at 7820 + 2^30: the places of 7820 and 7564 are those of
  // records 1 - 2^22 and -2^22.
  constexpr int32_t kFarFirst = 7820 + (1 << 30);
  constexpr int32_t kFarInTables = 1 - (1 << 22);
  const Case cases[] = {
      {"sound", [](td::HdrBuilder&) {}, "none"},
      {"one chain ends in a cycle",
       [](td::HdrBuilder& h) { h.OverrideLink(1, 3); }, "none"},
      {"a record links to itself",
       [](td::HdrBuilder& h) { h.OverrideLink(1, 1); }, "none"},
      {"every bucket leads into one cycle",
       [](td::HdrBuilder& h) {
         h.OverrideLink(1, 3);
         for (int b = 0; b < td::kHdrBuckets; ++b) h.OverrideBucket(b, 3);
       },
       "none"},
      {"every bucket but one leads into the tables, the one holds mail",
       [&](td::HdrBuilder& h) {
         h.Record(1).exportMark = 0;
         tableCycle(h);
         for (int b = 0; b < td::kHdrBuckets; ++b)
           if (b != 30) h.OverrideBucket(b, -1);
       },
       "found 30"},
      {"the chains end in the bucket tables",
       [&](td::HdrBuilder& h) {
         tableCycle(h);
         h.OverrideLink(1, -1);
         for (int b = 0; b < td::kHdrBuckets; ++b)
           if (b != 30) h.OverrideBucket(b, b % 2 == 0 ? -1 : 3);
       },
       "none"},
      {"record 1 far beyond the end, a cycle in the tables",
       [&](td::HdrBuilder& h) {
         auto le = [](int32_t v) {
           td::Bytes b(4);
           td::PutInt32(b, 0, v);
           return b;
         };
         h.Poke(-1, td::kRecMsgNumber, le(INT32_MAX));
         h.Poke(-1, td::kRecMsgNumberLink, le(kFarInTables - 1));
         h.Poke(-2, td::kRecMsgNumber, le(INT32_MAX));
         h.Poke(-2, td::kRecMsgNumberLink, le(kFarInTables));
         // Exported, or INT32_MAX would be a hit.
         for (int32_t rec : {-1, -2}) h.Poke(rec, td::kRecExportMark, {1, 0});
         for (int b = 0; b < td::kHdrBuckets; ++b)
           h.OverrideBucket(b, kFarInTables);
       },
       "none", kFarFirst},
      // 16-byte records: 250 places in the key-1 table, each linking to the
      // next and the last back to the first, and every bucket but 30 leads
      // there. More steps than the file has records; each place read once.
      {"a long cycle of short records in the tables",
       [](td::HdrBuilder& h) {
         constexpr int32_t kPlaces = 250;
         for (int32_t k = 1; k <= kPlaces; ++k) {
           td::Bytes number(4), link(4);
           td::PutInt32(number, 0, INT32_MAX);
           td::PutInt32(link, 0, k < kPlaces ? -(k + 1) : -1);
           h.Poke(-k, td::kRecMsgNumber, number);
           h.Poke(-k, td::kRecMsgNumberLink, link);
         }
         for (int b = 0; b < td::kHdrBuckets; ++b)
           if (b != 30) h.OverrideBucket(b, -1);
       },
       "found 30", 0, 16, 2 * 250},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tree_.Reset();
    td::HdrBuilder& h = tree_.AddBoard("GAMES");
    h = td::HdrBuilder(c.recordSize);
    sound(h);
    c.damage(h);
    h.SetRange(INT32_MIN, INT32_MAX);
    tree_.Write();
    if (c.firstRecordPos != 0) {
      const std::string path = tree_.Host("MSGS\\GAMES.HDR");
      td::Bytes bytes = td::ReadFile(path);
      td::PutInt32(bytes, datafile_layout::FirstRecordPos.offset,
                   c.firstRecordPos);
      td::WriteFile(path, bytes);
    }
    Outcome o = RunInChild([&] {
      StartAndOpen();
      SetChainMemoryMode(ChainMemoryMode::kAdaptive);
      files_.ResetCounts();
      files_.Fail(Op::kSize, io::kReadPastEnd, FaultFileService::kForever,
                  kSizeChecks);
      files_.Fail(Op::kReadAt, io::kReadPastEnd, FaultFileService::kForever,
                  kCalls + c.extraCalls);
      int32_t at = 0;
      bool found = FindUnexportedMessage(INT32_MIN, INT32_MAX, &at);
      CloseMessageBase();
      // The shared flock around a transfer goes with its read, counted
      // already.
      int calls = 0;
      for (size_t op = 0; op < static_cast<size_t>(Op::kCount); ++op)
        if (static_cast<Op>(op) != Op::kBeginTransfer)
          calls += files_.Calls(static_cast<Op>(op));
      Note(found ? "found " + std::to_string(at) : "none");
      Note(std::to_string(calls));
    });
    ASSERT_EQ(o.exitCode, 0) << o.stderrText;
    EXPECT_EQ(o.transcript.substr(0, o.transcript.find('\n')), c.answer);
    const size_t nl = o.transcript.find('\n');
    EXPECT_LE(std::stoi(o.transcript.substr(nl + 1)), kCalls + c.extraCalls);
  }
}

// The copies keep a record's link with the walk's two flags packed below
// it, and leave a record whose link does not fit to be read with ReadAt:
// links around that edge, and marks whose low byte or low bit is 0 beside a
// record marked 0xFF, give what the plain walk gives, on a scan and on
// lookups (each script alone, since a wild link may end the program).
TEST_F(ChainMemoryTest, LinksAtTheEdgeOfTheCopiesAgree) {
  const int32_t links[] = {(1 << 30) - 2, (1 << 30) - 1, 1 << 30, INT32_MAX, -1,
                           INT32_MIN};
  for (int32_t link : links) {
    const std::vector<std::vector<Action>> scripts = {
        {{Action::kScan, 1, 5000}, {Action::kFind, 1029, 0}},
        {{Action::kFind, 3077, 0},
         {Action::kFind, 2053, 0},
         {Action::kFind, 5, 0}},
    };
    for (const std::vector<Action>& script : scripts) {
      tree_.Reset();
      td::HdrBuilder& h = tree_.AddBoard("GAMES");
      // One bucket's chain, newest first: 3077, 2053, 1029, 5.
      h.AddMessage(5, 0);
      h.AddMessage(1029, 0x100);
      h.AddMessage(2053, 0x8000, 0xFF);
      h.AddMessage(3077, 2);
      for (int32_t n = 6; n < 1024; n += 7) h.AddMessage(n, n % 3 == 0 ? 0 : 1);
      h.OverrideLink(3, link);  // 2053's link
      tree_.Write();
      ExpectSame(script, "link " + std::to_string(link));
      if (HasFailure()) return;
    }
  }
}

// The file is live: a record the memory holds that a node has since reused
// is noticed on the cache path, and the chain is walked afresh.
TEST_F(ChainMemoryTest, ARewrittenRecordDropsTheMemory) {
  td::HdrBuilder& h = tree_.AddBoard("GAMES");
  h.AddMessage(30);
  h.AddMessage(2078);
  h.AddMessage(3102);
  tree_.Write();
  Outcome o = RunInChild([&] {
    StartAndOpen();
    SetChainMemoryMode(ChainMemoryMode::kAlways);
    MessageHeader buf;
    Note(std::to_string(FindMessageHeader(buf, 2078)));
    // Record 2 now holds 9999; 2078 was written anew as record 4.
    td::HdrBuilder moved;
    moved.AddMessage(30);
    moved.AddMessage(9999);
    moved.AddMessage(3102);
    moved.AddMessage(2078);
    moved.Write(tree_.Host("MSGS\\GAMES.HDR"));
    Note(std::to_string(FindMessageHeader(buf, 2078)));
    Note(std::to_string(FindMessageHeader(buf, 9999)));
  });
  EXPECT_EQ(o.exitCode, 0) << o.stderrText;
  EXPECT_EQ(o.transcript, "2\n4\n2\nreturned\n");
}

}  // namespace
}  // namespace torvex
