// The services a test starts the program's modules on, in one struct: the
// Linux file service seen through a wrapper of the test's choice (the
// fault-injecting one by default), a host (the fake one by default), the
// heap, emulated expanded memory, the fake console and an environment of
// the test's own.
//
//   td::TestPlatform<> p;
//   p.env.vars["TORVEX_DRIVE_D"] = dir.path();
//   p.host.tickCounts = {4242};
//   p.Start();                    // the program's start-up on p.Services()
//   ... WriteFastExportBatch(p.Services()) ...
//
// Whatever the test did, the destructor leaves no module holding one of
// these services: a later test in the same process never reaches a host, a
// heap or a file service that is gone.
#pragma once

#include "platform/ems_driver.h"
#include "platform/environment.h"
#include "platform/fake_console.h"
#include "platform/fake_host.h"
#include "platform/fault_files.h"
#include "platform/heap.h"
#include "platform/linux_files.h"
#include "platform/platform.h"
#include "platform/runtime.h"

namespace torvex::testdata {

// Forgets what the modules hold of the services they were started on,
// without the program's exit handlers' work (no index saved, no file
// written), as a test's tear-down must.
void ForgetModulesInTest();

// Files: a FileService built on a FileService& (FaultFileService or a
// test's subclass of it). Host: FakeHost, or LinuxHostServices for the
// real clock.
template <class Files = FaultFileService, class Host = FakeHost>
class TestPlatform {
 public:
  // A heap of heapBudget bytes; emsPages pages of expanded memory (0:
  // none, the block store uses its scratch file).
  explicit TestPlatform(size_t heapBudget = Heap::kDefaultBudget,
                        uint16_t emsPages = EmulatedEmsManager::kDefaultPages)
      : heap(heapBudget), ems(emsPages) {}
  TestPlatform(const TestPlatform&) = delete;
  TestPlatform& operator=(const TestPlatform&) = delete;
  ~TestPlatform() { ForgetModulesInTest(); }

  MapEnvironment env;  // what the environment holds for the test
  LinuxFileService linuxFiles{env};
  Files files{linuxFiles};  // what the modules are given
  Host host;
  Heap heap;
  EmulatedEmsManager ems;
  FakeConsole console;
  // The modules get linuxFiles itself, not the wrapper: for a measurement,
  // or a run that injects no faults.
  bool plainFiles = false;

  Platform Services() {
    FileService* given =
        plainFiles ? static_cast<FileService*>(&linuxFiles) : &files;
    return {given, &host, &ems, &heap, &console, &env};
  }
};

}  // namespace torvex::testdata
