/*
 * Puts switchable failures and call records in front of the emulated memory manager, passing on
 * each call that is not made to fail.
 */
#include "platform/fake_ems_driver.h"

#include <cstring>

namespace torvex {

void FakeEmsDriver::SetNameInVector(bool on) {
  if (TotalPages() == 0) return;
  std::memcpy(DriverHeader() + 10, on ? "EMMXXXX0" : "HOOKED!!", 8);
}

void FakeEmsDriver::Interrupt67(EmsRegisters& r) {
  // Counted before any refusal, so failed calls show up too.
  ++interruptCalls[r.ah];
  if (r.ah == ems::kDeallocate) deallocated.push_back(r.dx);
  if ((r.ah == ems::kAllocatePages && refuseAllocations) ||
      (r.ah == ems::kGetPageFrame && failPageFrame) ||
      (r.ah == ems::kGetVersion && failVersion)) {
    // A refused call never reaches the emulated manager, whose pages stay as they were.
    r.ah =
        r.ah == ems::kAllocatePages ? ems::kMoreThanFree : ems::kInternalError;
    return;
  }
  // Remembered now because the call replaces AH with its status.
  bool versionCall = r.ah == ems::kGetVersion;
  EmulatedEmsManager::Interrupt67(r);
  if (versionCall && r.ah == ems::kOk) r.al = version;
}

int FakeEmsDriver::OpenDevice(std::string_view name, int* handle) {
  ++deviceOpenCalls;
  if (!deviceOpens) {
    *handle = -1;
    return 2;
  }
  return EmulatedEmsManager::OpenDevice(name, handle);
}

int FakeEmsDriver::CloseDevice(int handle) {
  if (closeResult != 0) return closeResult;
  return EmulatedEmsManager::CloseDevice(handle);
}

}  // namespace torvex
