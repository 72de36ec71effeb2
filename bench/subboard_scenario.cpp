// subboard_scenario DIR: the subboard directory of a large BBS, in process.
// DIR holds CONFIG.SL2 and DATA\SUBBOARD.SL2 (benchgen subboards) and
// NAMES.TXT, the subboards' names. Steps, each timed:
//
//   rebuild  OpenSubboardDirectory with no SUBBOARD.SQX: the tree walk and
//            the save of the index
//   load     CloseSubboardDirectory, then OpenSubboardDirectory again: the
//            index loaded from SUBBOARD.SQX
//   lookups  LookupSubboard of every name (each must find its own record)
//   floor    a plain sequential read of SUBBOARD.SL2 and the writing (and
//            commit) of a file of the index's size, measured in this run
//
// Prints key=value lines: the seconds of each step, the processor seconds of
// rebuild + load, and the peak resident set.
#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bbs/config/config.h"
#include "bbs/sharedfile/sharedfile.h"
#include "bbs/subboards/subboards.h"
#include "env/env.h"
#include "mem/blockstore.h"
#include "mem/ems.h"
#include "platform/ems_driver.h"
#include "platform/environment.h"
#include "platform/fake_console.h"
#include "platform/heap.h"
#include "platform/linux_files.h"
#include "platform/linux_host.h"
#include "platform/runtime.h"

using namespace torvex;

namespace {

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

double Cpu() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
         ru.ru_stime.tv_usec / 1e6;
}

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "subboard_scenario: %s\n", why.c_str());
  std::exit(1);
}

double Floor(const std::string& sl2, size_t indexBytes) {
  double t0 = Now();
  int fd = open(sl2.c_str(), O_RDONLY);
  if (fd < 0) Fail("cannot open " + sl2);
  // Page-aligned, as cat reads: the host's copy into a buffer that lies a
  // few bytes into a page runs several times slower on some processors.
  constexpr size_t kBuf = 128 * 1024;
  char* buf = static_cast<char*>(std::aligned_alloc(4096, kBuf));
  if (buf == nullptr) Fail("no memory for the floor's buffer");
  while (read(fd, buf, kBuf) > 0) {
  }
  std::free(buf);
  close(fd);
  int out = open("FLOOR.TMP", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char> index(indexBytes, 'x');
  if (write(out, index.data(), index.size()) !=
      static_cast<ssize_t>(index.size()))
    Fail("cannot write the floor's file");
  fsync(out);
  close(out);
  double t = Now() - t0;
  unlink("FLOOR.TMP");
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) Fail("usage: subboard_scenario DIR");
  if (chdir(argv[1]) != 0) Fail("cannot enter the directory");
  std::vector<std::string> names;
  {
    std::ifstream in("NAMES.TXT");
    std::string line;
    while (std::getline(in, line)) names.push_back(line);
  }
  unlink("DATA/SUBBOARD.SQX");

  static ProcessEnvironment env;
  static LinuxFileService files(env);
  static Heap heap;
  static LinuxHostServices host;
  static EmulatedEmsManager ems(EmsPagesFromEnvironment(env));
  static FakeConsole console;
  DetectMultitasker(host);
  ConfigStartup(files, env);
  SharedStartup(files, host, heap);
  EmsStartup(ems, heap);
  BlockStoreStartup(files, heap);
  BindSubboardDirectory(files, console, heap);
  if (!OpenConfig()) Fail("no CONFIG.SL2");

  double c0 = Cpu();
  double t0 = Now();
  if (!OpenSubboardDirectory()) Fail("no SUBBOARD.SL2");
  double t1 = Now();
  if (SubboardDirectory().EntryCount != names.size())
    Fail("rebuild lost entries");
  CloseSubboardDirectory();
  console.drawn.clear();
  double t2 = Now();
  if (!OpenSubboardDirectory()) Fail("no SUBBOARD.SL2 the second time");
  double t3 = Now();
  for (const auto& d : console.drawn)
    if (d.text == "Please wait") Fail("the second open rebuilt the index");
  double c1 = Cpu();
  size_t found = 0;
  // TORVEX_BENCH_NO_LOOKUPS=1: the rebuild and the load alone (to profile).
  const char* noLookups = std::getenv("TORVEX_BENCH_NO_LOOKUPS");
  const bool lookups = noLookups == nullptr || *noLookups != '1';
  for (const std::string& n : names) {
    if (!lookups) break;
    const SubboardRecord* r = LookupSubboard(PString(n));
    if (r != nullptr && r->Name().View() == n) ++found;
  }
  double t4 = Now();
  if (lookups && found != names.size()) Fail("a lookup missed");
  CloseSubboardDirectory();

  double floor = Floor("DATA/SUBBOARD.SL2",
                       names.size() * subboard_index_layout::kEntrySize);
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf(
      "rebuild=%.6f\nload=%.6f\nlookups=%.6f\nfloor=%.6f\ncpu=%.6f\nmaxrss_kb=%ld\n",
      t1 - t0, t3 - t2, t4 - t3, floor, c1 - c0, ru.ru_maxrss);
  std::fflush(stdout);
  Halt(0);
}
