// Running one fuzz input against the program's own code.
//
// The program ends itself on its fatal paths: Halt and RunError run the exit
// handlers and end the process with a documented exit code. A fuzz target has
// to live through that, in one of two ways:
//   * in process (StartInProcess): a halt trap (SetHaltTrap) returns from
//     the end of the run to the harness once the exit handlers have run; the
//     harness then forgets the modules' state (StopModulesInTest) and the
//     run's services, so the next input meets the modules as one run of the
//     program would. Thousands of inputs a second.
//   * forked (StartForkServer): every input runs in a child process of its
//     own, and the fuzzing process judges how the child ended. For targets
//     whose code needs a process of its own (signals, descriptors), and for
//     any target with TORVEX_FUZZ_FORK=1. What follows is about this mode.
//
// Fork server. Forking the fuzzing process itself is slow once libFuzzer
// and the sanitizers have filled its address space (the kernel copies every
// page table). So LLVMFuzzerInitialize starts a small fork server while the
// process is still small; for every input the server forks a worker, which
// runs the target's child function on the input (handed over in shared
// memory) and ends with Halt.
//
// Coverage. libFuzzer counts coverage in its own process, and a worker's
// counters would die with the worker. The worker clears its inline 8-bit
// counters when it starts, and its last exit handler (installed before any
// module's, so it runs after all of them) copies them to shared memory; the
// fuzzing process adds them to its own before libFuzzer reads them.
// Comparison tracing inside the worker is not carried over; edge coverage
// is.
//
// Findings. The fuzzing process aborts, so that libFuzzer keeps the input as
// a crash artifact, when the worker
//   * is killed by a signal (a crash, or a failed Check of the target),
//   * exits with a code outside the target's documented set (a sanitizer
//     report exits with 77),
//   * runs longer than TORVEX_FUZZ_TIMEOUT seconds (default 10): a hang,
// or when a check the target makes after the run fails (a BBS data file that
// changed, a scratch file left behind). The worker's stdout and stderr go to
// a log that is printed with a finding.
//
// Keep libFuzzer's own -timeout above TORVEX_FUZZ_TIMEOUT.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ems_driver.h"
#include "platform/environment.h"
#include "platform/fake_console.h"
#include "platform/fake_host.h"
#include "platform/fault_files.h"
#include "platform/heap.h"
#include "platform/linux_files.h"
#include "platform/platform.h"
#include "test_platform.h"

namespace torvex::fuzz {

// Each fuzz process works in a fresh directory of its own (under $TMPDIR),
// emptied before every input and removed when the process ends, however it
// ends (a timeout or a crash too). It is the current directory of every
// child; the parent keeps its own (where libFuzzer finds its corpus), so
// names here are relative to the work directory and WorkPath gives the full
// path.
void ClearWorkDir();
// The same, but the files of the work directory named in keep stay: a
// target that checks them after every run may keep them between inputs.
void ClearWorkDirBut(std::initializer_list<std::string_view> keep);
std::string WorkPath(const std::string& name);
void PutFile(const std::string& name, std::string_view bytes);
std::optional<std::string> GetFile(const std::string& name);
// A file by its host path, whole (nullopt: it does not open).
std::optional<std::string> ReadWholeFile(const std::string& path);
bool FileExists(const std::string& name);
// Whether any file of the work directory has a name that starts with prefix.
bool FileStartingWith(const std::string& prefix);

// The target's part that runs in the worker, on the whole input. It runs
// the program's code and ends with Halt; returning counts as Halt(0).
using ChildMain = void (*)(const uint8_t* data, size_t size);

// Starts the fork server; call it from LLVMFuzzerInitialize.
void StartForkServer(ChildMain child);

// Instead of the fork server: every input runs in the fuzzing process
// itself. A target may choose it when its code needs no process of its own
// (no signals, no descriptors left open on purpose): Halt and RunError run
// the exit handlers and then return to the harness, which forgets the
// modules' state and the run's services before the next input. Leaks,
// crashes and sanitizer reports are libFuzzer's own findings then; a hang
// is caught by libFuzzer's -timeout. TORVEX_FUZZ_FORK=1 in the environment
// runs such a target with the fork server all the same.
void StartInProcess(ChildMain child);

// Runs the child function on the input (in a worker, or in process) and
// returns its exit code, which is one of `allowed`; anything else is a
// finding.
int RunInChild(const uint8_t* data, size_t size,
               std::initializer_list<int> allowed);
// The same with the documented codes told by a function.
int RunInChild(const uint8_t* data, size_t size, bool (*allowed)(int code));

// A finding: prints what, then the child's log, and aborts.
[[noreturn]] void Fail(const std::string& what);
inline void Check(bool ok, const char* what) {
  if (!ok) Fail(what);
}

// The file service of a run with StartOptions::faultFiles: faults on demand,
// and the host's cache said to hold nothing when `uncached` is set (so a
// pass fetches its files ahead, as from a disk).
class FuzzFiles : public FaultFileService {
 public:
  using FaultFileService::FaultFileService;
  bool uncached = false;
  bool IsCached(FileHandle h) override {
    return !uncached && FaultFileService::IsCached(h);
  }
};

struct StartOptions;

// The services one program run is given, made inside the child (they live
// until the child ends): the tests' platform, whose host's clocks step on
// every read, so waits end at once.
struct Services {
  explicit Services(const StartOptions& options);
  testdata::TestPlatform<FuzzFiles> test;
  MapEnvironment& env = test.env;
  LinuxFileService& files = test.linuxFiles;
  // With StartOptions::faultFiles: wraps `files`, and is the program's file
  // service, so the run may make any file operation fail; otherwise null.
  FuzzFiles* faults = nullptr;
  Platform platform;  // what the modules were started on
};

struct StartOptions {
  uint16_t emsPages =
      8;  // 0: no expanded memory, the block store uses TEMPF.$$$
  size_t heapBudget = Heap::kDefaultBudget;
  bool faultFiles = false;  // the files through a FaultFileService
  // The console of the run instead of the FakeConsole (which then stays
  // unused); it must live until the run has ended.
  Console* console = nullptr;
};

// The program's start-up (StartModules, app/startup.h) on these services.
// Child only.
Services& StartProgramModules(const StartOptions& options);

}  // namespace torvex::fuzz
