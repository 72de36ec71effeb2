// The subboard directory: SUBBOARD.SL2 opened and its index made ready
// (loaded from SUBBOARD.SQX, or rebuilt by walking the name tree and saved),
// a few names looked up, index entries brought in step with made-up message
// base headers, and the directory closed (which saves a changed index).
//
// Input: a flags byte, a section with SUBBOARD.SL2, a section with
// SUBBOARD.SQX, and the rest: names to look up, one per line.
//   bit 0     SUBBOARD.SQX is there
//   bits 1-2  its time against SUBBOARD.SL2: same, older, newer, much older
//   bits 3-4  expanded-memory pages: 8, none (TEMPF.$$$), 1, 64
//   bit 5     a small heap
//   bit 6     the directory is opened a second time before the close
//   bit 7     the looked-up names' entries are synced with a header made from
//             the name's bytes
//
// Documented ends: 0; 2 for a read past the end of SUBBOARD.SL2 (a damaged
// header or link); 203 when the small heap runs out. Checked: SUBBOARD.SL2 is
// never written, no TEMPF.$$$ or temporary index file is left, SUBBOARD.SQX
// holds whole entries, lookups answer within the index, and an index rebuilt
// from the tree holds what a plain walk of it finds: in name order every record
// the tree reaches, a link to a record read already counting as none, up to
// TreeSize's low word of them.
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "bbs/config/config.h"
#include "bbs/subboards/subboards.h"
#include "config_builder.h"
#include "harness.h"
#include "input.h"
#include "platform/runtime.h"
#include "subboard_builder.h"

using namespace torvex;
using namespace torvex::fuzz;

namespace {

constexpr size_t kMaxNames = 12;
constexpr int64_t kTime = 1700000000;

const std::string& ConfigFile() {
  static const std::string cfg = [] {
    testdata::ConfigSpec settings;  // DataPath empty: the current directory
    return std::string(AsText(testdata::BuildConfig(settings)));
  }();
  return cfg;
}

std::vector<std::string> Lines(std::string_view rest) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= rest.size() && out.size() < kMaxNames) {
    size_t end = rest.find('\n', start);
    if (end == std::string_view::npos) end = rest.size();
    out.emplace_back(rest.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

struct Input {
  uint8_t flags = 0;
  std::string sl2, sqx;
  std::vector<std::string> names;
};

Input Decode(const uint8_t* data, size_t size) {
  InputReader in(data, size);
  Input x;
  x.flags = in.Byte();
  x.sl2 = std::string(in.Section());
  x.sqx = std::string(in.Section());
  x.names = Lines(in.Rest());
  return x;
}

StartOptions Options(uint8_t flags) {
  static const uint16_t kPages[4] = {8, 0, 1, 64};
  StartOptions o;
  o.emsPages = kPages[(flags >> 3) & 3];
  if (flags & 0x20) o.heapBudget = 24 * 1024;
  return o;
}

void Child(const uint8_t* data, size_t size) {
  const Input x = Decode(data, size);
  StartProgramModules(Options(x.flags));
  Check(OpenConfig(), "the fixed CONFIG.SL2 did not open");
  if (OpenSubboardDirectory()) {
    const SubboardDirectoryState& st = SubboardDirectory();
    Check(st.File.IsOpen && st.IndexHandle != 0,
          "an open directory without file or index");
    for (const std::string& n : x.names) {
      PString name(n);
      uint16_t i = FindSubboardIndex(name);
      Check(i <= st.EntryCount, "FindSubboardIndex answered past the index");
      const SubboardRecord* rec = LookupSubboard(name);
      if (rec != nullptr) {
        const LookupCache& c = SubboardLookupCache();
        Check(c.CacheValid, "a hit left no cache");
        Check(c.CachedIndex >= 1 && c.CachedIndex <= st.EntryCount,
              "the cached entry lies outside the index");
      }
      if (x.flags & 0x80) {
        SubboardHeader h;
        std::memcpy(h.raw, n.data(), std::min(n.size(), sizeof h.raw));
        SyncSubboardIndexEntry(name, h);
      }
    }
    if (x.flags & 0x40) OpenSubboardDirectory();
    CloseSubboardDirectory();
    Check(SubboardDirectory().IndexHandle == 0, "the close kept the index");
  }
  CloseSubboardDirectory();
  Halt(0);
}

int32_t I32At(const uint8_t* p) {
  return static_cast<int32_t>(
      static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
      static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
}

// The index entries (record number, name) a rebuild must write for the
// directory file sl2 (at least its 24 header bytes), by a walk of its own,
// with a set of the records read. False when the walk would read a record
// the file does not hold whole (the program stops with a read error there).
bool ExpectedIndex(const std::string& sl2,
                   std::vector<std::pair<uint16_t, std::string>>* out) {
  const auto* file = reinterpret_cast<const uint8_t*>(sl2.data());
  const int64_t recSize = file[2] | file[3] << 8;
  const int64_t first = I32At(file + 4);
  const uint16_t budget = static_cast<uint16_t>(I32At(file + 20));
  // Record n as the program holds it: its first 160 bytes, zeros past its end.
  uint8_t rec[160];
  auto read = [&](int32_t n) {
    int64_t at = first + (static_cast<int64_t>(n) - 1) * recSize;
    if (n <= 0 || at < 0 || at + recSize > static_cast<int64_t>(sl2.size()))
      return false;
    std::memset(rec, 0, sizeof rec);
    std::memcpy(rec, file + at,
                static_cast<size_t>(std::min<int64_t>(recSize, sizeof rec)));
    return true;
  };
  struct Pending {
    int32_t n;
    int32_t right;
    std::string name;
  };
  std::set<int32_t> seen;
  std::vector<Pending> stack;
  int32_t n = I32At(file + 12);
  while (out->size() < budget) {
    for (; n != 0 && seen.insert(n).second; n = I32At(rec + 1)) {
      if (!read(n)) return false;
      size_t len = std::min<size_t>(rec[17], 8);
      stack.push_back({n, I32At(rec + 5),
                       std::string(reinterpret_cast<char*>(rec) + 18, len)});
    }
    if (stack.empty()) break;
    Pending p = stack.back();
    stack.pop_back();
    out->emplace_back(static_cast<uint16_t>(p.n), p.name);
    n = p.right;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  StartInProcess(Child);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Input x = Decode(data, size);
  ClearWorkDir();
  PutFile("CONFIG.SL2", ConfigFile());
  PutFile("SUBBOARD.SL2", x.sl2);
  testdata::SetFileTime(WorkPath("SUBBOARD.SL2"), kTime);
  if (x.flags & 1) {
    PutFile("SUBBOARD.SQX", x.sqx);
    static const int64_t kOffsets[4] = {0, -3600, 3600, -86400 * 400};
    testdata::SetFileTime(WorkPath("SUBBOARD.SQX"),
                          kTime + kOffsets[(x.flags >> 1) & 3]);
  }
  const int code = RunInChild(data, size, {0, 2, 203});

  Check(GetFile("SUBBOARD.SL2") == x.sl2, "SUBBOARD.SL2 was written");
  Check(!FileExists("TEMPF.$$$"), "TEMPF.$$$ was left behind");
  Check(!FileStartingWith("SUBBOARD.SQX.~"),
        "the index's temporary file was left behind");
  // An index the program wrote holds whole entries (the input's own may not).
  auto idx = GetFile("SUBBOARD.SQX");
  if (idx && !((x.flags & 1) && *idx == x.sqx))
    Check(idx->size() % 16 == 0, "SUBBOARD.SQX holds a part of an entry");

  // A rebuild that ended well: no index given, or an older one, and a
  // directory file of records of 1 to 160 bytes on the roomy heap.
  const bool older = ((x.flags >> 1) & 3) == 1 || ((x.flags >> 1) & 3) == 3;
  const int recSize =
      x.sl2.size() >= 24
          ? static_cast<uint8_t>(x.sl2[2]) | static_cast<uint8_t>(x.sl2[3]) << 8
          : 0;
  std::vector<std::pair<uint16_t, std::string>> want;
  if (code == 0 && (!(x.flags & 1) || older) && !(x.flags & 0x20) &&
      recSize >= 1 && recSize <= 160 && idx && ExpectedIndex(x.sl2, &want)) {
    Check(idx->size() == want.size() * 16,
          "the rebuilt index holds other than the tree's records");
    for (size_t i = 0; i < want.size(); ++i) {
      const char* e = idx->data() + i * 16;
      uint16_t rec = static_cast<uint16_t>(static_cast<uint8_t>(e[0]) |
                                           static_cast<uint8_t>(e[1]) << 8);
      std::string name(e + 3, std::min<size_t>(static_cast<uint8_t>(e[2]), 8));
      Check(rec == want[i].first && name == want[i].second,
            "the rebuilt index differs from a walk of the tree");
    }
  }
  return 0;
}
