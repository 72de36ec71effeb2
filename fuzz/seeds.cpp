// Writes the seed corpora of the fuzz targets from the shared builders of
// the BBS's files: fuzz_seeds OUTDIR makes OUTDIR/<target>/<seed> for every
// target (config, subboards, msgbase, answer, textline, passmemory). The seeds are sound
// files and the damaged ones the tests know of; the fuzzer finds the rest.
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "bbs/layout/datafile_layout.h"
#include "config_builder.h"
#include "hdr_builder.h"
#include "input.h"
#include "subboard_builder.h"

using namespace torvex::testdata;
using torvex::fuzz::AsText;
using torvex::fuzz::InputWriter;
namespace fs = std::filesystem;

namespace {

fs::path g_out;

void Seed(const std::string& target, const std::string& name,
          const std::string& bytes) {
  fs::create_directories(g_out / target);
  std::ofstream f(g_out / target / name, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string Text(const Bytes& b) { return std::string(AsText(b)); }

void ConfigSeeds() {
  auto cfg = [](ConfigSpec s) { return Text(BuildConfig(s)); };
  ConfigSpec good;
  good.dataPath = "DATA\\";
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
  Seed("config", "empty", with(0, ""));
}

void SubboardSeeds() {
  const std::string names = "NET\nnet\nNE\nLOCAL\nABC\n\nZZZ\nGAMES";
  auto seed = [&](const std::string& name, uint8_t flags,
                  const SubboardDirectoryFile& dir, const std::string& sqx) {
    Seed("subboards", name,
         InputWriter().Byte(flags).Section(Text(dir.Serialize())).Section(sqx)
             .Rest(names).str());
  };
  auto five = MakeSubboardDirectory(
      NamedSubboards({"NET", "LOCALNET", "ABC", "GAMES", "NETMAIL"}));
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

  auto cycle = five;
  cycle.right[cycle.treeRoot - 1] = cycle.treeRoot;
  seed("cycle", 0x00, cycle, "");
  auto tooBig = five;
  tooBig.treeSize = 7;
  seed("tree-size-larger", 0x00, tooBig, "");
  auto pastEnd = five;
  pastEnd.left[pastEnd.treeRoot - 1] = 999;
  seed("link-past-end", 0x00, pastEnd, "");
  auto size0 = five;
  size0.recordSize = 0;
  seed("record-size-0", 0x00, size0, "");
  auto size200 = five;
  size200.recordSize = 200;
  seed("record-size-200", 0x00, size200, "");
  auto size30 = MakeSubboardDirectory(
      NamedSubboards({"NET", "LOCALNET", "ABC"}), TreeShape::kBalanced, 30);
  seed("record-size-30", 0x00, size30, "");

  std::string sl2 = Text(five.Serialize());
  Seed("subboards", "eleven-bytes",
       InputWriter().Byte(0).Section(sl2.substr(0, 11)).Section("").Rest(names).str());
  Seed("subboards", "header-only",
       InputWriter().Byte(0).Section(sl2.substr(0, 24)).Section("").Rest(names).str());
}

void MsgbaseSeeds() {
  auto seed = [](const std::string& name, uint8_t flags,
                 const std::vector<int32_t>& numbers, const std::string& hdr) {
    std::string raw;
    for (int32_t n : numbers)
      for (int i = 0; i < 4; ++i)
        raw.push_back(static_cast<char>(static_cast<uint32_t>(n) >> (8 * i)));
    Seed("msgbase", name, InputWriter().Byte(flags).Section(raw).Rest(hdr).str());
  };
  constexpr uint16_t kRec = 240;  // the smallest record that holds ExportMark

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

  HdrBuilder deleted(kRec);
  deleted.AddMessage(5, 1);
  deleted.AddUnlinked(5, 0, 0xFF);
  deleted.AddMessage(6, 0, 0xFF);
  seed("status-ff", 0, {5, 6, 5}, Text(deleted.Build()));

  HdrBuilder cyc(kRec);
  int32_t a = cyc.AddMessage(1054, 1);
  int32_t b = cyc.AddMessage(2078, 1);
  cyc.OverrideLink(a, b);  // 2078 -> 1054 -> 2078 ...
  cyc.SetRange(30, 30);
  seed("chain-cycle", 0, {30, 1054}, Text(cyc.Build()));

  HdrBuilder past(kRec);
  int32_t p = past.AddMessage(40, 1);
  past.OverrideLink(p, 999);
  past.SetRange(8, 8);
  seed("link-past-end", 0, {}, Text(past.Build()));

  HdrBuilder bucket(kRec);
  bucket.AddMessage(1, 1);
  bucket.OverrideBucket(2, 500);
  bucket.SetRange(1, 2);
  seed("bucket-past-end", 0, {}, Text(bucket.Build()));

  std::string good = Text(chain.Build());
  seed("shorter-than-tables", 0, {}, good.substr(0, 100));
  seed("eleven-bytes", 0, {}, good.substr(0, 11));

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
  empty.SetRange(5, 1);
  seed("first-after-last", 0, {}, Text(empty.Build()));
  HdrBuilder huge(kRec);
  huge.AddMessage(-5, 1);
  huge.AddMessage(INT32_MAX, 1);
  huge.SetRange(INT32_MIN, INT32_MAX);
  seed("whole-range", 0, {INT32_MIN, -5, INT32_MAX}, Text(huge.Build()));

  // 9 KB files claiming the whole range whose chains come round: a scan
  // over them must cost what the sound file costs, not a lookup for every
  // number below a cycle. Bucket 30's chain is 3102, 2078, 30.
  auto loops = [](const std::function<void(HdrBuilder&)>& damage) {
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
         h.OverrideLink(1, 3);
         for (int b = 0; b < kHdrBuckets; ++b) h.OverrideBucket(b, 3);
       }));
  // Records -1 and -2 lie inside the key-1 table and link to each other.
  auto tableLoop = [&](HdrBuilder& h, int32_t first, int32_t second) {
    h.Poke(-1, kRecMsgNumber, int32(INT32_MAX));
    h.Poke(-1, kRecMsgNumberLink, int32(second));
    h.Poke(-2, kRecMsgNumber, int32(INT32_MAX));
    h.Poke(-2, kRecMsgNumberLink, int32(first));
  };
  seed("whole-range-loops-in-tables", 0, {-1, 30, 31},
       loops([&](HdrBuilder& h) {
         tableLoop(h, -1, -2);
         h.OverrideLink(1, -1);
         for (int b = 0; b < kHdrBuckets; ++b)
           if (b != 30) h.OverrideBucket(b, b % 2 == 0 ? -1 : 3);
       }));
  // Record 1 put 2^30 bytes on: the same two places are records 1 - 2^22
  // and -2^22, and every bucket leads to them.
  std::string far = loops([&](HdrBuilder& h) {
    constexpr int32_t kFar = 1 - (1 << 22);
    tableLoop(h, kFar, kFar - 1);
    for (int b = 0; b < kHdrBuckets; ++b) h.OverrideBucket(b, kFar);
  });
  const Bytes farFirst = int32(static_cast<int32_t>(kHdrTablesEnd) - 512 + (1 << 30));
  far.replace(torvex::datafile_layout::FirstRecordPos.offset, 4, Text(farFirst));
  seed("whole-range-record-1-far", 0, {INT32_MAX, 5}, far);
  // 16-byte records: 250 places in the key-1 table in one loop, which
  // every bucket but 30 leads to.
  HdrBuilder shortLoop(16);
  shortLoop.AddMessage(30, 1);
  shortLoop.AddMessage(2078, 1);
  shortLoop.SetRange(INT32_MIN, INT32_MAX);
  for (int32_t k = 1; k <= 250; ++k) {
    shortLoop.Poke(-k, kRecMsgNumber, int32(INT32_MAX));
    shortLoop.Poke(-k, kRecMsgNumberLink, int32(k < 250 ? -(k + 1) : -1));
  }
  for (int b = 0; b < kHdrBuckets; ++b)
    if (b != 30) shortLoop.OverrideBucket(b, -1);
  seed("whole-range-long-loop-short-records", 0, {-1, 30}, Text(shortLoop.Build()));
}

void AnswerSeeds() {
  auto seed = [](const std::string& name, uint8_t pattern, const std::string& t) {
    Seed("answer", name, std::string(1, static_cast<char>(pattern)) + t);
  };
  seed("option-toggles", 0x00, "3\n3\n-3\n8\n-8\n0");
  seed("name-and-path", 0xFF, "games\nC:\\MAIL\\GAMES\\");
  seed("words", 0x00,
       "abc 5\n  \n$FF\n-$8000\n$00003\n$000010000\n+\n$\n32768\n-32768\n"
       "12345678901234567890\n+$1 rest");
  seed("error-then-line", 0x02, "x y\nrest\n\t7\tz");
  seed("long-line", 0x00, std::string(200, '9') + " 1");
}

void TextlineSeeds() {
  auto seed = [](const std::string& name, const std::string& t) {
    Seed("textline", name, t);
  };
  seed("slexport",
       "@echo off\r\nEcho PROCESSING ----- GAMES\r\nSLMAIL E GAMES -GC:\\MAIL\\GAMES\r\n"
       "cls\r\n");
  seed("mixed-ends", "a\nb\r\nc\rd\r\r\ne");
  seed("mark-inside", "GAMES\r\nNET\x1aLOST\r\n");
  seed("mark-at-end", std::string(200, 'x') + "\r\n\x1a");
  seed("cr-at-end", "GAMES\r");
  seed("long-line", std::string(300, 'L') + "\r\nNEXT\r\n");
  seed("nul-bytes", std::string("GA\0MES\r\n\0\r\n", 11));
  seed("no-line-ends", "Echo PROCESSING ----- GAMES SLMAIL E GAMES -GC:\\MAIL");
  seed("empty", "");
}

// FSTEXPRT.MEM: header (magic, version, entry count, FNV-1a of the body),
// then per entry the echo and file names, device, inode, size, both times,
// the directory's stamp, six attribute bytes and the outcome.
std::string MemoryFile(const std::vector<std::string>& echoes, uint8_t outcome) {
  auto put = [](std::string& out, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  };
  std::string body;
  uint64_t inode = 1000;
  for (const std::string& e : echoes) {
    std::string file = "MSGS\\" + e + ".HDR";
    body.push_back(static_cast<char>(e.size()));
    body += e;
    body.push_back(static_cast<char>(file.size()));
    body += file;
    put(body, 2049, 8);
    put(body, inode++, 8);
    put(body, 8332 + 3 * 256, 8);
    put(body, 1700000000000000000ull, 8);
    put(body, 1700000000500000000ull, 8);
    put(body, 1700000001000000000ull, 8);
    body += std::string("\x05\x01\x01\x02\x03\x04", 6);
    body.push_back(static_cast<char>(outcome));
  }
  uint64_t sum = 14695981039346656037ull;
  for (char c : body) {
    sum ^= static_cast<uint8_t>(c);
    sum *= 1099511628211ull;
  }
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
  Seed("passmemory", "cut-short", cut.substr(0, cut.size() - 5));
  Seed("passmemory", "empty", "");
}

}  // namespace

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
  return 0;
}
