// Micro-benchmarks of the lookups (Google Benchmark): FindMessageHeader
// plainly and through the chain memory, the scan of a subboard's range,
// LookupSubboard over a large directory, and the block store's record reads
// in expanded memory and in TEMPF.$$$.
//
//   build-bench/micro [--benchmark_filter=REGEX]
//   TORVEX_EMS_PAGES=0 build-bench/micro     (the block store in TEMPF.$$$)
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bbs/config/config.h"
#include "bbs/msgbase/msgbase.h"
#include "bbs/sharedfile/sharedfile.h"
#include "bbs/subboards/subboards.h"
#include "bbs_tree.h"
#include "env/env.h"
#include "hdr_builder.h"
#include "mem/blockstore.h"
#include "mem/ems.h"
#include "module_harness.h"
#include "platform/ems_driver.h"
#include "platform/environment.h"
#include "platform/fake_console.h"
#include "platform/heap.h"
#include "platform/linux_files.h"
#include "platform/linux_host.h"
#include "platform/runtime.h"
#include "subboard_builder.h"
#include "test_platform.h"

namespace torvex {
namespace {

namespace td = torvex::testdata;

// The modules started once, as the program starts them, on a tree made for
// the first benchmark that needs one.
struct World {
  td::BbsTree tree;
  // The Linux files themselves (no wrapper in the measurement), the real
  // clock.
  td::TestPlatform<FaultFileService, LinuxHostServices> platform;

  explicit World(uint16_t emsPages) : platform(Heap::kDefaultBudget, emsPages) {
    platform.plainFiles = true;
    std::vector<std::string> names = td::GeneratedSubboardNames(20000, 5);
    for (const std::string& n : names) tree.AddBoardWithoutHdr(n);
    td::HdrBuilder& h = tree.AddBoard("BIGECHO");
    for (int32_t n = 1; n <= 50000; ++n) h.AddMessage(n, 1);
    tree.writeIndex = true;
    tree.Write();
    std::filesystem::current_path(tree.root);
    td::StartModulesInTest(platform.Services());
    if (!OpenConfig() || !OpenSubboardDirectory()) std::abort();
    this->names = names;
  }
  std::vector<std::string> names;
};

// TORVEX_EMS_PAGES=0 in the environment puts the block store in TEMPF.$$$.
World& TheWorld() {
  static World w(EmsPagesFromEnvironment(ProcessEnvironment()));
  return w;
}

void OpenBig() {
  if (!OpenMessageBase(PString("BIGECHO"))) std::abort();
}

// Lookups of random numbers of a 50,000-message echo.
void BM_FindMessageHeader(benchmark::State& state) {
  TheWorld();
  SetChainMemoryMode(state.range(0) ? ChainMemoryMode::kAlways
                                    : ChainMemoryMode::kNever);
  OpenBig();
  std::mt19937 rng(1);
  MessageHeader buf;
  for (auto _ : state) {
    int32_t n = 1 + static_cast<int32_t>(rng() % 50000);
    benchmark::DoNotOptimize(FindMessageHeader(buf, n));
  }
  CloseMessageBase();
  SetChainMemoryMode(ChainMemoryMode::kAdaptive);
  state.SetLabel(state.range(0) ? "chain memory" : "plain walk");
}
BENCHMARK(BM_FindMessageHeader)->Arg(0)->Arg(1);

// The fast-export pass's question for one echo: open, scan, close.
void BM_ScanEcho(benchmark::State& state) {
  TheWorld();
  for (auto _ : state) {
    OpenBig();
    const SubboardHeader& h = CurrentBase().BoardHeader;
    benchmark::DoNotOptimize(
        FindUnexportedMessage(h.FirstMessage(), h.LastMessage()));
    CloseMessageBase();
  }
  state.SetItemsProcessed(state.iterations() * 50000);
}
BENCHMARK(BM_ScanEcho)->Unit(benchmark::kMillisecond);

// LookupSubboard of random names of a 20,000-subboard directory (the cache
// defeated by changing names).
void BM_LookupSubboard(benchmark::State& state) {
  World& w = TheWorld();
  std::mt19937 rng(2);
  for (auto _ : state) {
    const std::string& n = w.names[rng() % w.names.size()];
    benchmark::DoNotOptimize(LookupSubboard(PString(n)));
  }
}
BENCHMARK(BM_LookupSubboard);

// ReadBlockRecord of random 16-byte records of a 1 MB block.
void BM_ReadBlockRecord(benchmark::State& state) {
  TheWorld();
  BlockHandle h = AllocateBlock(1 << 20);
  std::vector<uint8_t> fill(65520, 7);
  for (int32_t pos = 1; pos <= (1 << 20); pos += 65520)
    WriteBlockBytes(h, fill.data(), pos, 65520);
  std::mt19937 rng(3);
  uint8_t rec[16];
  for (auto _ : state) {
    ReadBlockRecord(h, rec, 1 + static_cast<int32_t>(rng() % 65536), 16);
    benchmark::DoNotOptimize(rec[0]);
  }
  FreeBlock(h);
}
BENCHMARK(BM_ReadBlockRecord);

}  // namespace
}  // namespace torvex
