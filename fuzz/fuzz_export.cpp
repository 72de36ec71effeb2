// The whole EXPORT pass, as the program runs it, over a small BBS tree made
// from the input: CONFIG.SL2, SUBBOARD.SL2 (with or without a current
// SUBBOARD.SQX), a few .HDR files, ECHOES.LST, SLEXPORT.BAT and the pass's
// memory FSTEXPRT.MEM, which the passes themselves write.
//
// Input: a flags byte, four bytes of the injected fault, then sections:
//   ECHOES.LST (empty: one line per subboard, and a name that is none),
//   SLEXPORT.BAT (empty: the export dialog's entry of every subboard),
//   a raw .HDR file for the first subboard (empty: the one its messages make),
// and last the subboards: for each, a byte whose low 3 bits are the name's
// length - 1 and bit 3 says "no .HDR file", the name's bytes (mapped to
// letters and digits), a count byte (mod 16), and per message 3 bytes: its
// number (16 bits, little-endian) and a byte whose bit 0 is its export mark
// and bit 1 keeps it out of the hash chains. At most 6 subboards.
//   flags bit 0  SUBBOARD.SQX written current beside SUBBOARD.SL2
//   flags bit 1  no expanded memory (the block store uses TEMPF.$$$)
//   flags bit 2  the fault run (below)
//   flags bit 3  verbose
//   flags bit 4  the host's cache holds no file: the passes fetch ahead
//   bits 5-6     CONFIG.SL2's wait method (the clock of a wait for a locked
//                region): 0, 1, 2, or 7, which is none of them
// The fault: an operation (mod the file service's operations), a result
// code (from the DOS codes the host gives), the calls that pass first and
// how many fail (0: for good).
//
// The runs, all on the same tree:
//   1. the reference: --full, every lookup a plain walk from its bucket;
//   2. a pass with its memory and the program's chain memory, which writes
//      FSTEXPRT.MEM; 3. the same again, which takes the unchanged echoes
//      from that memory;
//   then the last subboard's first message changes its export mark, and
//   4. a pass with the memory, 5. the reference again, on the changed tree;
//   6. with flags bit 2, a pass with the memory through the file service
//      that fails as the fault says.
// Checked: runs 1 to 3 end with the same code and the same FSTEXPRT.BAT, and
// so do 4 and 5; every run leaves the BBS's files (all but FSTEXPRT.* and
// SUBBOARD.SQX) as they were and no temporary file; the file service's
// calls of every run stay within a budget linear in the tree's size (more
// is a finding: a pass whose cost runs away from its files); in the fault
// run, an end with 0 gives the reference's FSTEXPRT.BAT, and any other end
// leaves one whose lines are the reference's, in its order, some left out
// (a pass that stops puts in place the whole entries it has written).
//
// Documented ends: 0, 65 (an echo left out), 66 (an input that does not
// open), 73 (FSTEXPRT.BAT cannot be made), 1 (CONFIG.SL2 of another version),
// and the run-time error stops (2 to 33, 100 to 106, 200 to 217); in the
// fault run also 75 and 77, the guard's.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "app/fastexport.h"
#include "app/options.h"
#include "app/passmemory.h"
#include "bbs/config/config.h"
#include "bbs/msgbase/msgbase.h"
#include "bbs_tree.h"
#include "harness.h"
#include "input.h"
#include "platform/runtime.h"

using namespace torvex;
using namespace torvex::fuzz;
namespace fs = std::filesystem;
using Op = FaultFileService::Op;

namespace {

constexpr size_t kMaxBoards = 6;
constexpr int kMaxMessages = 16;
// The host's DOS codes a fault may give.
constexpr int kFaultCodes[] = {2, 3, 4, 5, 6, 15, 29, 30, 32, 33, 100, 101, 103};

enum Phase : uint8_t {
  kReference,   // --full, plain walks
  kRemember,    // with the memory
  kChanged,     // with the memory, after the change
  kFault,       // with the memory, a fault injected
};

struct Message {
  int32_t number;
  uint16_t mark;
  bool chained;
};

struct Board {
  std::string name;
  bool hdr = true;
  std::vector<Message> messages;
};

struct Input {
  uint8_t flags = 0;
  uint8_t faultOp = 0, faultCode = 0, faultSkip = 0, faultTimes = 0;
  std::string echoes, slexport, rawHdr;
  std::vector<Board> boards;
  bool faultRun() const { return flags & 4; }
};

Input Decode(const uint8_t* data, size_t size) {
  InputReader in(data, size);
  Input x;
  x.flags = in.Byte();
  x.faultOp = in.Byte();
  x.faultCode = in.Byte();
  x.faultSkip = in.Byte();
  x.faultTimes = in.Byte();
  x.echoes = std::string(in.Section());
  x.slexport = std::string(in.Section());
  x.rawHdr = std::string(in.Section());
  static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string_view left = in.Rest();
  while (x.boards.size() < kMaxBoards && !left.empty()) {
    InputReader r(reinterpret_cast<const uint8_t*>(left.data()), left.size());
    Board board;
    uint8_t head = r.Byte();
    board.hdr = !(head & 8);
    for (int i = 0; i <= (head & 7); ++i) board.name += kLetters[r.Byte() % 36];
    int count = r.Byte() % kMaxMessages;
    for (int i = 0; i < count; ++i) {
      uint16_t n = r.Byte();
      n |= static_cast<uint16_t>(r.Byte() << 8);
      uint8_t m = r.Byte();
      board.messages.push_back({static_cast<int32_t>(n & 0x0FFF) - 16,
                                static_cast<uint16_t>(m & 1), !(m & 2)});
    }
    x.boards.push_back(board);
    left = r.Rest();
  }
  return x;
}

// The tree of the input, laid out in the work directory.
void LayOut(const Input& x, testdata::BbsTree& t) {
  t.writeIndex = x.flags & 1;
  static const uint8_t kWaitMethods[4] = {0, 1, 2, 7};
  t.waitMethod = kWaitMethods[(x.flags >> 5) & 3];
  std::vector<std::string> echoes;
  for (const Board& b : x.boards) {
    if (!b.hdr) {
      t.AddBoardWithoutHdr(b.name);
    } else {
      testdata::HdrBuilder& h = t.AddBoard(b.name);
      for (const Message& m : b.messages) {
        if (m.chained)
          h.AddMessage(m.number, m.mark);
        else
          h.AddUnlinked(m.number, m.mark);
      }
    }
    echoes.push_back(b.name);
    if (x.slexport.empty()) t.AddExportEntry(b.name, "C:\\MAIL\\" + b.name);
  }
  echoes.push_back("NOTABORD");
  if (x.echoes.empty())
    t.echoes = echoes;
  else
    t.rawEchoes = x.echoes;
  if (!x.slexport.empty()) t.rawSlexport = x.slexport;
  t.Write();
  if (!x.rawHdr.empty() && !x.boards.empty() && x.boards[0].hdr)
    PutFile("MSGS/" + x.boards[0].name + ".HDR", x.rawHdr);
}

// Every file of the work directory by its path.
std::map<std::string, std::string> Snapshot() {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(WorkPath(""), ec)) {
    if (!e.is_regular_file()) continue;
    std::ifstream f(e.path(), std::ios::binary);
    files[fs::relative(e.path(), WorkPath("")).string()] =
        std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }
  return files;
}

// The BBS's files: what no pass may change.
std::map<std::string, std::string> BbsFiles() {
  std::map<std::string, std::string> files = Snapshot();
  std::erase_if(files, [](const auto& kv) {
    const std::string& n = kv.first;
    return n.starts_with("FSTEXPRT.") || n.ends_with("SUBBOARD.SQX") ||
           n.starts_with("TEMPF.");
  });
  return files;
}

bool TempLeft() {
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(WorkPath(""), ec))
    if (e.path().filename().string().find(".~") != std::string::npos) return true;
  return false;
}

// The plain walk looks up every number of a subboard's range; a raw .HDR
// may claim any range, and one wider than this makes the reference a --full
// pass with the program's own lookups.
constexpr int64_t kPlainWalkWidth = 4096;

bool PlainWalkFits(const Input& x) {
  if (x.rawHdr.empty() || x.boards.empty() || !x.boards[0].hdr) return true;
  auto at = [&](size_t pos) -> int64_t {
    pos += testdata::kHdrSubboardHeaderPos;
    if (pos + 4 > x.rawHdr.size()) return 0;
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(x.rawHdr[pos + i]);
    return static_cast<int32_t>(v);
  };
  return at(testdata::kSbhLastMessage) - at(testdata::kSbhFirstMessage) <= kPlainWalkWidth;
}

// The budget of a run's file-service calls: linear in the tree.
size_t g_budget = 0;
FaultFileService* g_counted = nullptr;

void CheckBudget() {
  if (g_counted == nullptr) return;
  size_t calls = 0;
  std::string each;
  for (size_t op = 0; op < static_cast<size_t>(Op::kCount); ++op) {
    const int n = g_counted->Calls(static_cast<Op>(op));
    calls += static_cast<size_t>(n);
    if (n != 0) each += " " + std::to_string(op) + ":" + std::to_string(n);
  }
  g_counted = nullptr;
  if (calls > g_budget)
    Fail("the pass made " + std::to_string(calls) +
         " file-service calls, over its budget of " + std::to_string(g_budget) +
         " (by operation:" + each + ")");
}

// The run's input: the phase, then the fuzz input.
void Child(const uint8_t* data, size_t size) {
  const Phase phase = static_cast<Phase>(data[0]);
  const Input x = Decode(data + 1, size - 1);
  StartOptions o;
  o.emsPages = (x.flags & 2) ? 0 : 8;
  o.faultFiles = true;
  Services& s = StartProgramModules(o);
  s.faults->uncached = x.flags & 16;
  size_t records = 0;
  for (const Board& b : x.boards) records += b.messages.size() + 1;
  g_budget = 400 + 40 * records + 8 * (x.echoes.size() + x.slexport.size()) +
             x.rawHdr.size() / 4;
  // The reference's plain walks cost what they cost: it has no budget. The
  // check runs first at the end, before the modules close their files.
  const bool plain = phase == kReference && PlainWalkFits(x);
  g_counted = plain ? nullptr : s.faults.get();
  InstallExitHandler(CheckBudget);
  if (phase == kFault) {
    const Op op = static_cast<Op>(x.faultOp % static_cast<uint8_t>(Op::kCount));
    const int code = kFaultCodes[x.faultCode % std::size(kFaultCodes)];
    s.faults->Fail(op, code, x.faultTimes % 4 == 0 ? FaultFileService::kForever : x.faultTimes % 4,
                   x.faultSkip % 32);
  }
  const bool reference = phase == kReference;
  SetChainMemoryMode(plain ? ChainMemoryMode::kNever : ChainMemoryMode::kAdaptive);
  RunOptions options;
  options.exportMode = true;
  options.verbose = x.flags & 8;
  options.full = reference;
  // The reference reads every file and leaves the memory as it was.
  PassWrites writes = WritesOf(options);
  writes.memory = !reference;
  ExportPass pass(*s.platform.files, *s.platform.console, *s.platform.host, options,
                  writes);
  pass.Run();
  CloseConfig();
  pass.Finish();
  Halt(pass.Tally().LeftOut() ? exitcode::kDataError : 0);
}

bool RunTimeError(int code) {
  return (code >= 2 && code <= 33) || (code >= 100 && code <= 106) ||
         (code >= 200 && code <= 217);
}
bool Documented(int code) {
  return code == 0 || code == 1 || code == exitcode::kDataError ||
         code == exitcode::kNoInput || code == exitcode::kCantCreate || RunTimeError(code);
}
bool DocumentedWithFault(int code) {
  return Documented(code) || code == exitcode::kTryAgain || code == exitcode::kNoPermission;
}

struct Outcome {
  int code;
  std::optional<std::string> batch;
};

Outcome Run(Phase phase, const uint8_t* data, size_t size,
            const std::map<std::string, std::string>& bbs) {
  std::string in(1, static_cast<char>(phase));
  in.append(reinterpret_cast<const char*>(data), size);
  const auto* p = reinterpret_cast<const uint8_t*>(in.data());
  Outcome o;
  o.code = RunInChild(p, in.size(), phase == kFault ? DocumentedWithFault : Documented);
  o.batch = GetFile("FSTEXPRT.BAT");
  Check(BbsFiles() == bbs, "a pass changed a file of the BBS");
  Check(!TempLeft(), "a pass left a temporary file");
  return o;
}

std::vector<std::string_view> Lines(std::string_view s) {
  std::vector<std::string_view> lines;
  while (!s.empty()) {
    size_t end = s.find('\n');
    end = end == std::string_view::npos ? s.size() : end + 1;
    lines.push_back(s.substr(0, end));
    s.remove_prefix(end);
  }
  return lines;
}

// Whether every line of part is a line of whole, in the same order.
bool LinesWithin(const std::optional<std::string>& part,
                 const std::optional<std::string>& whole) {
  if (!part || !whole) return part == whole;
  std::vector<std::string_view> w = Lines(*whole);
  size_t i = 0;
  for (std::string_view line : Lines(*part)) {
    while (i < w.size() && w[i] != line) ++i;
    if (i == w.size()) return false;
    ++i;
  }
  return true;
}

void Same(const Outcome& a, const Outcome& b, const char* what) {
  Check(a.code == b.code, (std::string(what) + ": the exit codes differ").c_str());
  Check(a.batch == b.batch, (std::string(what) + ": FSTEXPRT.BAT differs").c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  StartInProcess(Child);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input x = Decode(data, size);
  ClearWorkDir();
  testdata::BbsTree tree(WorkPath(""));
  LayOut(x, tree);
  std::map<std::string, std::string> bbs = BbsFiles();

  const Outcome reference = Run(kReference, data, size, bbs);
  Same(Run(kRemember, data, size, bbs), reference, "a pass that writes its memory");
  Same(Run(kRemember, data, size, bbs), reference, "a pass from its memory");

  // A change to the last subboard's messages, then the memory against the
  // reference again.
  Board* last = x.boards.empty() ? nullptr : &x.boards.back();
  if (last != nullptr && last->hdr && !last->messages.empty() &&
      !(x.boards.size() == 1 && !x.rawHdr.empty())) {
    testdata::HdrBuilder& h = tree.Hdr("MSGS\\" + last->name + ".HDR");
    h.Record(1).exportMark ^= 1;
    h.Write(tree.Host("MSGS\\" + last->name + ".HDR"));
    bbs = BbsFiles();
  }
  const Outcome changed = Run(kChanged, data, size, bbs);
  const Outcome changedReference = Run(kReference, data, size, bbs);
  Same(changed, changedReference, "a pass from its memory after a change");

  if (x.faultRun()) {
    const Outcome fault = Run(kFault, data, size, bbs);
    // A pass that stops puts in place what it has written, whole entries.
    if (fault.code == 0)
      Check(fault.batch == changedReference.batch,
            "a pass that ended well after a fault wrote another FSTEXPRT.BAT");
    else
      Check(LinesWithin(fault.batch, changedReference.batch),
            "a pass that stopped after a fault wrote lines the reference has not");
  }
  return 0;
}
