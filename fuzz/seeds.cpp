// Writes the seed corpora of the fuzz targets from the shared builders of
// the BBS's files: fuzz_seeds OUTDIR makes OUTDIR/<target>/<seed> for every
// target (config, subboards, msgbase, answer, textline, passmemory,
// export, console, options, bigdir). The seeds are sound files and the damaged
// ones the tests know of; the fuzzer finds the rest.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bbs/layout/datafile_layout.h"
#include "config_builder.h"
#include "hdr_builder.h"
#include "input.h"
#include "platform/fault_files.h"
#include "subboard_builder.h"

using namespace torvex::testdata;
using torvex::FaultFileService;
using torvex::fuzz::AsText;
using torvex::fuzz::InputWriter;
namespace fs = std::filesystem;

namespace {

// Set once by main before the first seed function runs. Seed puts it in front of each path.
fs::path g_out;

// Writes one seed byte for byte. Binary mode keeps CR, LF and 0x1a bytes as they are, and trunc
// replaces a file of the same name, so within one target a name used twice would leave only the
// later seed. Nothing here deletes files from an earlier run: a seed that is renamed leaves its
// old file in the corpus.
void Seed(const std::string& target, const std::string& name,
          const std::string& bytes) {
  // This also makes OUTDIR itself, and it does nothing when the directory is already there, so
  // each call can repeat it.
  fs::create_directories(g_out / target);
  std::ofstream f(g_out / target / name, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Copies the bytes, because AsText only views the vector. Callers pass temporaries, and a view of
// one would dangle as soon as the statement ends.
std::string Text(const Bytes& b) { return std::string(AsText(b)); }

// Each input is a flags byte and then a whole configuration file. The damaged files are copies of
// the good one with a single field changed, so that one field is all that sets a seed apart from
// the sound file.
void ConfigSeeds() {
  auto cfg = [](ConfigSpec s) { return Text(BuildConfig(s)); };
  ConfigSpec good;
  good.dataPath = "DATA\\";
  // The file goes in as the rest and not as a section, so it carries no length and the 65535-byte
  // limit does not apply to it.
  auto with = [&](uint8_t flags, const std::string& file) {
    return InputWriter().Byte(flags).Rest(file).str();
  };
  Seed("config", "current-dir", with(0, cfg(good)));
  Seed("config", "vuvuv", with(1, cfg(good)));
  Seed("config", "vuvuv-backslash", with(3, cfg(good)));
  ConfigSpec old = good;
  old.version = 199;
  Seed("config", "version-199", with(0, cfg(old)));
  ConfigSpec shortFile = good;
  shortFile.size = 6857;
  Seed("config", "size-6857", with(0, cfg(shortFile)));
  ConfigSpec wait = good;
  wait.waitMethod = 7;
  Seed("config", "wait-method-7", with(0, cfg(wait)));
  // Still one byte long: the flags are there and the file behind them is empty.
  Seed("config", "empty", with(0, ""));
}

// Each input holds the flags, the directory file, the index file and then the list of names. The
// first two are sections because something follows them.
void SubboardSeeds() {
  // Beside names that are in the directory of five, the list has one in the other case (net), two
  // that are only the start of a name (NE, LOCAL), an empty line and one that is absent (ZZZ).
  const std::string names = "NET\nnet\nNE\nLOCAL\nABC\n\nZZZ\nGAMES";
  auto seed = [&](const std::string& name, uint8_t flags,
                  const SubboardDirectoryFile& dir, const std::string& sqx) {
    Seed("subboards", name,
         InputWriter()
             .Byte(flags)
             .Section(Text(dir.Serialize()))
             .Section(sqx)
             .Rest(names)
             .str());
  };
  auto five = MakeSubboardDirectory(
      NamedSubboards({"NET", "LOCALNET", "ABC", "GAMES", "NETMAIL"}));
  // Built from the same directory it is paired with below, so the two files agree until a seed
  // cuts the index short.
  const std::string idx = Text(SubboardIndexFile(five));
  seed("rebuild", 0x00, five, "");
  seed("load-current", 0x01, five, idx);
  seed("older-index", 0x03, five, idx);
  seed("index-wrong-size", 0x01, five, idx.substr(0, idx.size() - 5));
  seed("reopen-sync", 0xC1, five, idx);
  seed("no-ems", 0x08, five, "");
  seed("small-heap", 0x20, five, "");

  auto many = MakeSubboardDirectory(NamedSubboards(GeneratedSubboardNames(40)),
                                    TreeShape::kRightSpine);
  seed("right-spine", 0x10, many, "");
  auto left = MakeSubboardDirectory(NamedSubboards(GeneratedSubboardNames(12)),
                                    TreeShape::kLeftSpine);
  seed("left-spine", 0x80, left, "");

  auto empty = MakeSubboardDirectory({});
  seed("empty-tree", 0x00, empty, "");

  // Links count records from 1 while the arrays count from 0, so treeRoot - 1 is the root's own
  // place. Its right link now names the root itself, and a walk that keeps going right never
  // reaches an end.
  auto cycle = five;
  cycle.right[cycle.treeRoot - 1] = cycle.treeRoot;
  seed("cycle", 0x00, cycle, "");
  // Claims seven tree entries while only five records were made.
  auto tooBig = five;
  tooBig.treeSize = 7;
  seed("tree-size-larger", 0x00, tooBig, "");
  // The root's left link names record 999 in a directory of five.
  auto pastEnd = five;
  pastEnd.left[pastEnd.treeRoot - 1] = 999;
  seed("link-past-end", 0x00, pastEnd, "");
  // Sizes 0 and 200 are set on a directory that is already built, whereas the 30 further down is
  // handed to the builder.
  auto size0 = five;
  size0.recordSize = 0;
  seed("record-size-0", 0x00, size0, "");
  auto size200 = five;
  size200.recordSize = 200;
  seed("record-size-200", 0x00, size200, "");
  auto size30 = MakeSubboardDirectory(
      NamedSubboards({"NET", "LOCALNET", "ABC"}), TreeShape::kBalanced, 30);
  seed("record-size-30", 0x00, size30, "");

  // Cuts of the sound file, to 11 and to 24 bytes. The section's length is that of the cut, so the
  // reader gets a short file and the names still follow in their place.
  std::string sl2 = Text(five.Serialize());
  Seed("subboards", "eleven-bytes",
       InputWriter()
           .Byte(0)
           .Section(sl2.substr(0, 11))
           .Section("")
           .Rest(names)
           .str());
  Seed("subboards", "header-only",
       InputWriter()
           .Byte(0)
           .Section(sl2.substr(0, 24))
           .Section("")
           .Rest(names)
           .str());
}

// Each input holds the flags, a section of 32-bit message numbers and then the header file as the
// rest.
void MsgbaseSeeds() {
  auto seed = [](const std::string& name, uint8_t flags,
                 const std::vector<int32_t>& numbers, const std::string& hdr) {
    std::string raw;
    // Four bytes a number, lowest first: 1054 becomes 1E 04 00 00. The cast to unsigned comes
    // before the shift, so negative numbers give their two's complement bytes, -5 being FB FF FF
    // FF.
    for (int32_t n : numbers)
      for (int i = 0; i < 4; ++i)
        raw.push_back(static_cast<char>(static_cast<uint32_t>(n) >> (8 * i)));
    Seed("msgbase", name,
         InputWriter().Byte(flags).Section(raw).Rest(hdr).str());
  };
  constexpr uint16_t kRec = 240;  // the smallest record that holds ExportMark

  // The three numbers are 1024 apart or a multiple of it (2078 = 2 * 1024 + 30), so they share
  // bucket 30 and form one chain. The lookups add 1054, which falls in the same bucket but is not
  // in the file: its chain has to be followed to the end.
  HdrBuilder chain(kRec);
  chain.AddMessage(30, 1);
  chain.AddMessage(2078, 1);
  chain.AddMessage(3102, 0);
  seed("chain-bucket-30", 0, {2078, 1054, 30, 3102}, Text(chain.Build()));
  seed("chain-lower-case", 8, {2078}, Text(chain.Build()));
  seed("chain-small-heap", 4, {2078, 2078}, Text(chain.Build()));
  seed("chain-no-ems", 1, {30}, Text(chain.Build()));
  seed("chain-reference-first", 0x10, {3102, 30}, Text(chain.Build()));

  HdrBuilder exported(kRec);
  for (int n = 1; n <= 6; ++n) exported.AddMessage(n, 1);
  seed("all-exported", 0, {}, Text(exported.Build()));

  // Message 5 has two records, one in its chain and one that no link leads to, and the lookups ask
  // for 5 twice with 6 in between.
  HdrBuilder deleted(kRec);
  deleted.AddMessage(5, 1);
  deleted.AddUnlinked(5, 0, 0xFF);
  deleted.AddMessage(6, 0, 0xFF);
  seed("status-ff", 0, {5, 6, 5}, Text(deleted.Build()));

  HdrBuilder cyc(kRec);
  int32_t a = cyc.AddMessage(1054, 1);
  int32_t b = cyc.AddMessage(2078, 1);
  cyc.OverrideLink(a, b);  // 2078 -> 1054 -> 2078 ...
  // 30 falls in the bucket of the looping chain but is not in it, so a lookup for it meets neither
  // a match nor an end.
  cyc.SetRange(30, 30);
  seed("chain-cycle", 0, {30, 1054}, Text(cyc.Build()));

  HdrBuilder past(kRec);
  // The one record's link names record 999, and the range claims only message 8, which has no
  // record.
  int32_t p = past.AddMessage(40, 1);
  past.OverrideLink(p, 999);
  past.SetRange(8, 8);
  seed("link-past-end", 0, {}, Text(past.Build()));

  HdrBuilder bucket(kRec);
  bucket.AddMessage(1, 1);
  // Bucket 2 starts at record 500 in a file of one record. The range has to reach 2, or no number
  // in it would lead to that bucket.
  bucket.OverrideBucket(2, 500);
  bucket.SetRange(1, 2);
  seed("bucket-past-end", 0, {}, Text(bucket.Build()));

  // Wide scans that the read straight through cannot settle, under budgets
  // that have the file read in windows (flag 0x40): a link out of the file
  // behind mail, and chains that link forward and round.
  HdrBuilder windows(kRec);
  // Messages are added in order from 1, so record n holds message n. Those above 1024 share
  // buckets with 1 to 176, which gives these buckets chains of two. Only 400, 800 and 1200 get a
  // mark of 0.
  for (int32_t n = 1; n <= 1200; ++n)
    windows.AddMessage(n, n % 400 == 0 ? 0 : 1);
  // Record 1029 heads the chain that should go on to message 5. Its link now names 1300, past the
  // 1200 records, so message 5 can no longer be reached through its bucket.
  windows.OverrideLink(5 + 1024, 1300);
  seed("windows-link-past-end", 0x40, {5, 400}, Text(windows.Build()));
  // The same builder goes on, so the bad link of record 1029 is in this file too. Record 1027 now
  // links forward to 1100, a message of another bucket, and record 1033 links to itself, which
  // cuts off message 9.
  windows.OverrideLink(3 + 1024, 1100);
  windows.OverrideLink(9 + 1024, 9 + 1024);
  seed("windows-links-forward", 0x40, {9, 800}, Text(windows.Build()));

  std::string good = Text(chain.Build());
  seed("shorter-than-tables", 0, {}, good.substr(0, 100));
  seed("eleven-bytes", 0, {}, good.substr(0, 11));

  // 100 bytes is less than kRec, so a record of this size has no room for ExportMark. The 300-byte
  // records below are larger than needed.
  HdrBuilder small(100);
  small.AddMessage(1, 1);
  small.AddMessage(2, 1);
  seed("record-size-100", 0, {2}, Text(small.Build()));
  HdrBuilder large(300);
  large.AddMessage(7, 1);
  large.AddMessage(8, 0);
  seed("record-size-300", 0, {8}, Text(large.Build()));
  HdrBuilder zero(0);
  zero.SetRange(1, 3);
  seed("record-size-0", 0, {}, Text(zero.Build()));

  HdrBuilder empty(kRec);
  // The range starts at 5 and ends at 1, and the file has no records.
  empty.SetRange(5, 1);
  seed("first-after-last", 0, {}, Text(empty.Build()));
  HdrBuilder huge(kRec);
  // The range holds 2^32 numbers, a count that does not fit in 32 bits, and a 32-bit counter
  // cannot step past its last number. The two messages are a negative one and the last number
  // itself.
  huge.AddMessage(-5, 1);
  huge.AddMessage(INT32_MAX, 1);
  huge.SetRange(INT32_MIN, INT32_MAX);
  seed("whole-range", 0, {INT32_MIN, -5, INT32_MAX}, Text(huge.Build()));

  // 9 KB files claiming the whole range whose chains come round: a scan
  // over them must cost what the sound file costs, not a lookup for every
  // number below a cycle. Bucket 30's chain is 3102, 2078, 30.
  auto loops = [](const std::function<void(HdrBuilder&)>& damage) {
    // Records 1, 2 and 3 hold 30, 2078 and 3102. The damage is done last, just before the file is
    // built, so it works on finished chains and can name records by these numbers.
    HdrBuilder h(256);
    h.AddMessage(30, 1);
    h.AddMessage(2078, 1);
    h.AddMessage(3102, 1);
    h.SetRange(INT32_MIN, INT32_MAX);
    damage(h);
    return Text(h.Build());
  };
  auto int32 = [](int32_t v) {
    Bytes b(4);
    PutInt32(b, 0, v);
    return b;
  };
  seed("whole-range-every-bucket-loops", 0, {INT32_MIN, 30, 2078},
       loops([](HdrBuilder& h) {
         // Record 1 was the end of the chain 3, 2, 1. Linked back to 3 it closes the loop, and
         // then every bucket is made to start at 3, so a number that is not in the file goes round
         // whichever bucket it has.
         h.OverrideLink(1, 3);
         for (int b = 0; b < kHdrBuckets; ++b) h.OverrideBucket(b, 3);
       }));
  // Records -1 and -2 lie inside the key-1 table and link to each other.
  auto tableLoop = [&](HdrBuilder& h, int32_t first, int32_t second) {
    // The two places are always written as records -1 and -2, while first and second are the
    // numbers by which the links name them. They are the same in the first seed and differ when
    // record 1 has been moved.
    h.Poke(-1, kRecMsgNumber, int32(INT32_MAX));
    h.Poke(-1, kRecMsgNumberLink, int32(second));
    h.Poke(-2, kRecMsgNumber, int32(INT32_MAX));
    h.Poke(-2, kRecMsgNumberLink, int32(first));
  };
  seed("whole-range-loops-in-tables", 0, {-1, 30, 31},
       loops([&](HdrBuilder& h) {
         tableLoop(h, -1, -2);
         // Bucket 30 keeps its sound start, but behind message 30 its chain now runs into the loop
         // in the table. The other buckets enter the loop at once when even, or by way of record 3
         // when odd.
         h.OverrideLink(1, -1);
         for (int b = 0; b < kHdrBuckets; ++b)
           if (b != 30) h.OverrideBucket(b, b % 2 == 0 ? -1 : 3);
       }));
  // Record 1 put 2^30 bytes on: the same two places are records 1 - 2^22
  // and -2^22, and every bucket leads to them.
  std::string far = loops([&](HdrBuilder& h) {
    // With 256-byte records, 2^30 bytes are 2^22 records. Record kFar lies 2^22 records before
    // record 1, which takes back exactly the 2^30 bytes that record 1 is moved on by.
    constexpr int32_t kFar = 1 - (1 << 22);
    tableLoop(h, kFar, kFar - 1);
    for (int b = 0; b < kHdrBuckets; ++b) h.OverrideBucket(b, kFar);
  });
  // The 512 bytes are two records. Record -1 sits that far before the end of the tables, so with
  // the 2^30 taken back kFar lands on it, and kFar - 1, 256 bytes lower, lands on record -2.
  const Bytes farFirst =
      int32(static_cast<int32_t>(kHdrTablesEnd) - 512 + (1 << 30));
  // Patched into the finished bytes. Four bytes replace four, so nothing behind them moves.
  far.replace(torvex::datafile_layout::FirstRecordPos.offset, 4,
              Text(farFirst));
  seed("whole-range-record-1-far", 0, {INT32_MAX, 5}, far);
  // 16-byte records: 250 places in the key-1 table in one loop, which
  // every bucket but 30 leads to.
  HdrBuilder shortLoop(16);
  // Two sound messages stay in bucket 30, so the file has something to find beside the loop.
  shortLoop.AddMessage(30, 1);
  shortLoop.AddMessage(2078, 1);
  shortLoop.SetRange(INT32_MIN, INT32_MAX);
  // Record -1 links to -2 and so on to -250, which links back to -1. At 16 bytes each, the places
  // reach 4016 bytes back from record 1.
  for (int32_t k = 1; k <= 250; ++k) {
    shortLoop.Poke(-k, kRecMsgNumber, int32(INT32_MAX));
    shortLoop.Poke(-k, kRecMsgNumberLink, int32(k < 250 ? -(k + 1) : -1));
  }
  for (int b = 0; b < kHdrBuckets; ++b)
    if (b != 30) shortLoop.OverrideBucket(b, -1);
  seed("whole-range-long-loop-short-records", 0, {-1, 30},
       Text(shortLoop.Build()));
}

// The pattern byte comes first and the text takes the rest, with no length between them.
void AnswerSeeds() {
  auto seed = [](const std::string& name, uint8_t pattern,
                 const std::string& t) {
    Seed("answer", name, std::string(1, static_cast<char>(pattern)) + t);
  };
  seed("option-toggles", 0x00, "3\n3\n-3\n8\n-8\n0");
  seed("name-and-path", 0xFF, "games\nC:\\MAIL\\GAMES\\");
  // These sit at the edges of a signed 16-bit number: -32768 and -$8000 are its lowest value,
  // 32768 is one too many and $000010000 is 65536 behind leading zeros. A sign or a $ with no
  // digits and a line of blanks are here too.
  seed("words", 0x00,
       "abc 5\n  \n$FF\n-$8000\n$00003\n$000010000\n+\n$\n32768\n-32768\n"
       "12345678901234567890\n+$1 rest");
  seed("error-then-line", 0x02, "x y\nrest\n\t7\tz");
  seed("long-line", 0x00, std::string(200, '9') + " 1");
}

// The input is the bare text without a flags byte, so the empty seed is a file of no bytes.
void TextlineSeeds() {
  auto seed = [](const std::string& name, const std::string& t) {
    Seed("textline", name, t);
  };
  seed(
      "slexport",
      "@echo off\r\nEcho PROCESSING ----- GAMES\r\nSLMAIL E GAMES -GC:\\MAIL\\GAMES\r\n"
      "cls\r\n");
  // Has each kind of line end in turn: LF, CR LF, a lone CR, and CR CR LF, then a last line
  // without one.
  seed("mixed-ends", "a\nb\r\nc\rd\r\r\ne");
  // A hex escape takes in every hex digit that follows it. LOST is fine here, but a word starting
  // with A to F would become part of the mark.
  seed("mark-inside", "GAMES\r\nNET\x1aLOST\r\n");
  seed("mark-at-end", std::string(200, 'x') + "\r\n\x1a");
  seed("cr-at-end", "GAMES\r");
  seed("long-line", std::string(300, 'L') + "\r\nNEXT\r\n");
  // The length is given because a string made from the bare literal would stop at the first NUL.
  // It must be changed along with the text.
  seed("nul-bytes", std::string("GA\0MES\r\n\0\r\n", 11));
  seed("no-line-ends", "Echo PROCESSING ----- GAMES SLMAIL E GAMES -GC:\\MAIL");
  seed("empty", "");
}

// FSTEXPRT.MEM: header (magic, version, entry count, FNV-1a of the body),
// then per entry the echo and file names, device, inode, size, both times,
// the directory's stamp, six attribute bytes and the outcome.
std::string MemoryFile(const std::vector<std::string>& echoes,
                       uint8_t outcome) {
  // Writes the low n bytes of v, lowest first.
  auto put = [](std::string& out, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  };
  // The body is made first, since the header in front of it carries the body's sum.
  std::string body;
  uint64_t inode = 1000;
  for (const std::string& e : echoes) {
    std::string file = "MSGS\\" + e + ".HDR";
    // Both lengths are a single byte, so a name can be at most 255 bytes long.
    body.push_back(static_cast<char>(e.size()));
    body += e;
    body.push_back(static_cast<char>(file.size()));
    body += file;
    put(body, 2049, 8);
    // Every entry gets the next inode, so no two of them seem to be the same file, not even GAMES
    // and games.
    put(body, inode++, 8);
    put(body, 8332 + 3 * 256, 8);
    put(body, 1700000000000000000ull, 8);
    put(body, 1700000000500000000ull, 8);
    put(body, 1700000001000000000ull, 8);
    body += std::string("\x05\x01\x01\x02\x03\x04", 6);
    body.push_back(static_cast<char>(outcome));
  }
  // The 64-bit FNV-1a start value and prime. The byte is mixed in before the multiplication, which
  // is what sets 1a apart from plain FNV-1.
  uint64_t sum = 14695981039346656037ull;
  for (char c : body) {
    // Without the cast a char above 0x7F could be negative, and its sign would spread over the
    // upper bytes of the sum.
    sum ^= static_cast<uint8_t>(c);
    sum *= 1099511628211ull;
  }
  // The length of 8 counts the NUL at the end of the magic. With version, entry count and sum the
  // header comes to 24 bytes.
  std::string out("TVXMEM\x1a\0", 8);
  put(out, 2, 4);
  put(out, echoes.size(), 4);
  put(out, sum, 8);
  return out + body;
}

void PassMemorySeeds() {
  Seed("passmemory", "empty-memory", MemoryFile({}, 2));
  Seed("passmemory", "three-echoes", MemoryFile({"GAMES", "games", "NET"}, 3));
  Seed("passmemory", "bad-outcome", MemoryFile({"GAMES"}, 9));
  std::string cut = MemoryFile({"GAMES", "NET"}, 2);
  // Takes off the outcome and four of the last entry's attribute bytes. The header still claims
  // two entries and the sum of the whole body.
  Seed("passmemory", "cut-short", cut.substr(0, cut.size() - 5));
  Seed("passmemory", "empty", "");
}

// The export target's input: the flags, the fault, ECHOES.LST, SLEXPORT.BAT,
// a raw .HDR of the first subboard, then the subboards.
struct ExportBoard {
  std::string name;  // letters and digits, 1 to 8
  bool hdr = true;
  std::vector<std::pair<int16_t, uint8_t>>
      messages;      // number, mark | 2 unchained
  uint8_t lock = 0;  // the first subboard: 0xF0 another program's write lock,
                     // 0xD0 a read lock
};

// Puts the fault's four bytes in even when no fault is wanted. Every caller that does want one
// also sets flag 4. The skip and times bytes have a second use: their upper bits choose the
// temporary files and the tree's paths in the seeds further down.
std::string ExportInput(uint8_t flags, const std::vector<ExportBoard>& boards,
                        std::string echoes = "", std::string slexport = "",
                        std::string rawHdr = "", FaultFileService::Op op = {},
                        uint8_t code = 0, uint8_t skip = 0, uint8_t times = 1) {
  std::string list;
  for (const ExportBoard& b : boards) {
    // One byte holds the name's length less one in bits 0-2, a missing .HDR in bit 3 and the lock
    // in the upper half. GAMES gives 0x04, LOCAL without its .HDR 0x0C and a write-locked GAMES
    // 0xF4. An empty name would wrap below zero and set every bit.
    list += static_cast<char>((b.name.size() - 1) | (b.hdr ? 0 : 8) | b.lock);
    // A to Z become 0 to 25 and the digits 26 to 35. Lower-case letters would run into the digits'
    // values, so names must be in capitals.
    for (char c : b.name)
      list += static_cast<char>(c >= 'A' ? c - 'A' : c - '0' + 26);
    // One byte again, so a board can have at most 255 messages.
    list += static_cast<char>(b.messages.size());
    for (auto [n, m] : b.messages) {
      // The number goes low byte first: 1025 becomes 01 04 and -5 becomes FB FF.
      list += static_cast<char>(n & 0xFF);
      list += static_cast<char>((n >> 8) & 0xFF);
      list += static_cast<char>(m);
    }
  }
  return InputWriter()
      .Byte(flags)
      .Byte(static_cast<uint8_t>(op))
      .Byte(code)
      .Byte(skip)
      .Byte(times)
      .Section(echoes)
      .Section(slexport)
      .Section(rawHdr)
      .Rest(list)
      .str();
}

void ExportSeeds() {
  using Op = FaultFileService::Op;
  const std::vector<ExportBoard> two = {
      {"GAMES", true, {{1, 1}, {2, 0}, {3, 1}}},
      {"NET", true, {{1, 1}, {2, 1}}},
  };
  // Adds a board without a .HDR and one whose messages 1, 1025 and 2049 share a bucket. That board
  // also has a negative number and, in message 7, a record outside the chains.
  std::vector<ExportBoard> mixed = two;
  mixed.push_back({"LOCAL", false, {}});
  mixed.push_back(
      {"BIG", true, {{1, 1}, {1025, 0}, {2049, 1}, {-5, 0}, {7, 2}}});
  // Flags bit 7: the change round after the passes from memory.
  constexpr uint8_t kChange = 0x80;
  Seed("export", "two-echoes", ExportInput(kChange, two));
  Seed("export", "two-echoes-unchanged", ExportInput(0, two));
  Seed("export", "with-index", ExportInput(kChange | 1, mixed));
  Seed("export", "no-ems-verbose", ExportInput(kChange | 2 | 8, mixed));
  Seed("export", "fetch-ahead", ExportInput(kChange | 16, mixed));
  Seed("export", "no-subboards", ExportInput(kChange, {}));
  Seed(
      "export", "own-lists",
      ExportInput(
          kChange, two, "GAMES\r\nnet\r\n\r\nNOPE\r\n",
          "@echo off\r\nEcho PROCESSING ----- GAMES\r\nSLMAIL E GAMES -GC:\\G\r\n"));
  HdrBuilder cycle;
  cycle.AddMessage(1, 1);
  cycle.AddMessage(1025, 0);
  cycle.AddMessage(2049, 0);
  cycle.OverrideLink(3, 1);
  Seed("export", "raw-cycle",
       ExportInput(kChange, two, "", "", Text(cycle.Build())));
  Seed("export", "raw-short",
       ExportInput(kChange, two, "", "", std::string(100, '\1')));
  // Faults: the code is an index into the target's table (0: 2, 3: 5,
  // 9: 33).
  struct Fault {
    const char* name;
    Op op;
    uint8_t code, skip, times;
  };
  // Here skip stays below 32 and times below 4, which leaves the bits for temporary files and for
  // the tree's paths clear.
  const Fault faults[] = {
      {"fault-open", Op::kOpen, 0, 2, 1},
      {"fault-open-all", Op::kOpen, 3, 0, 0},
      {"fault-read", Op::kReadAt, 0, 6, 1},
      {"fault-write", Op::kWriteAt, 3, 1, 1},
      {"fault-commit", Op::kCommit, 3, 0, 1},
      {"fault-close", Op::kClose, 3, 1, 1},
      {"fault-temp", Op::kCreateTemp, 3, 0, 0},
      {"fault-install", Op::kInstallTemp, 3, 0, 1},
      {"fault-region", Op::kTestRegion, 9, 0, 2},
      {"fault-find", Op::kFind, 0, 0, 1},
      {"fault-lock", Op::kLockPassDirectory, 3, 0, 1},
      {"fault-size", Op::kSize, 3, 1, 1},
  };
  for (const Fault& f : faults)
    Seed("export", f.name,
         ExportInput(kChange | 4, mixed, "", "", "", f.op, f.code, f.skip,
                     f.times));
  // The tree's paths (the fault's last byte, bits 2-7), with and without
  // a fault.
  const std::pair<const char*, uint8_t> paths[] = {
      {"drive", 0x04},      {"lower-dirs", 0x08}, {"drive-lower", 0x0C},
      {"unmapped", 0x10},   {"drive-file", 0x24}, {"long-drive", 0x30},
      {"bat-is-dir", 0x40}, {"hdr-is-dir", 0x80}, {"hdr-is-dir-lower", 0x88},
  };
  // The bits travel in the times byte. The second seed of each pair sets bit 0 as well, so
  // drive-lower goes in as 0x0D: its paths, and a fault that comes once.
  for (auto [name, bits] : paths) {
    Seed("export", std::string("paths-") + name,
         ExportInput(kChange, mixed, "", "", "", {}, 0, 0, bits));
    Seed("export", std::string("paths-") + name + "-fault-open",
         ExportInput(kChange | 4, mixed, "", "", "", Op::kOpen, 0, 3,
                     static_cast<uint8_t>(bits | 1)));
  }
  // .HDR files another program holds locked.
  for (uint8_t lock : {0xF0, 0xD0}) {
    // A fresh copy in each round, so mixed stays unlocked for the seeds after this loop.
    std::vector<ExportBoard> locked = mixed;
    locked[0].lock = lock;
    const std::string kind = lock == 0xF0 ? "write" : "read";
    Seed("export", "locked-" + kind, ExportInput(kChange, locked));
    Seed("export", "locked-" + kind + "-from-memory", ExportInput(0, locked));
    Seed(
        "export", "locked-" + kind + "-fault-region",
        ExportInput(kChange | 4, locked, "", "", "", Op::kTestRegion, 9, 1, 1));
  }
  // Temporary files (the skip byte's bits 5-7), with and without a fault.
  const std::pair<const char*, uint8_t> temps[] = {
      {"stray", 0x20},
      {"named", 0x40},
      {"named-stray", 0x60},
      {"no-new-files", 0x80},
  };
  // Here the bits are in the skip byte. For the write fault, named-stray gives 0x61: both of its
  // bits and a skip of one.
  for (auto [name, bits] : temps) {
    Seed("export", std::string("temps-") + name,
         ExportInput(kChange, mixed, "", "", "", {}, 0, bits, 1));
    Seed("export", std::string("temps-") + name + "-fault-write",
         ExportInput(kChange | 4, mixed, "", "", "", Op::kWriteAt, 3,
                     static_cast<uint8_t>(bits | 1), 1));
    Seed("export", std::string("temps-") + name + "-fault-install",
         ExportInput(kChange | 4, mixed, "", "", "", Op::kInstallTemp, 3, bits,
                     1));
  }
  // A region held locked twice, waited for by each clock.
  for (uint8_t method = 0; method < 4; ++method)
    Seed("export", "region-wait-" + std::to_string(method),
         ExportInput(static_cast<uint8_t>(kChange | 4 | method << 5), mixed, "",
                     "", "", Op::kTestRegion, 9, 3, 2));
}

// The console target's input: a script of one dialog, or raw keys.
std::string ConsoleScript(
    uint8_t flags, uint8_t dialog, std::vector<int8_t> toggles,
    std::vector<std::pair<std::string, std::string>> echoes, uint8_t typing) {
  // The target maps each byte to its alphabet by its value mod the
  // alphabet's size; these are the plain alphabet's places.
  static const std::string plain =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789\\:._-!$#";
  InputWriter w;
  // Both counts come before the data they count: first the toggles, then for each echo its name
  // and its path, each as a length, the letters and a typing byte.
  w.Byte(flags).Byte(dialog).Byte(static_cast<uint8_t>(echoes.size()));
  w.Byte(static_cast<uint8_t>(toggles.size()));
  // Negative toggles go in as two's complement, -2 as 0xFE.
  for (int8_t t : toggles) w.Byte(static_cast<uint8_t>(t));
  for (const auto& [name, path] : echoes) {
    for (const std::string& a : {name, path}) {
      w.Byte(static_cast<uint8_t>(a.size()));
      // A letter is stored as its place in the alphabet: g is 32 and the colon 63. A character
      // that is not in plain would be stored as 255 and come back as another one.
      for (char c : a) w.Byte(static_cast<uint8_t>(plain.find(c)));
      w.Byte(typing);
      // Gives each answer another typing byte, wrapping at 256. From 0 the answers get 0, 3, 18
      // and 93.
      typing = static_cast<uint8_t>(typing * 5 + 3);
    }
  }
  return w.str();
}

void ConsoleSeeds() {
  const std::vector<std::pair<std::string, std::string>> two = {
      {"games", "C:\\MAIL\\GAMES"}, {"Net", "D:"}};
  Seed("console", "import", ConsoleScript(0, 0, {1, 3}, two, 0));
  // Option 2 is switched on and off again before 4 is chosen.
  Seed("console", "export-utf8", ConsoleScript(1, 1, {2, -2, 4}, two, 0x12));
  Seed("console", "all-killmsg", ConsoleScript(2, 2, {5, 1}, two, 0x26));
  Seed("console", "all-cp437-nocolor",
       ConsoleScript(2 | 8, 2, {}, {{"x", ""}}, 0x37));
  Seed("console", "no-echoes", ConsoleScript(3, 1, {9}, {}, 0));
  Seed("console", "raw-piped",
       InputWriter().Byte(4).Rest("2\n1\n3\n0\nNET\nC:\\N\n0\n").str());
  // Lines end in CR here, where the piped seed above uses LF. Between them come a two-byte UTF-8
  // letter, the escape sequence of the left arrow, a DEL and at the end a Ctrl-D.
  Seed("console", "raw-typed-utf8",
       InputWriter()
           .Byte(4 | 16 | 1)
           .Rest("3\r1\r0\r\xc3\xa9t\x1b[D\x7f\rX\r\x04")
           .str());
  Seed("console", "raw-words",
       InputWriter().Byte(4).Rest("x 2 $1 -0\n\n  1 junk\n").str());
}

void OptionSeeds() {
  // A NUL ends every argument, the last one too. That keeps an empty argument apart from none at
  // all, which is what the seed without bytes stands for.
  auto args = [](std::vector<std::string> a) {
    std::string out;
    for (const std::string& s : a) out += s + std::string(1, '\0');
    return out;
  };
  Seed("options", "export", args({"EXPORT"}));
  Seed("options", "export-verbose-dry", args({"-vn", "export", "--full"}));
  Seed("options", "help", args({"--help"}));
  Seed("options", "version-after", args({"EXPORT", "-V"}));
  Seed("options", "unknown", args({"--fast", "EXPORT"}));
  Seed("options", "words", args({"--", "-v", "EXPORT", "more"}));
  Seed("options", "menu-word", args({"Menu", "--dry-run", "x"}));
  Seed("options", "empty", "");
}

// The large directories' input: count, seed, flags, then the lookups.
void BigDirSeeds() {
  auto dir = [](uint16_t count, uint32_t seed, uint8_t flags) {
    // Count and seed go low byte first, so a count of 3000 is B8 0B.
    InputWriter w;
    w.Byte(static_cast<uint8_t>(count)).Byte(static_cast<uint8_t>(count >> 8));
    for (int i = 0; i < 4; ++i) w.Byte(static_cast<uint8_t>(seed >> (8 * i)));
    w.Byte(flags);
    // The length is needed because the lookups begin with a NUL byte.
    return w.Rest(std::string("\x00\x01\x40\x80\xc0\xff", 6)).str();
  };
  // The largest count that two bytes can hold.
  Seed("bigdir", "balanced-65535", dir(65535, 1, 0xC0));
  Seed("bigdir", "balanced-loaded-absent", dir(20000, 7, 0xC0 | 4 | 0x10));
  // 4095 is 2^12 - 1, the number of entries that fills twelve levels of a balanced tree. The next
  // spine seed but one has one entry more.
  Seed("bigdir", "balanced-4095-loaded", dir(4095, 11, 4));
  Seed("bigdir", "insertion-lower", dir(3000, 3, 1 | 0x20));
  Seed("bigdir", "right-spine-no-ems", dir(4096, 5, 2 | 8));
  Seed("bigdir", "left-spine", dir(1000, 9, 3));
  Seed("bigdir", "one", dir(1, 0, 0));
}

}  // namespace

// Without exactly one argument nothing is written and the result is 1. g_out has to be set before
// the first call. Each function writes under target names of its own, so their order does not
// matter.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds OUTDIR\n");
    return 1;
  }
  g_out = argv[1];
  ConfigSeeds();
  SubboardSeeds();
  MsgbaseSeeds();
  AnswerSeeds();
  TextlineSeeds();
  PassMemorySeeds();
  ExportSeeds();
  ConsoleSeeds();
  OptionSeeds();
  BigDirSeeds();
  return 0;
}
