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
// length - 1, bit 3 says "no .HDR file", and in the first subboard's, bits
// 4-7 0xF0 or 0xD0 say "another program holds a write lock (0xF0) or a read
// lock over the whole .HDR for as long as the input runs" (only with
// TORVEX_FUZZ_LOCKS=1 in the environment, see HoldLocks), the name's bytes
// (mapped to letters and digits), a count byte (mod 16), and per message 3
// bytes: its number (16 bits, little-endian) and a byte whose bit 0 is its
// export mark and bit 1 keeps it out of the hash chains. At most 6 subboards.
//   flags bit 0  SUBBOARD.SQX written current beside SUBBOARD.SL2
//   flags bit 1  no expanded memory (the block store uses TEMPF.$$$)
//   flags bit 2  the fault run (below)
//   flags bit 3  verbose
//   flags bit 4  the host's cache holds no file: the passes fetch ahead
//   bits 5-6     CONFIG.SL2's wait method (the clock of a wait for a locked
//                region): 0, 1, 2, or 7, which is none of them
//   flags bit 7  the change round (runs 4 and 5 below) instead of run 3
// The fault: an operation (mod the file service's operations), a result
// code (from the DOS codes the host gives), the calls that pass first and
// how many fail (0: for good; the low 2 bits of the fault's last byte).
// The fault's last byte's bits 2-7 lay the tree out with the paths an
// operator's tree may have, which the host's own file service meets (with
// or without a fault):
//   bit 2  CONFIG.SL2's data path and the subboards' message paths on
//          drive D: ("D:\DATA\", "D:\\MSGS\"), mapped by TORVEX_DRIVE_D
//   bit 3  the tree's directories on disk in lower case ("data", "msgs"):
//          each name the BBS gives is found by reading its directory
//   bit 4  the last subboard's messages on drive E:, which is not mapped
//   bit 5  TORVEX_DRIVE_D names a regular file (no directory), and
//          TORVEX_DRIVE_E a path whose name is too long for the host
//   bit 6  FSTEXPRT.BAT is a directory
//   bit 7  the first subboard's .HDR is a directory
// and the fault's skip byte's bits 5-7 (its low 5 bits are the skip):
//   bit 5  temporary files of other passes beside FSTEXPRT.BAT and
//          FSTEXPRT.MEM: of a process that is gone (a stray, removed), of
//          one that runs, a directory of such a name, and names that only
//          look like one
//   bit 6  the host's file service makes no unnamed files (as on a file
//          system without them): every temporary file has a name
//   bit 7  the host's file service makes no new file at all (as in a
//          directory this user may not write to, which root never meets),
//          and an FSTEXPRT.BAT of an earlier pass is there to rewrite
//
// The runs, all on the same tree:
//   1. the reference: --full, every lookup a plain walk from its bucket;
//   2. a pass with its memory and the program's chain memory, which writes
//      FSTEXPRT.MEM;
//   3. the same again, which takes the unchanged echoes from that memory;
//   then, with flags bit 7 and a subboard to change, the last subboard's
//   first message changes its export mark, and
//   4. a pass with the memory, 5. the reference again, on the changed tree;
//   6. with flags bit 2, a pass with the memory through the file service
//      that fails as the fault says.
// (Runs 4 and 5 on an unchanged tree would repeat runs 3 and 1; and the
// change round costs two passes, so an input asks for it: the fuzzer flips
// the bit as it flips any other, so both kinds run on every tree it makes.)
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
#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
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
constexpr int kFaultCodes[] = {2,  3,  4,  5,   6,   15, 29,
                               30, 32, 33, 100, 101, 103};

enum Phase : uint8_t {
  kReference,  // --full, plain walks
  kRemember,   // with the memory
  kChanged,    // with the memory, after the change
  kFault,      // with the memory, a fault injected
};

struct Message {
  int32_t number;
  uint16_t mark;
  bool chained;
};

struct Board {
  std::string name;
  bool hdr = true;
  uint8_t lock = 0;  // 0, or F_RDLCK / F_WRLCK held by another program
  std::vector<Message> messages;
};

struct Input {
  uint8_t flags = 0;
  uint8_t faultOp = 0, faultCode = 0, faultSkip = 0, faultTimes = 0;
  std::string echoes, slexport, rawHdr;
  std::vector<Board> boards;
  bool faultRun() const { return flags & 4; }
  uint8_t paths() const { return faultTimes & 0xFC; }
  uint8_t temps() const { return faultSkip & 0xE0; }
};

enum : uint8_t {
  kStrayTemps = 0x20,
  kNamedTemps = 0x40,
  kNoNewFiles = 0x80,
};

// The temporary files of other passes (kStrayTemps), by name; a directory
// where the flag says so. 2147483646 is no process id of this host.
struct Planted {
  const char* name;
  bool directory;
};
constexpr Planted kPlanted[] = {
    {"FSTEXPRT.BAT.~2147483646-1", false},
    {"FSTEXPRT.MEM.~2147483646-9", false},
    {"FSTEXPRT.BAT.~1-1", false},
    {"FSTEXPRT.MEM.~2147483646-2", true},
    {"FSTEXPRT.BAT.~0-1", false},
    {"FSTEXPRT.BAT.~12-x", false},
    {"FSTEXPRT.BAT.~99999999999-1", false},
    {"FSTEXPRT.BAT.~5", false},
    {"FSTEXPRT.MEM.~7-", false},
    {"FSTEXPRT.BAT.~7-01", false},
};

bool IsPlanted(const std::string& name) {
  for (const Planted& p : kPlanted)
    if (name == p.name) return true;
  return false;
}

enum : uint8_t {
  kOnDrive = 0x04,
  kLowerDirs = 0x08,
  kUnmapped = 0x10,
  kOddDrives = 0x20,
  kBatIsDir = 0x40,
  kHdrIsDir = 0x80,
};

std::string MessagePath(const Input& x, size_t board) {
  if ((x.paths() & kUnmapped) && board + 1 == x.boards.size())
    return "E:\\MSGS\\";
  return (x.paths() & kOnDrive) ? "D:\\\\MSGS\\" : "MSGS\\";
}

// The host path of a file the tree holds, by its DOS path relative to the
// root, with the directories as they are on disk.
std::string OnDisk(const Input& x, const testdata::BbsTree& t,
                   const std::string& dos) {
  std::string host = t.Host(dos);
  if (!(x.paths() & kLowerDirs)) return host;
  const size_t from = t.root.size(), to = host.rfind('/');
  for (size_t i = from; i < to; ++i)
    if (host[i] >= 'A' && host[i] <= 'Z')
      host[i] = static_cast<char>(host[i] - 'A' + 'a');
  return host;
}

// Every directory under the root renamed to its name in lower case, the
// deepest first.
void LowerDirectories(const std::string& root) {
  std::vector<fs::path> dirs;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(root, ec))
    if (e.is_directory()) dirs.push_back(e.path());
  std::sort(dirs.begin(), dirs.end(), [](const fs::path& a, const fs::path& b) {
    return a.string().size() > b.string().size();
  });
  for (const fs::path& d : dirs) {
    std::string name = d.filename().string();
    for (char& c : name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (name != d.filename().string())
      fs::rename(d, d.parent_path() / name, ec);
  }
}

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
    // A locked file costs a pass far more than any other input (the
    // program looks through every process's descriptors for the holder
    // of the lock, for each report), so an input asks for it exactly.
    if (x.boards.empty() && (head & 0xF0) == 0xF0) board.lock = F_WRLCK;
    if (x.boards.empty() && (head & 0xF0) == 0xD0) board.lock = F_RDLCK;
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
  if (x.paths() & kOnDrive) t.dataPath = "D:\\DATA\\";
  std::vector<std::string> echoes;
  for (size_t i = 0; i < x.boards.size(); ++i) {
    const Board& b = x.boards[i];
    if (!b.hdr) {
      t.AddBoardWithoutHdr(b.name, MessagePath(x, i));
    } else {
      testdata::HdrBuilder& h = t.AddBoard(b.name, MessagePath(x, i));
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
  if (!x.boards.empty() && x.boards[0].hdr) {
    const std::string hdr =
        t.Host(MessagePath(x, 0) + x.boards[0].name + ".HDR");
    std::error_code ec;
    if (x.paths() & kHdrIsDir) {
      fs::remove(hdr, ec);
      fs::create_directory(hdr, ec);
    } else if (!x.rawHdr.empty()) {
      PutFile(hdr.substr(t.root.size() + 1), x.rawHdr);
    }
  }
  if (x.paths() & kBatIsDir) fs::create_directory(t.Host("FSTEXPRT.BAT"));
  if (x.paths() & kLowerDirs) LowerDirectories(t.root);
  if (x.temps() & kNoNewFiles)
    PutFile("FSTEXPRT.BAT", "@echo off\r\nREM an earlier pass\r\n");
  if (x.temps() & kStrayTemps) {
    for (const Planted& p : kPlanted) {
      if (p.directory)
        fs::create_directory(t.Host(p.name));
      else
        PutFile(p.name, "a pass that did not end");
    }
  }
}

// The locks other programs hold over the .HDR files, through open file
// descriptions of the fuzzing process (which the program's own opens meet
// as another program's), kept until the next input. Only with
// TORVEX_FUZZ_LOCKS=1 (scripts/fuzz replay and coverage set it): a pass
// over a locked file takes a second or two on a busy host, since the
// program looks for the lock's holder among every process's descriptors
// for each report, and the fuzzer, which keeps such inputs for their new
// coverage and comes back to them, would spend most of a long run there.
void HoldLocks(const Input& x, const testdata::BbsTree& t,
               std::vector<int>& held) {
  static const bool on = [] {
    const char* v = std::getenv("TORVEX_FUZZ_LOCKS");
    return v != nullptr && *v != '\0' && *v != '0';
  }();
  if (!on) return;
  for (size_t i = 0; i < x.boards.size(); ++i) {
    const Board& b = x.boards[i];
    if (!b.hdr || b.lock == 0) continue;
    const std::string path = OnDisk(x, t, MessagePath(x, i) + b.name + ".HDR");
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) continue;  // not a regular file
    struct flock fl {};
    fl.l_type = static_cast<short>(b.lock);
    fl.l_whence = SEEK_SET;
    if (fcntl(fd, F_OFD_SETLK, &fl) != 0) {
      close(fd);
      continue;
    }
    held.push_back(fd);
  }
}

// The drives of the run's environment.
void MapDrives(const Input& x, MapEnvironment& env) {
  const bool odd = x.paths() & kOddDrives;
  env.vars["TORVEX_DRIVE_D"] =
      odd ? WorkPath("CONFIG.SL2")
          : WorkPath((x.paths() & kLowerDirs) ? "d:" : "D:");
  if (odd) env.vars["TORVEX_DRIVE_E"] = WorkPath(std::string(300, 'E'));
}

// The work directory after a run: the BBS's files (what no pass may
// change) by their paths, and whether a temporary file was left. One walk.
struct Tree {
  std::map<std::string, std::string> bbs;
  bool tempLeft = false;
};

Tree Look() {
  Tree t;
  const std::string root = WorkPath("");
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(root, ec)) {
    const std::string path = e.path().string();
    const std::string name =
        path.substr(root.size() + (root.ends_with('/') ? 0 : 1));
    const std::string file = e.path().filename().string();
    if (file.find(".~") != std::string::npos && !IsPlanted(file))
      t.tempLeft = true;
    if (!e.is_regular_file()) continue;
    if (name.starts_with("FSTEXPRT.") || name.ends_with("SUBBOARD.SQX") ||
        name.starts_with("TEMPF."))
      continue;
    t.bbs[name] = ReadWholeFile(path).value_or("");
  }
  return t;
}

std::map<std::string, std::string> BbsFiles() { return Look().bbs; }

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
    for (int i = 3; i >= 0; --i)
      v = v << 8 | static_cast<uint8_t>(x.rawHdr[pos + i]);
    return static_cast<int32_t>(v);
  };
  return at(testdata::kSbhLastMessage) - at(testdata::kSbhFirstMessage) <=
         kPlainWalkWidth;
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
  MapDrives(x, s.env);
  if (x.temps() & kNamedTemps) s.files.DisableUnnamedFilesForTests();
  if (x.temps() & kNoNewFiles) s.files.RefuseTempsForTests(EACCES);
  // A pass's output made in place where no new file can be made, as the
  // host's service does it (not failed as a new file by the wrapper).
  s.faults->PassRewritesInPlace(true);
  size_t records = 0;
  for (const Board& b : x.boards) records += b.messages.size() + 1;
  g_budget = 400 + 40 * records + 8 * (x.echoes.size() + x.slexport.size()) +
             x.rawHdr.size() / 4;
  // The reference's plain walks cost what they cost: it has no budget. The
  // check runs first at the end, before the modules close their files.
  const bool plain = phase == kReference && PlainWalkFits(x);
  g_counted = plain ? nullptr : s.faults;
  InstallExitHandler(CheckBudget);
  if (phase == kFault) {
    const Op op = static_cast<Op>(x.faultOp % static_cast<uint8_t>(Op::kCount));
    const int code = kFaultCodes[x.faultCode % std::size(kFaultCodes)];
    s.faults->Fail(
        op, code,
        x.faultTimes % 4 == 0 ? FaultFileService::kForever : x.faultTimes % 4,
        x.faultSkip % 32);
  }
  const bool reference = phase == kReference;
  SetChainMemoryMode(plain ? ChainMemoryMode::kNever
                           : ChainMemoryMode::kAdaptive);
  RunOptions options;
  options.exportMode = true;
  options.verbose = x.flags & 8;
  options.full = reference;
  // The reference reads every file and leaves the memory as it was.
  PassWrites writes = WritesOf(options);
  writes.memory = !reference;
  ExportPass pass(*s.platform.files, *s.platform.console, *s.platform.host,
                  options, writes);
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
         code == exitcode::kNoInput || code == exitcode::kCantCreate ||
         RunTimeError(code);
}
bool DocumentedWithFault(int code) {
  return Documented(code) || code == exitcode::kTryAgain ||
         code == exitcode::kNoPermission;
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
  o.code = RunInChild(p, in.size(),
                      phase == kFault ? DocumentedWithFault : Documented);
  o.batch = GetFile("FSTEXPRT.BAT");
  const Tree after = Look();
  Check(after.bbs == bbs, "a pass changed a file of the BBS");
  Check(!after.tempLeft, "a pass left a temporary file");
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
  Check(a.code == b.code,
        (std::string(what) + ": the exit codes differ").c_str());
  Check(a.batch == b.batch,
        (std::string(what) + ": FSTEXPRT.BAT differs").c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  StartInProcess(Child);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input x = Decode(data, size);
  static std::vector<int> held;  // the locks of the last input, let go now
  for (int fd : held) close(fd);
  held.clear();
  ClearWorkDir();
  testdata::BbsTree tree(WorkPath(""));
  LayOut(x, tree);
  HoldLocks(x, tree, held);
  std::map<std::string, std::string> bbs = BbsFiles();

  const Outcome reference = Run(kReference, data, size, bbs);
  Same(Run(kRemember, data, size, bbs), reference,
       "a pass that writes its memory");
  Same(Run(kRemember, data, size, bbs), reference, "a pass from its memory");

  // A change to the last subboard's messages, then the memory against the
  // reference again.
  Board* last = x.boards.empty() ? nullptr : &x.boards.back();
  const bool change =
      (x.flags & 0x80) && last != nullptr && last->hdr &&
      !last->messages.empty() &&
      !(x.boards.size() == 1 && (!x.rawHdr.empty() || (x.paths() & kHdrIsDir)));
  Outcome changedReference = reference;
  if (change) {
    const std::string dos =
        MessagePath(x, x.boards.size() - 1) + last->name + ".HDR";
    testdata::HdrBuilder& h = tree.Hdr(dos);
    h.Record(1).exportMark ^= 1;
    h.Write(OnDisk(x, tree, dos));
    bbs = BbsFiles();
    const Outcome changed = Run(kChanged, data, size, bbs);
    changedReference = Run(kReference, data, size, bbs);
    Same(changed, changedReference, "a pass from its memory after a change");
  }

  if (x.faultRun()) {
    const Outcome fault = Run(kFault, data, size, bbs);
    // A pass that stops puts in place what it has written, whole entries.
    if (fault.code == 0)
      Check(fault.batch == changedReference.batch,
            "a pass that ended well after a fault wrote another FSTEXPRT.BAT");
    else
      Check(
          LinesWithin(fault.batch, changedReference.batch),
          "a pass that stopped after a fault wrote lines the reference has not");
  }
  return 0;
}
