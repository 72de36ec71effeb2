// The expanded-memory manager of the tests.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/ems_driver.h"

namespace torvex {

// A manager for tests: the emulated one with a given page count, plus the
// ways a real machine differs (the vector hooked by another program so the
// name is not found there, no device, a failing close, a manager that
// refuses allocations or the frame or version call) and a record of the
// calls made.
class FakeEmsDriver : public EmulatedEmsManager {
 public:
  explicit FakeEmsDriver(uint16_t pages = kDefaultPages)
      : EmulatedEmsManager(pages) {}

  // Answers of the two detection questions. Clearing nameInVector blanks the
  // device name in the vector's segment.
  void SetNameInVector(bool on);
  bool deviceOpens = true;
  int closeResult = 0;

  bool refuseAllocations = false;  // 43h answers 88h (not enough free pages)
  bool failPageFrame = false;      // 41h answers 80h
  bool failVersion = false;        // 46h answers 80h
  uint8_t version = 0x40;

  // Calls seen.
  int deviceOpenCalls = 0;
  int interruptCalls[256] = {};
  std::vector<uint16_t> deallocated;  // DX of every 45h call, in order

  void Interrupt67(EmsRegisters& r) override;
  int OpenDevice(std::string_view name, int* handle) override;
  int CloseDevice(int handle) override;
};

}  // namespace torvex
