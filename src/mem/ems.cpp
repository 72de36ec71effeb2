/*
 * Wraps the expanded-memory manager's interrupt 67h calls around one shared state record.
 * EmsStartup runs first: it detects the manager, reads its version and page frame, and makes a
 * table for handles. EmsAllocatePages enters handles there and EmsReleaseHandle takes them out, so
 * the exit handler EmsReleaseAll can give back the rest. Each call overwrites the shared registers
 * and status, so results must be read before the next one.
 */
#include "mem/ems.h"

#include <cstring>

#include "platform/ems_driver.h"
#include "platform/heap.h"
#include "platform/runtime.h"

namespace torvex {
namespace {

struct EmsState {
  EmsDriver* driver = nullptr;
  Heap* heap = nullptr;
  bool present = false;
  uint16_t status = 0;
  uint8_t versionMajor = 0;
  uint8_t versionMinor = 0;
  uint8_t* frame[ems::kWindows] = {};
  uint16_t* table = nullptr;  // slots 1..slots at table[0..slots-1]
  uint16_t slots = 0;
  // The one register record that every call fills.
  EmsRegisters regs;
};

EmsState g;

// Issues interrupt 67h with the shared register record, function in AH.
void Call(uint8_t function) {
  g.regs.ah = function;
  g.driver->Interrupt67(g.regs);
  g.status = g.regs.ah;
}

void ReadVersion() {
  Call(ems::kGetVersion);
  if (g.status == 0) {
    // The version comes packed in one byte, major in the high four bits: 0x40 gives 4 and 0.
    g.versionMajor = static_cast<uint8_t>(g.regs.al >> 4);
    g.versionMinor = static_cast<uint8_t>(g.regs.al & 0x0F);
  } else {
    g.versionMajor = 0;
    g.versionMinor = 0;
  }
}

void ReadPageFrame() {
  Call(ems::kGetPageFrame);
  for (int i = 0; i < ems::kWindows; ++i) {
    // If the call fails, every window is null, although the manager still counts as present.
    g.frame[i] = g.status == 0
                     ? g.driver->FarPointer(
                           g.regs.bx, static_cast<uint16_t>(i * ems::kPageSize),
                           ems::kPageSize)
                     : nullptr;
  }
}

void Record(uint16_t handle) {
  for (uint16_t i = 0; i < g.slots; ++i) {
    // Handle 0 marks an empty slot, so slots cleared by Forget are used again.
    if (g.table[i] == 0) {
      g.table[i] = handle;
      return;
    }
  }
}

void Forget(uint16_t handle) {
  for (uint16_t i = 0; i < g.slots; ++i) {
    if (g.table[i] == handle) {
      g.table[i] = 0;
      return;
    }
  }
}

void FreeTable() {
  // The size handed back is worked out from slots, so slots is cleared only afterwards.
  if (g.table != nullptr)
    g.heap->Free(g.table, size_t{g.slots} * sizeof(uint16_t));
  g.table = nullptr;
  g.slots = 0;
}

}  // namespace

void EmsStartup(EmsDriver& driver, Heap& heap) {
  // Drops the old table pointer without freeing it; run EmsReleaseAll before starting again.
  g = EmsState{};
  g.driver = &driver;
  g.heap = &heap;
  DetectEms();
  if (g.present) {
    ReadVersion();
    ReadPageFrame();
    uint16_t n = EmsUnallocatedPages();
    if (n > 0) {
      // One slot per page free now: 4 pages make 4 slots, 8 bytes.
      size_t bytes = size_t{n} * sizeof(uint16_t);
      g.table = static_cast<uint16_t*>(heap.Allocate(bytes, "EmsStartup"));
      std::memset(g.table, 0, bytes);
      g.slots = n;
    }
  }
  InstallExitHandler(EmsReleaseAll);
}

// Looks for the device name in the segment the interrupt vector points to, and failing that tries
// to open the device by name.
void DetectEms() {
  uint16_t segment = g.driver->Int67VectorSegment();
  const uint8_t* name = g.driver->FarPointer(segment, ems::kDeviceNameOffset,
                                             ems::kDeviceNameSize);
  if (name != nullptr &&
      std::memcmp(name, ems::kDeviceName, ems::kDeviceNameSize) == 0) {
    g.present = true;
    return;
  }
  int handle = -1;
  if (g.driver->OpenDevice(ems::kDeviceName, &handle) == 0) {
    int code = g.driver->CloseDevice(handle);
    if (code != 0) RunError(code, "DetectEms");
    g.present = true;
  }
}

bool EmsPresent() { return g.present; }
uint16_t EmsStatus() { return g.status; }
uint8_t EmsVersionMajor() { return g.versionMajor; }
uint8_t EmsVersionMinor() { return g.versionMinor; }

uint8_t* EmsFrame(int window) {
  if (window < 1 || window > ems::kWindows) return nullptr;
  return g.frame[window - 1];
}

uint16_t EmsUnallocatedPages() {
  if (!g.present) return 0;
  Call(ems::kGetPageCounts);
  return g.status == 0 ? g.regs.bx : 0;
}

uint16_t EmsAllocatePages(uint16_t pages) {
  if (!g.present) return 0;
  g.regs.bx = pages;
  Call(ems::kAllocatePages);
  if (g.status != 0) return 0;
  uint16_t handle = g.regs.dx;
  Record(handle);
  return handle;
}

void EmsMapPage(uint16_t physical, uint16_t logical, uint16_t handle) {
  if (!g.present) return;
  // Callers count pages from 1, the manager from 0.
  g.regs.al = static_cast<uint8_t>(physical - 1);
  g.regs.bx = static_cast<uint16_t>(logical - 1);
  g.regs.dx = handle;
  Call(ems::kMapPage);
}

// Leaves the handle's table slot filled; EmsReleaseHandle also clears it, so the exit handler does
// not release it twice.
void EmsDeallocate(uint16_t handle) {
  if (!g.present) return;
  g.regs.dx = handle;
  Call(ems::kDeallocate);
}

void EmsReleaseHandle(uint16_t handle) {
  if (!g.present) return;
  EmsDeallocate(handle);
  Forget(handle);
}

void EmsReleaseAll() {
  if (g.present && g.table != nullptr) {
    for (uint16_t i = 0; i < g.slots; ++i)
      if (g.table[i] != 0) EmsDeallocate(g.table[i]);
  }
  // With the table gone, a second run does nothing.
  FreeTable();
}

uint16_t EmsHandleTableSlots() { return g.table != nullptr ? g.slots : 0; }

uint16_t EmsHandleTableSlot(uint16_t i) {
  if (g.table == nullptr || i < 1 || i > g.slots) return 0;
  return g.table[i - 1];
}

}  // namespace torvex
