// A subboard's message base: its .HDR file opened through the subboard
// directory and its range of message numbers scanned as the fast-export pass
// scans it (FindUnexportedMessage), then a few numbers looked up twice (the
// second time through the position cache), and the base closed.
//
// The same is done again under each way of using the chain memory, and the
// answers must agree: the memory (kAdaptive, the program's, and kAlways)
// against the reference that walks from the bucket for every number
// (kNever). The reference looks up every number of the range, so it runs
// only for ranges of at most kReferenceWidth numbers.
//
// Input: a flags byte, a section of int32 message numbers (little-endian) to
// look up, and the rest: the .HDR file of the subboard GAMES.
//   bits 0-1  expanded-memory pages: 8, none (TEMPF.$$$), 1, 64
//   bit 2     a heap too small for the position cache
//   bit 3     the echo asked for in lower case (found ignoring case)
//   bit 4     the reference runs first
//   bit 5     a copy budget below one run of copies: every record is read
//             on its own (and kept beside its step), and a scan reads the
//             file straight through with nothing copied
//   bit 6     (without bit 5) budgets of 16 steps and 1 KB of copies that no
//             file fits: a wide scan that the read straight through cannot
//             settle reads the file in windows of 16 records of 256 bytes
//
// Documented ends: 0; 2 for a read past the end of the file (a header shorter
// than its own header, a bucket or link past the end); 203 when the small
// heap runs out. A READ error that only a later way meets, after an earlier
// one went through the same lookups without one, is a finding. Checked as
// well: a hit holds the number asked for, and neither the .HDR file nor
// SUBBOARD.SL2 is ever written.
//
// Each way is held to a budget of walks, steps and size checks that follows
// the file, not the width of the range (see WatchCost): a damaged file
// whose scan would take minutes is a finding of its own, the run aborted
// with "the lookups cost more than the file allows", not a timeout that
// depends on the machine.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bbs/config/config.h"
#include "bbs/msgbase/msgbase.h"
#include "bbs/subboards/subboards.h"
#include "config_builder.h"
#include "harness.h"
#include "input.h"
#include "platform/byteorder.h"
#include "platform/runtime.h"
#include "subboard_builder.h"

using namespace torvex;
using namespace torvex::fuzz;

namespace {

constexpr int64_t kReferenceWidth = 4096;
constexpr size_t kMaxNumbers = 32;
constexpr int64_t kTime = 1700000000;

struct Fixture {
  std::string config;
  std::string directory;
  std::string index;
};

// CONFIG.SL2 (data in the current directory) and a directory of three
// subboards whose message files lie in the current directory too.
const Fixture& Files() {
  static const Fixture f = [] {
    Fixture x;
    x.config = std::string(AsText(testdata::BuildConfig({})));
    auto dir = testdata::MakeSubboardDirectory(
        testdata::NamedSubboards({"LOCALNET", "GAMES", "NET"}));
    x.directory = std::string(AsText(dir.Serialize()));
    x.index = std::string(AsText(testdata::SubboardIndexFile(dir)));
    return x;
  }();
  return f;
}

int32_t Lookup(int32_t n) {
  MessageHeader buf;
  int32_t r = FindMessageHeader(buf, n);
  if (r != 0) Check(buf.MsgNumber() == n, "a hit holds another number");
  return r;
}

// What a way's scan and lookups may cost, counted by the module and
// watched while they run. A link can reach at most `reach` records of the
// file without a read error, so a chain is walked at most reach + 1 steps
// before it has come round. In each bucket a scan looks at a number only
// when its walk reads a step not read before, or when a step answers it,
// or once when its chain has come round: about 2 * reach + 5 numbers a
// bucket, whatever the range, and it steps to each record of a chain once:
// reach + 2 steps a bucket. On top of that every FindMessageHeader may
// walk twice (the memory's walk, and the plain walk after a record
// changed), stepping through a whole chain each time, and ask the size
// twice. A scan that reads the file straight through may look up each
// message not exported yet once before that (a walk each, and a bounded
// number of steps: 4,096 and four chains' mean length). A scan in windows
// (bit 6) walks each chain once, at most a step per record and one more.
[[noreturn]] void OverBudget(const MessageBaseCost& cost,
                             const MessageBaseCostLimit& limit) {
  Fail("the lookups cost more than the file allows: " +
       std::to_string(cost.walks) + " walks, " + std::to_string(cost.steps) +
       " steps and " + std::to_string(cost.sizeChecks) + " size checks after " +
       std::to_string(cost.finds) + " lookups (budget " +
       std::to_string(limit.walks) + " walks, " + std::to_string(limit.steps) +
       " steps, " + std::to_string(limit.sizeChecks) + " size checks, and " +
       std::to_string(limit.perFind) + " walks and size checks and " +
       std::to_string(limit.stepsPerFind) + " steps more per lookup)");
}

void WatchCost(size_t hdrBytes) {
  const int64_t recordSize = CurrentBase().HdrFile.RecordSize;
  const int64_t reach =
      static_cast<int64_t>(hdrBytes) / (recordSize > 0 ? recordSize : 1) + 2;
  constexpr int64_t kBuckets = 1024, kCacheSlots = 127;
  MessageBaseCostLimit limit;
  limit.walks = kBuckets * (2 * reach + 5) + kCacheSlots + reach;
  // The plain lookups before the memory takes over read 128 records, and
  // the walk under way when they are reached one chain more.
  limit.steps = kBuckets * (reach + 2) + 128 + reach + 2 + 4096 +
                4 * (reach / kBuckets + 2);
  limit.stepsPerFind = 2 * (reach + 2);
  // The size is asked again only by a walk that has read more records than
  // the file was known to hold; such a walk marks its chain as going round,
  // so that no later walk of it asks again: one check a bucket at most.
  limit.sizeChecks = 8 + kBuckets;
  limit.perFind = 2;
  limit.over = OverBudget;
  SetMessageBaseCostLimit(limit);
}

struct Answers {
  bool found = false;
  int32_t number = 0;
  std::vector<int32_t> lookups;
  bool operator==(const Answers&) const = default;
};

// The way the scan is running now; an exit while a later way runs after an
// earlier one finished is a READ error that only the later way met.
int g_way = 0;
void AfterTheWays() {
  if (g_way >= 2) Fail("a READ error that an earlier way did not meet");
}

struct Input {
  uint8_t flags = 0;
  std::vector<int32_t> numbers;
  std::string hdr;
};

Input Decode(const uint8_t* data, size_t size) {
  InputReader in(data, size);
  Input x;
  x.flags = in.Byte();
  std::string_view raw = in.Section();
  for (size_t i = 0; i + 4 <= raw.size() && x.numbers.size() < kMaxNumbers;
       i += 4)
    x.numbers.push_back(
        LoadI32LE(reinterpret_cast<const uint8_t*>(raw.data() + i)));
  x.hdr = std::string(in.Rest());
  return x;
}

void Child(const uint8_t* data, size_t size) {
  const Input x = Decode(data, size);
  static const uint16_t kPages[4] = {8, 0, 1, 64};
  StartOptions options;
  options.emsPages = kPages[x.flags & 3];
  if (x.flags & 4) options.heapBudget = 14 * 1024;
  const PString echo = (x.flags & 8) ? "games" : "GAMES";

  InstallExitHandler(AfterTheWays);  // runs after the modules' handlers
  StartProgramModules(options);
  Check(OpenConfig(), "the fixed CONFIG.SL2 did not open");
  Check(OpenSubboardDirectory(), "the fixed SUBBOARD.SL2 did not open");

  using M = ChainMemoryMode;
  const std::vector<M> ways =
      (x.flags & 0x10) ? std::vector<M>{M::kNever, M::kAdaptive, M::kAlways}
                       : std::vector<M>{M::kAdaptive, M::kAlways, M::kNever};
  // Set for every input: an input run in process keeps the last one's.
  if (x.flags & 0x20)
    SetChainMemoryBudgets(1 << 10, 0, 1 << 20, 0);
  else if (x.flags & 0x40)
    SetChainMemoryBudgets(1 << 10, 0, 16, 0);
  else
    SetChainMemoryBudgets();
  std::vector<Answers> answers;
  for (M mode : ways) {
    SetChainMemoryMode(mode);
    if (!OpenMessageBase(echo)) break;
    WatchCost(x.hdr.size());
    const SubboardHeader& h = CurrentBase().BoardHeader;
    if (mode == M::kNever &&
        static_cast<int64_t>(h.LastMessage()) - h.FirstMessage() >=
            kReferenceWidth) {
      CloseMessageBase();
      continue;
    }
    g_way = answers.empty() ? 1 : 2;
    Answers a;
    a.found =
        FindUnexportedMessage(h.FirstMessage(), h.LastMessage(), &a.number);
    if (!a.found) a.number = 0;
    for (int pass = 0; pass < 2; ++pass)
      for (int32_t n : x.numbers) a.lookups.push_back(Lookup(n));
    CloseMessageBase();
    CloseMessageBase();
    Check(!CurrentBase().HdrFile.IsOpen, "the close left the file open");
    if (!answers.empty() && !(a == answers.front()))
      Fail("the ways of using the chain memory give other answers");
    answers.push_back(a);
  }
  g_way = 0;
  SetChainMemoryMode(ChainMemoryMode::kAdaptive);
  CloseSubboardDirectory();
  Halt(0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  StartInProcess(Child);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Input x = Decode(data, size);
  const Fixture& fx = Files();
  ClearWorkDir();
  PutFile("CONFIG.SL2", fx.config);
  PutFile("SUBBOARD.SL2", fx.directory);
  PutFile("SUBBOARD.SQX", fx.index);
  testdata::SetFileTime(WorkPath("SUBBOARD.SL2"), kTime);
  testdata::SetFileTime(WorkPath("SUBBOARD.SQX"), kTime);
  PutFile("GAMES.HDR", x.hdr);
  RunInChild(data, size, {0, 2, 203});

  Check(GetFile("GAMES.HDR") == x.hdr, "GAMES.HDR was written");
  Check(GetFile("SUBBOARD.SL2") == fx.directory, "SUBBOARD.SL2 was written");
  Check(!FileExists("TEMPF.$$$"), "TEMPF.$$$ was left behind");
  Check(!FileStartingWith("SUBBOARD.SQX.~"),
        "the index's temporary file was left behind");
  if (auto idx = GetFile("SUBBOARD.SQX"))
    Check(idx->size() == fx.index.size(),
          "SUBBOARD.SQX lost or gained entries");
  return 0;
}
