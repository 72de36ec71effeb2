// Large subboard directories, made from a compact description: SUBBOARD.SL2
// of up to 65,535 generated names, linked as a tree of a chosen shape, with
// or without a current SUBBOARD.SQX, and lookups of its names and of names
// it does not hold.
//
// Input: 2 bytes (little-endian) of the count (mod 65,536; 0 makes 1), 4
// bytes of the names' seed, a flags byte, then the lookups: each byte an
// entry of the generated list (the byte times the count / 256), and with
// flags bit 4 that name with a '~' put after it (a name no subboard has;
// '~' is no letter or digit of a generated name).
//   bits 0-1  the tree's shape: balanced, insertion, right spine, left spine
//   bit 2     SUBBOARD.SQX written current (the load), else the rebuild
//   bit 3     no expanded memory (TEMPF.$$$)
//   bit 5     the names looked up in lower case
//   bits 6-7  both set: the count as it is; otherwise only its low 12 bits
//             (up to 4,095 names): a directory of tens of thousands of names
//             costs a hundred small ones, so an input asks for one
// A count above 4,096 is taken only for the balanced tree (a spine costs a
// step per name for each lookup of its rebuild) and cut to 4,096 otherwise.
//
// Cost: a directory is made once and kept (the last few, by count, seed
// and shape), and SUBBOARD.SL2 stays in the work directory while inputs
// ask for the same one; it is read back and compared after every run all
// the same.
//
// Documented end: 0. Checked: every generated name looked up is found, with
// its own name in the record, a name with '~' is never found, the index
// written by a rebuild is the one the records make (SubboardIndexFile), and
// SUBBOARD.SL2 is never written.
#include <algorithm>
#include <cstdint>
#include <memory>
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

constexpr int kMaxSpineCount = 4096;
constexpr uint8_t kLarge = 0xC0;
constexpr int kSmallCountMask = 0x0FFF;
constexpr size_t kMaxLookups = 64;

struct Input {
  int count = 1;
  uint32_t seed = 0;
  uint8_t flags = 0;
  std::string picks;
  testdata::TreeShape shape() const {
    return static_cast<testdata::TreeShape>(flags & 3);
  }
};

Input Decode(const uint8_t* data, size_t size) {
  InputReader in(data, size);
  Input x;
  x.count = in.Byte();
  x.count |= in.Byte() << 8;
  for (int i = 0; i < 4; ++i)
    x.seed |= static_cast<uint32_t>(in.Byte()) << (8 * i);
  x.flags = in.Byte();
  if ((x.flags & kLarge) != kLarge) x.count &= kSmallCountMask;
  if (x.count == 0) x.count = 1;
  if (x.shape() != testdata::TreeShape::kBalanced && x.count > kMaxSpineCount)
    x.count = kMaxSpineCount;
  x.picks = std::string(in.Rest().substr(0, kMaxLookups));
  return x;
}

// The directories of the last inputs, made once for the fuzzing process
// and the run: the fuzzer comes back to the inputs of its corpus, and it
// changes an input's lookups more often than its directory. Kept while
// they fit in kKeptBytes, the least recently used dropped first.
struct Made {
  int count = -1;
  uint32_t seed = 0;
  uint8_t shape = 255;
  uint64_t used = 0;
  std::vector<std::string> names;
  std::string sl2, sqx;
  bool Is(const Input& x) const {
    return count == x.count && seed == x.seed && shape == (x.flags & 3);
  }
  size_t Bytes() const { return sl2.size() + sqx.size() + names.size() * 48; }
};
constexpr size_t kKeptBytes = 64u << 20;

const Made& Make(const Input& x) {
  static std::vector<std::unique_ptr<Made>> kept;
  static uint64_t clock = 0;
  static size_t bytes = 0;
  ++clock;
  for (auto& m : kept) {
    if (!m->Is(x)) continue;
    m->used = clock;
    return *m;
  }
  auto made = std::make_unique<Made>();
  made->names = testdata::GeneratedSubboardNames(x.count, x.seed);
  auto dir = testdata::MakeSubboardDirectory(
      testdata::NamedSubboards(made->names), x.shape());
  made->sl2 = std::string(AsText(dir.Serialize()));
  made->sqx = std::string(AsText(testdata::SubboardIndexFile(dir)));
  made->count = x.count;
  made->seed = x.seed;
  made->shape = x.flags & 3;
  made->used = clock;
  bytes += made->Bytes();
  while (bytes > kKeptBytes && !kept.empty()) {
    auto oldest = std::min_element(
        kept.begin(), kept.end(),
        [](const auto& a, const auto& b) { return a->used < b->used; });
    bytes -= (*oldest)->Bytes();
    kept.erase(oldest);
  }
  kept.push_back(std::move(made));
  return *kept.back();
}

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

void Child(const uint8_t* data, size_t size) {
  const Input x = Decode(data, size);
  const Made& m = Make(x);
  StartOptions o;
  o.emsPages = (x.flags & 8) ? 0 : 64;
  StartProgramModules(o);
  Check(OpenConfig(), "the fixed CONFIG.SL2 did not open");
  Check(OpenSubboardDirectory(), "a sound directory did not open");
  for (char c : x.picks) {
    const size_t i =
        static_cast<size_t>(static_cast<uint8_t>(c)) * m.names.size() / 256;
    std::string name = m.names[i];
    if (x.flags & 0x20) name = Lower(name);
    const bool absent = x.flags & 0x10;
    if (absent) name += '~';
    const SubboardRecord* rec = LookupSubboard(PString(name));
    if (absent) {
      Check(rec == nullptr, "a name no subboard has was found");
    } else {
      Check(rec != nullptr, "a subboard of the directory was not found");
      Check(rec->Name().Str() == m.names[i],
            "the lookup found another subboard");
    }
  }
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
  const Made& m = Make(x);
  // The work directory holds the fixed CONFIG.SL2 and the SUBBOARD.SL2 of
  // the last input, both checked unchanged after its run.
  static const std::string cfg = std::string(AsText(testdata::BuildConfig({})));
  static Made onDisk;  // which directory SUBBOARD.SL2 holds (count -1: none)
  const bool keep = onDisk.Is(x);
  if (keep) {
    ClearWorkDirBut({"CONFIG.SL2", "SUBBOARD.SL2"});
  } else {
    ClearWorkDir();
    PutFile("CONFIG.SL2", cfg);
    PutFile("SUBBOARD.SL2", m.sl2);
  }
  onDisk.count = -1;
  constexpr int64_t kTime = 1700000000;
  testdata::SetFileTime(WorkPath("SUBBOARD.SL2"), kTime);
  if (x.flags & 4) {
    PutFile("SUBBOARD.SQX", m.sqx);
    testdata::SetFileTime(WorkPath("SUBBOARD.SQX"), kTime);
  }
  RunInChild(data, size, {0});
  Check(GetFile("SUBBOARD.SL2") == m.sl2, "SUBBOARD.SL2 was written");
  Check(GetFile("CONFIG.SL2") == cfg, "CONFIG.SL2 was written");
  Check(GetFile("SUBBOARD.SQX") == m.sqx,
        "the index is not the one the records make");
  onDisk.count = m.count;
  onDisk.seed = m.seed;
  onDisk.shape = m.shape;
  return 0;
}
