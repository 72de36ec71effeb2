// The expanded-memory manager as the program reaches it: the manager's
// software interrupt 67h with a register record, and the two ways of telling
// that a manager is installed (its device name in the segment of the
// interrupt-67h vector, and its character device EMMXXXX0).
//
// On Linux the manager is emulated in process memory (EmulatedEmsManager):
// LIM EMS version 4.0, a page frame of four 16 KB windows, and a number of
// 16 KB pages given at construction (TORVEX_EMS_PAGES, default 256). A
// manager made with 0 pages is not there at all: both detection answers are
// negative. The tests' FakeEmsDriver (testdata/platform) adds knobs and
// call records to it.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace torvex {

class Environment;

// The registers that an interrupt-67h call reads and sets. AH carries the
// function number in and the status out (0 = success).
struct EmsRegisters {
  uint8_t ah = 0;
  uint8_t al = 0;
  uint16_t bx = 0;
  uint16_t dx = 0;
};

// LIM EMS function numbers (AH in) and status codes (AH out) used here.
namespace ems {
constexpr uint8_t kGetPageFrame = 0x41;   // BX out: frame segment
constexpr uint8_t kGetPageCounts = 0x42;  // BX out: free pages, DX: total
constexpr uint8_t kAllocatePages = 0x43;  // BX in: pages; DX out: handle
constexpr uint8_t kMapPage = 0x44;        // AL physical, BX logical, DX handle
constexpr uint8_t kDeallocate = 0x45;     // DX in: handle
constexpr uint8_t kGetVersion = 0x46;     // AL out: version in BCD

constexpr uint8_t kOk = 0x00;
constexpr uint8_t kInternalError = 0x80;
constexpr uint8_t kInvalidHandle = 0x83;
constexpr uint8_t kUndefinedFunction = 0x84;
constexpr uint8_t kNoHandlesLeft = 0x85;
constexpr uint8_t kMoreThanTotal = 0x87;
constexpr uint8_t kMoreThanFree = 0x88;
constexpr uint8_t kZeroPages = 0x89;
constexpr uint8_t kLogicalOutOfRange = 0x8A;
constexpr uint8_t kPhysicalOutOfRange = 0x8B;

constexpr uint32_t kPageSize = 16384;
constexpr int kWindows = 4;
// The manager's device name, at this offset in the header of its device
// driver (the segment the interrupt 67h vector points into).
constexpr char kDeviceName[] = "EMMXXXX0";
constexpr uint32_t kDeviceNameSize = 8;
constexpr uint16_t kDeviceNameOffset = 10;
// The version the manager reports, in BCD: 4.0.
constexpr uint8_t kVersion40 = 0x40;
// The logical page number that unmaps a window (version 4.0).
constexpr uint16_t kUnmapPage = 0xFFFF;
// The most a 16-bit register can count: handles, pages.
constexpr uint32_t kMaxCount = 0xFFFF;
}  // namespace ems

// A real-mode segment begins at its number times the paragraph size.
constexpr uint32_t kParagraph = 16;

class EmsDriver {
 public:
  virtual ~EmsDriver() = default;

  // Issues interrupt 67h with the registers as set; the manager's answer
  // comes back in them.
  virtual void Interrupt67(EmsRegisters& r) = 0;

  // DOS get interrupt vector (INT 21h, AH = 35h, AL = 67h): the segment
  // part (ES) of the vector.
  virtual uint16_t Int67VectorSegment() = 0;

  // The memory at segment:offset as a far pointer reaches it, when n bytes
  // are there; null otherwise.
  virtual uint8_t* FarPointer(uint16_t segment, uint16_t offset,
                              uint32_t n) = 0;

  // Opens a character device by name as an existing file, and closes it
  // again: DOS result codes (2 when no such device answers).
  virtual int OpenDevice(std::string_view name, int* handle) = 0;
  virtual int CloseDevice(int handle) = 0;
};

// The manager in process memory. Each window of the frame is its own 16 KB
// of memory; mapping a page into a window first puts the window's bytes back
// into the page mapped there before, then fills the window with the new
// page's bytes. Mapping the page that is already in the window leaves it as
// it is, so repeated copies through one window cost nothing extra. A page
// mapped into a second window shows there what the first window holds, but
// from then on the two are separate copies (the program uses one window;
// real hardware would show one memory in both). Handles are numbered from 1,
// the lowest free number first; each takes at least one page, so there are
// never more handles than pages.
class EmulatedEmsManager : public EmsDriver {
 public:
  static constexpr uint16_t kDefaultPages = 256;
  static constexpr uint16_t kFrameSegment = 0xE000;
  static constexpr uint16_t kDriverSegment = 0x0C80;
  // The segment of the BIOS's dummy interrupt handler.
  static constexpr uint16_t kBiosSegment = 0xF000;

  explicit EmulatedEmsManager(uint16_t pages = kDefaultPages);
  ~EmulatedEmsManager() override;
  EmulatedEmsManager(const EmulatedEmsManager&) = delete;
  EmulatedEmsManager& operator=(const EmulatedEmsManager&) = delete;

  void Interrupt67(EmsRegisters& r) override;
  uint16_t Int67VectorSegment() override;
  uint8_t* FarPointer(uint16_t segment, uint16_t offset, uint32_t n) override;
  int OpenDevice(std::string_view name, int* handle) override;
  int CloseDevice(int handle) override;

  // For tests and the benchmark: the manager's own view.
  uint16_t TotalPages() const { return totalPages_; }
  uint16_t FreePages() const { return freePages_; }
  int OpenHandles() const;

 protected:
  // The start of the driver's segment, where the device header keeps the
  // name "EMMXXXX0" at offset 10.
  uint8_t* DriverHeader() { return header_; }

 private:
  struct HandleRecord {
    bool used = false;
    std::vector<uint8_t*> pages;  // in pool_
  };
  struct Mapping {
    uint16_t handle = 0;  // 0: nothing mapped
    uint16_t logical = 0;
  };

  void GetPageCounts(EmsRegisters& r);
  void Allocate(EmsRegisters& r);
  void Map(EmsRegisters& r);
  void Deallocate(EmsRegisters& r);
  HandleRecord* Find(uint16_t handle);
  // A page of the pool, all zeros; null when the pool cannot be had.
  uint8_t* TakePage();

  // The pages live in one pool of TotalPages() x 16 KB of address space,
  // taken at the first allocation; the host backs it only where it is used
  // (with huge pages where it can, so a large block costs few faults). Pages
  // given back are reused, cleared, before the untouched part.
  uint8_t* pool_ = nullptr;
  size_t poolBytes_ = 0;
  uint32_t untouched_ = 0;  // pages from here on were never handed out
  std::vector<uint8_t*> returned_;

  uint16_t totalPages_;
  uint16_t freePages_;
  std::vector<HandleRecord> handles_;  // index = handle number
  Mapping mapped_[ems::kWindows];
  uint8_t header_[32] = {};
  std::unique_ptr<uint8_t[]> frame_;
};

// The page count of the emulated manager: TORVEX_EMS_PAGES, a decimal
// number of 16 KB pages (0 = no manager; above 65535 counts as 65535).
// Unset, empty or not a number: the default of 256.
uint16_t EmsPagesFromEnvironment(const Environment& env);

}  // namespace torvex
