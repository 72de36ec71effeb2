/*
 * Emulates an expanded-memory manager behind interrupt 67h calls. Interrupt67 picks a handler by
 * AH, and the handlers share the handle table, the free-page count and the record of which page
 * shows in which window. Page contents live in a pool mapped on first use, while the program reads
 * and writes the separate frame buffer that it reaches through FarPointer. Map copies between the
 * two, so a page's store can be older than the window showing it. A program allocates first, then
 * maps with the handle it got, and deallocates last.
 */
#include "platform/ems_driver.h"

#include <sys/mman.h>

#include <cstring>
#include <optional>
#include <string>

#include "platform/environment.h"

namespace torvex {
namespace {

using ems::kDeviceName;
using ems::kDeviceNameSize;
constexpr int kDeviceHandle =
    0x0100;  // what a successful device open hands out
// The character device header's attribute word, at byte 4: a character
// device, with IOCTL.
constexpr size_t kHeaderAttributes = 4;
constexpr uint16_t kCharacterDeviceIoctl = 0xC000;

// Takes the name only at its exact length and folds ASCII lower case, so "emmxxxx0" matches but a
// name with a trailing colon does not.
bool IsDeviceName(std::string_view name) {
  if (name.size() != kDeviceNameSize) return false;
  for (size_t i = 0; i < kDeviceNameSize; ++i) {
    char c = name[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (c != kDeviceName[i]) return false;
  }
  return true;
}

}  // namespace

// The handle table starts with one unused record, so that index 0 is never handed out and a
// Mapping with handle 0 can mean an empty window. With 0 pages the header stays zeroed and no
// frame is allocated.
EmulatedEmsManager::EmulatedEmsManager(uint16_t pages)
    : totalPages_(pages), freePages_(pages), handles_(1) {
  if (pages > 0) {
    // A character device header: next-driver link, attributes, strategy and
    // interrupt entries, then the eight-byte device name.
    header_[kHeaderAttributes] = static_cast<uint8_t>(kCharacterDeviceIoctl);
    // The attribute word is stored low byte first: 0xC000 puts 0x00 at byte 4 and 0xC0 at byte 5.
    header_[kHeaderAttributes + 1] =
        static_cast<uint8_t>(kCharacterDeviceIoctl >> 8);
    std::memcpy(header_ + ems::kDeviceNameOffset, kDeviceName, kDeviceNameSize);
    frame_ = std::make_unique<uint8_t[]>(ems::kWindows * ems::kPageSize);
  }
}

EmulatedEmsManager::~EmulatedEmsManager() {
  if (pool_ != nullptr) munmap(pool_, poolBytes_);
}

// Prefers the page given back last and clears it, since it still holds its former owner's bytes. A
// page from the untouched part needs no clearing, because anonymous mappings start as zeros.
uint8_t* EmulatedEmsManager::TakePage() {
  if (!returned_.empty()) {
    uint8_t* p = returned_.back();
    returned_.pop_back();
    std::memset(p, 0, ems::kPageSize);
    return p;
  }
  if (pool_ == nullptr) {
    poolBytes_ = size_t{totalPages_} * ems::kPageSize;
    void* m = mmap(nullptr, poolBytes_, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    // pool_ stays null here, so a later allocation tries the mapping again and the destructor has
    // nothing to unmap.
    if (m == MAP_FAILED) return nullptr;
    pool_ = static_cast<uint8_t*>(m);
    // Only a hint: the result is ignored because the pool works the same without huge pages.
    madvise(pool_, poolBytes_, MADV_HUGEPAGE);
  }
  if (untouched_ >= totalPages_) return nullptr;
  return pool_ + size_t{untouched_++} * ems::kPageSize;
}

int EmulatedEmsManager::OpenHandles() const {
  int n = 0;
  for (const HandleRecord& h : handles_) n += h.used ? 1 : 0;
  return n;
}

uint16_t EmulatedEmsManager::Int67VectorSegment() {
  // Without a manager the vector points at the BIOS's dummy handler, whose
  // segment carries no device name.
  return totalPages_ > 0 ? kDriverSegment : kBiosSegment;
}

// Works on linear addresses, so different segment:offset pairs for one byte give the same pointer.
// For the 32-byte header, offset 10 with n = 8 fits, as 8 <= 32 - 10; offset 30 with n = 8 gives
// null, as only 2 bytes remain. Comparing n with the remainder avoids an overflowing start + n.
uint8_t* EmulatedEmsManager::FarPointer(uint16_t segment, uint16_t offset,
                                        uint32_t n) {
  uint32_t linear = uint32_t{segment} * kParagraph + offset;
  auto inside = [&](uint16_t base, uint32_t size) {
    uint32_t start = uint32_t{base} * kParagraph;
    return linear >= start && linear - start <= size &&
           n <= size - (linear - start);
  };
  if (totalPages_ == 0) return nullptr;
  if (inside(kFrameSegment, ems::kWindows * ems::kPageSize))
    return frame_.get() + (linear - uint32_t{kFrameSegment} * kParagraph);
  if (inside(kDriverSegment, sizeof(header_)))
    return header_ + (linear - uint32_t{kDriverSegment} * kParagraph);
  return nullptr;
}

// Keeps no record of opens: each success hands out the same handle, and a failure leaves -1 in it
// with DOS code 2.
int EmulatedEmsManager::OpenDevice(std::string_view name, int* handle) {
  *handle = -1;
  if (totalPages_ == 0 || !IsDeviceName(name)) return 2;
  *handle = kDeviceHandle;
  return 0;
}

// Judges the handle by its number alone; another number gives DOS code 6, invalid handle.
int EmulatedEmsManager::CloseDevice(int handle) {
  return handle == kDeviceHandle ? 0 : 6;
}

// The pointer leads into handles_ and is good only until Allocate appends a record, which may move
// the vector.
EmulatedEmsManager::HandleRecord* EmulatedEmsManager::Find(uint16_t handle) {
  if (handle == 0 || handle >= handles_.size() || !handles_[handle].used)
    return nullptr;
  return &handles_[handle];
}

// The status replaces the function number in AH, so a caller must set AH again before the next
// call.
void EmulatedEmsManager::Interrupt67(EmsRegisters& r) {
  if (totalPages_ == 0) {
    r.ah = ems::kInternalError;
    return;
  }
  switch (r.ah) {
    case ems::kGetPageFrame:
      r.bx = kFrameSegment;
      r.ah = ems::kOk;
      break;
    case ems::kGetPageCounts:
      GetPageCounts(r);
      break;
    case ems::kAllocatePages:
      Allocate(r);
      break;
    case ems::kMapPage:
      Map(r);
      break;
    case ems::kDeallocate:
      Deallocate(r);
      break;
    case ems::kGetVersion:
      r.al = ems::kVersion40;
      r.ah = ems::kOk;
      break;
    default:
      r.ah = ems::kUndefinedFunction;
      break;
  }
}

void EmulatedEmsManager::GetPageCounts(EmsRegisters& r) {
  r.bx = freePages_;
  r.dx = totalPages_;
  r.ah = ems::kOk;
}

// Changes no handle and no count until all pages are in hand. With 256 pages in total and 200
// free, asking for 300 gives kMoreThanTotal and asking for 250 gives kMoreThanFree.
void EmulatedEmsManager::Allocate(EmsRegisters& r) {
  uint16_t want = r.bx;
  if (want == 0) {
    r.ah = ems::kZeroPages;
    return;
  }
  if (want > totalPages_) {
    r.ah = ems::kMoreThanTotal;
    return;
  }
  if (want > freePages_) {
    r.ah = ems::kMoreThanFree;
    return;
  }
  // Takes the lowest unused number from 1 up; when none is unused, h ends at the table's size and
  // a record is appended below.
  size_t h = 1;
  while (h < handles_.size() && handles_[h].used) ++h;
  if (h > ems::kMaxCount) {
    r.ah = ems::kNoHandlesLeft;
    return;
  }
  std::vector<uint8_t*> pages;
  pages.reserve(want);
  for (uint16_t i = 0; i < want; ++i) {
    uint8_t* p = TakePage();
    if (p == nullptr) {
      // The host has no memory for the pool: as a manager that is full.
      returned_.insert(returned_.end(), pages.begin(), pages.end());
      r.ah = ems::kMoreThanFree;
      return;
    }
    pages.push_back(p);
  }
  if (h == handles_.size()) handles_.emplace_back();
  HandleRecord& rec = handles_[h];
  rec.used = true;
  rec.pages = std::move(pages);
  freePages_ = static_cast<uint16_t>(freePages_ - want);
  r.dx = static_cast<uint16_t>(h);
  r.ah = ems::kOk;
}

// All checks come before the first copy, so a refused call leaves windows and pages as they were.
// Unmapping needs a valid handle too, though it need not be the one shown in the window.
void EmulatedEmsManager::Map(EmsRegisters& r) {
  HandleRecord* rec = Find(r.dx);
  if (rec == nullptr) {
    r.ah = ems::kInvalidHandle;
    return;
  }
  if (r.al >= ems::kWindows) {
    r.ah = ems::kPhysicalOutOfRange;
    return;
  }
  // Logical page FFFFh unmaps the window, as in version 4.0.
  Mapping& m = mapped_[r.al];
  uint8_t* window = frame_.get() + size_t{r.al} * ems::kPageSize;
  bool unmap = r.bx == ems::kUnmapPage;
  if (!unmap && r.bx >= rec->pages.size()) {
    r.ah = ems::kLogicalOutOfRange;
    return;
  }
  r.ah = ems::kOk;
  // Beyond saving copies, returning here keeps this window's bytes: the loop below could otherwise
  // replace them with those of another window showing the same page.
  if (!unmap && m.handle == r.dx && m.logical == r.bx) return;
  // The old page's bytes must be saved before its mapping is cleared and the window is refilled.
  // An empty window has handle 0, for which Find gives null.
  if (HandleRecord* old = Find(m.handle))
    std::memcpy(old->pages[m.logical], window, ems::kPageSize);
  m = Mapping{};
  if (unmap) return;
  // The page may be showing in another window, with bytes newer than its
  // store: those are the page's bytes now.
  for (int i = 0; i < ems::kWindows; ++i) {
    // When several windows show the page, the highest-numbered one is copied last and its bytes
    // win.
    if (mapped_[i].handle == r.dx && mapped_[i].logical == r.bx)
      std::memcpy(rec->pages[r.bx], frame_.get() + size_t(i) * ems::kPageSize,
                  ems::kPageSize);
  }
  std::memcpy(window, rec->pages[r.bx], ems::kPageSize);
  m.handle = r.dx;
  m.logical = r.bx;
}

// Window contents are not written back, since the pages are being given up. The record stays in
// the table as unused, so its number can be handed out again.
void EmulatedEmsManager::Deallocate(EmsRegisters& r) {
  HandleRecord* rec = Find(r.dx);
  if (rec == nullptr) {
    r.ah = ems::kInvalidHandle;
    return;
  }
  // A window that shows one of the handle's pages keeps its bytes but no
  // longer belongs to any page.
  for (Mapping& m : mapped_)
    if (m.handle == r.dx) m = Mapping{};
  // The count and the page pointers must be taken before the list is cleared, or the pages would
  // be lost to the pool.
  freePages_ = static_cast<uint16_t>(freePages_ + rec->pages.size());
  returned_.insert(returned_.end(), rec->pages.begin(), rec->pages.end());
  rec->pages.clear();
  rec->used = false;
  r.ah = ems::kOk;
}

// One character that is no digit, a sign or a space included, makes the whole value count as
// unset.
uint16_t EmsPagesFromEnvironment(const Environment& env) {
  std::optional<std::string> v = env.Get("TORVEX_EMS_PAGES");
  if (!v || v->empty()) return EmulatedEmsManager::kDefaultPages;
  uint32_t n = 0;
  for (char c : *v) {
    if (c < '0' || c > '9') return EmulatedEmsManager::kDefaultPages;
    // n is at most 65536 before this step, so the result is at most 655369 and fits 32 bits.
    // "700001" reaches 70000, is held at 65536, becomes 655361, is held again and ends as 65535.
    n = n * 10 + static_cast<uint32_t>(c - '0');
    if (n > ems::kMaxCount)
      n = ems::kMaxCount + 1;  // stays above the cap however long
  }
  return static_cast<uint16_t>(n > ems::kMaxCount ? ems::kMaxCount : n);
}

}  // namespace torvex
