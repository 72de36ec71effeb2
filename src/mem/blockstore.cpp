// The block store keeps each block as a chain of extents, pieces of 16 KB
// pools. A pool is either one page of expanded memory (its own EMS handle
// with a single logical page) or one 16 KB page of TEMPF.$$$. The free space
// of all pools is one list sorted by (PoolKind, Page, Offset), so expanded
// memory always comes first; neighbours are merged on every free and an EMS
// page that becomes wholly free goes back to the manager at once. Space is
// handed out in 16-byte units.
#include "mem/blockstore.h"

#include <cstring>

#include "mem/ems.h"
#include "platform/files.h"
#include "platform/heap.h"
#include "platform/report.h"
#include "platform/runtime.h"

namespace torvex {
namespace {

constexpr char kScratchName[] = "TEMPF.$$$";
constexpr int kChunkSlots = 256;
constexpr int kMaxChunks = 128;
constexpr size_t kChunkGrowthFree = 1024;
constexpr int64_t kMaxFilePages = 0xFFFF;  // the page number is 16 bits

struct Extent {
  uint8_t PoolKind;
  uint16_t Page;
  uint16_t Offset;
  uint16_t Length;
  Extent* Next;
};

struct HandleChunk {
  Extent* heads[kChunkSlots];
};

struct StoreState {
  FileService* files = nullptr;
  Heap* heap = nullptr;
  bool fileOpen = false;
  FileHandle file = kNoHandle;
  uint16_t hint = 1;
  Extent* FreeExtentList = nullptr;
  HandleChunk* chunks[kMaxChunks] = {};
  int chunkCount = 0;
  // Where the last transfer ended: the extent and the block position of its
  // first byte. A transfer at or beyond that position starts there instead of
  // walking the chain from its head; the extents before it could not take
  // part. Chains never change while their block lives.
  BlockHandle cursorHandle = 0;
  Extent* cursorExtent = nullptr;
  int64_t cursorStart = 0;
};

StoreState s;

uint32_t Capacity() { return uint32_t(s.chunkCount) * kChunkSlots; }

Extent*& Head(uint32_t h) {
  return s.chunks[(h - 1) / kChunkSlots]->heads[(h - 1) % kChunkSlots];
}

bool InUse(BlockHandle h) {
  return h >= 1 && h <= Capacity() && Head(h) != nullptr;
}

Extent* NewExtent(const char* place) {
  Extent* e = static_cast<Extent*>(s.heap->Allocate(sizeof(Extent), place));
  *e = Extent{0, 0, 0, 0, nullptr};
  return e;
}

void DisposeExtent(Extent* e) { s.heap->Free(e, sizeof(Extent)); }

bool Before(const Extent* a, const Extent* b) {
  if (a->PoolKind != b->PoolKind) return a->PoolKind < b->PoolKind;
  if (a->Page != b->Page) return a->Page < b->Page;
  return a->Offset < b->Offset;
}

void GrowHandleTable() {
  // The chunk must fit as well: on this host it is larger than 1,024 bytes.
  if (s.chunkCount >= kMaxChunks) return;
  if (s.heap->LargestFree() <= kChunkGrowthFree ||
      s.heap->LargestFree() < sizeof(HandleChunk))
    return;
  auto* c = static_cast<HandleChunk*>(
      s.heap->Allocate(sizeof(HandleChunk), "AllocateBlock"));
  std::memset(c, 0, sizeof(HandleChunk));
  s.chunks[s.chunkCount++] = c;
}

BlockHandle NewHandleNumber() {
  for (uint32_t h = s.hint; h <= Capacity(); ++h) {
    if (Head(h) == nullptr) {
      s.hint = static_cast<uint16_t>(h + 1);
      return static_cast<BlockHandle>(h);
    }
  }
  uint32_t result = Capacity() + 1;
  s.hint = static_cast<uint16_t>(result + 1);
  GrowHandleTable();
  if (Capacity() < result) return 0;
  return static_cast<BlockHandle>(result);
}

void LowerHint(BlockHandle h) {
  if (h < s.hint) s.hint = h;
}

void InsertFree(Extent* e) {
  if (s.FreeExtentList == nullptr || Before(e, s.FreeExtentList)) {
    e->Next = s.FreeExtentList;
    s.FreeExtentList = e;
    return;
  }
  Extent* p = s.FreeExtentList;
  while (p->Next != nullptr && Before(p->Next, e)) p = p->Next;
  e->Next = p->Next;
  p->Next = e;
}

void CoalesceFreeList() {
  Extent* p = s.FreeExtentList;
  while (p != nullptr) {
    Extent* q = p->Next;
    if (q != nullptr && q->PoolKind == p->PoolKind && q->Page == p->Page &&
        uint32_t{p->Offset} + p->Length == q->Offset) {
      p->Length = static_cast<uint16_t>(p->Length + q->Length);
      p->Next = q->Next;
      DisposeExtent(q);
      continue;
    }
    p = q;
  }
  Extent** link = &s.FreeExtentList;
  while (*link != nullptr && (*link)->PoolKind == kEmsPool) {
    Extent* e = *link;
    if (e->Offset == 1 && e->Length == kPoolSize) {
      EmsReleaseHandle(e->Page);
      *link = e->Next;
      DisposeExtent(e);
    } else {
      link = &e->Next;
    }
  }
}

// Gives a chain's pool space back to the free list. An extent of length 0
// holds no space; it is dropped rather than listed, where it could stand
// between two neighbours and keep them from merging.
void ReleaseChain(Extent* e) {
  while (e != nullptr) {
    Extent* next = e->Next;
    int64_t held = RoundUp16(e->Length);
    if (held == 0) {
      DisposeExtent(e);
    } else {
      e->Length = static_cast<uint16_t>(held);
      InsertFree(e);
    }
    e = next;
  }
}

// A failed transfer or size query of the scratch file: the run-time error
// stop, with the line that names the file.
[[noreturn]] void ScratchStop(int code, const char* place, const char* what) {
  RunError(code, place,
           FailureLine(*s.files, what, s.file, kScratchName, code));
}

void CreateScratchFile() {
  FileHandle h = kNoHandle;
  if (s.files->CreateScratch(kScratchName, &h) == 0) {
    s.file = h;
    s.fileOpen = true;
  }
}

}  // namespace

// Where the host has no unnamed files, the file has a name for a moment; a
// process killed in that moment leaves it, and a later pass removes it.
void RemoveStrayScratchFiles() { s.files->RemoveStrayTemps(kScratchName); }

namespace {

// Adds one 16 KB page at the end of the scratch file: its page number, or 0
// when the file cannot be had.
uint16_t GrowScratchFile() {
  if (!s.fileOpen) CreateScratchFile();
  if (!s.fileOpen) return 0;
  int64_t size = 0;
  int code = s.files->Size(s.file, &size);
  if (code != 0) ScratchStop(code, "AcquirePool", "cannot size");
  if (size / kPoolSize >= kMaxFilePages) return 0;
  static const uint8_t kZeros[kPoolSize] = {};
  uint32_t done = 0;
  code = s.files->WriteAt(s.file, size, kZeros, kPoolSize, &done);
  if (code == 0 && done != kPoolSize) code = io::kDiskFull;
  if (code != 0) ScratchStop(code, "AcquirePool", "cannot write");
  code = s.files->Size(s.file, &size);
  if (code != 0) ScratchStop(code, "AcquirePool", "cannot size");
  return static_cast<uint16_t>(size / kPoolSize);
}

// Runs before every extent an allocation takes: makes sure the head of the
// free list is expanded memory when the manager still has a page, and that
// the list is not empty while any pool can be had.
void AcquirePool() {
  // Without a window to copy through, expanded memory is of no use.
  uint16_t unallocated = EmsFrame(1) != nullptr ? EmsUnallocatedPages() : 0;
  if (s.FreeExtentList != nullptr &&
      (s.FreeExtentList->PoolKind == kEmsPool || unallocated == 0))
    return;
  // The pool first, its extent after: growing the file can stop the
  // program, and no extent may be left then that nothing holds.
  uint8_t kind = kEmsPool;
  uint16_t page = unallocated > 0 ? EmsAllocatePages(1) : 0;
  if (page == 0 && s.FreeExtentList == nullptr) {
    kind = kFilePool;
    page = GrowScratchFile();
  }
  if (page == 0) return;
  Extent* e = NewExtent("AcquirePool");
  e->PoolKind = kind;
  e->Page = page;
  e->Offset = 1;
  e->Length = kPoolSize;
  e->Next = s.FreeExtentList;
  s.FreeExtentList = e;
}

void MoveBytes(const Extent* e, int64_t d, uint8_t* buf, uint32_t count,
               bool intoBlock) {
  if (e->PoolKind == kEmsPool) {
    // In DOS the map and the copy ran with interrupts off, so that nothing
    // could remap the window between them; here nothing else runs.
    EmsMapPage(1, 1, e->Page);
    uint8_t* window = EmsFrame(1);
    if (window == nullptr) return;
    uint8_t* at = window + (e->Offset - 1) + d;
    if (intoBlock)
      std::memcpy(at, buf, count);
    else
      std::memcpy(buf, at, count);
    return;
  }
  int64_t at = int64_t{e->Page - 1} * kPoolSize + (e->Offset - 1) + d;
  uint32_t done = 0;
  int code = intoBlock ? s.files->WriteAt(s.file, at, buf, count, &done)
                       : s.files->ReadAt(s.file, at, buf, count, &done);
  if (code == 0 && done != count)
    code = intoBlock ? io::kDiskFull : io::kReadPastEnd;
  if (code != 0)
    ScratchStop(code, "TransferBlock",
                intoBlock ? "cannot write" : "cannot read");
}

void TransferBlock(BlockHandle h, uint8_t* buf, int64_t pos, uint32_t len,
                   bool intoBlock) {
  if (!InUse(h)) return;
  // Positions before the block's first byte lie outside it, like those
  // beyond its end: they are not moved.
  if (pos < 1) {
    int64_t skip = 1 - pos;
    if (skip >= len) return;
    buf += skip;
    len -= static_cast<uint32_t>(skip);
    pos = 1;
  }
  Extent* e = Head(h);
  int64_t cur = 1;
  if (s.cursorHandle == h && pos >= s.cursorStart) {
    e = s.cursorExtent;
    cur = s.cursorStart;
  }
  for (; e != nullptr && len > 0; cur += e->Length, e = e->Next) {
    if (cur + e->Length - 1 < pos) continue;
    int64_t d = pos - cur;
    uint32_t count = static_cast<uint32_t>(e->Length - d);
    if (len < count) count = len;
    MoveBytes(e, d, buf, count, intoBlock);
    s.cursorHandle = h;
    s.cursorExtent = e;
    s.cursorStart = cur;
    buf += count;
    len -= count;
    pos = cur + e->Length;
  }
}

void FreeAllExtents(Extent* e) {
  while (e != nullptr) {
    Extent* next = e->Next;
    DisposeExtent(e);
    e = next;
  }
}

// Appends to the chain at *tail the extents of one piece: w bytes of pool
// space, e of them the block's. Each extent takes what the head of the free
// list offers, up to what the piece still needs. False when no pool at all
// can be had. An extent is made only once its pool is had, and is in the
// chain at once.
bool CutPiece(Extent**& tail, int64_t w, int64_t e) {
  for (;;) {
    AcquirePool();
    Extent* head = s.FreeExtentList;
    if (head == nullptr) return false;
    Extent* x = NewExtent("AllocateBlock");
    *tail = x;
    tail = &x->Next;
    x->PoolKind = head->PoolKind;
    x->Page = head->Page;
    x->Offset = head->Offset;
    x->Length = static_cast<uint16_t>(w < head->Length ? w : head->Length);
    head->Offset = static_cast<uint16_t>(head->Offset + x->Length);
    head->Length = static_cast<uint16_t>(head->Length - x->Length);
    if (head->Length == 0) {
      s.FreeExtentList = head->Next;
      DisposeExtent(head);
    }
    if (x->Length == w) {
      x->Length = static_cast<uint16_t>(e);
      return true;
    }
    w -= x->Length;
    e -= x->Length;
  }
}

// An allocation that found no pool hands back what it took: the space cut
// so far returns to the free list (and a wholly free EMS page to the
// manager), and the handle number stays free for the next allocation.
BlockHandle GiveBack(BlockHandle h) {
  Extent* taken = Head(h);
  Head(h) = nullptr;
  ReleaseChain(taken);
  CoalesceFreeList();
  LowerHint(h);
  return 0;
}

}  // namespace

int64_t RoundUp16(int64_t x) { return (x + 15) & ~int64_t{15}; }

void BlockStoreStartup(FileService& files, Heap& heap) {
  s = StoreState{};
  s.files = &files;
  s.heap = &heap;
  InstallExitHandler(BlockStoreExit);
}

BlockHandle AllocateBlock(int32_t size) {
  BlockHandle h = NewHandleNumber();
  if (h == 0) return 0;
  int64_t exact = size > 0 ? size : 0;
  int64_t rounded = RoundUp16(exact);
  // The chain is the handle's from its first extent: a stop in the middle
  // of the cut (a scratch file that cannot grow, a heap that is full) leaves
  // every extent where the store's reset finds it.
  Extent** tail = &Head(h);
  // Pieces of at most one pool: whole pools first, then the rest.
  while (rounded > kPoolSize) {
    if (!CutPiece(tail, kPoolSize, kPoolSize)) return GiveBack(h);
    rounded -= kPoolSize;
    exact -= kPoolSize;
  }
  if (!CutPiece(tail, rounded, exact)) return GiveBack(h);
  return h;
}

void FreeBlock(BlockHandle h) {
  if (!InUse(h)) return;
  if (s.cursorHandle == h) s.cursorHandle = 0;
  Extent* chain = Head(h);
  Head(h) = nullptr;
  ReleaseChain(chain);
  LowerHint(h);
  CoalesceFreeList();
}

void WriteBlockBytes(BlockHandle h, const void* buffer, int32_t pos,
                     uint16_t len) {
  TransferBlock(h, static_cast<uint8_t*>(const_cast<void*>(buffer)), pos, len,
                true);
}

void ReadBlockBytes(BlockHandle h, void* buffer, int32_t pos, uint16_t len) {
  TransferBlock(h, static_cast<uint8_t*>(buffer), pos, len, false);
}

void WriteBlockRecord(BlockHandle h, const void* buffer, int32_t recNo,
                      uint16_t recSize) {
  TransferBlock(h, static_cast<uint8_t*>(const_cast<void*>(buffer)),
                (int64_t{recNo} - 1) * recSize + 1, recSize, true);
}

void ReadBlockRecord(BlockHandle h, void* buffer, int32_t recNo,
                     uint16_t recSize) {
  TransferBlock(h, static_cast<uint8_t*>(buffer),
                (int64_t{recNo} - 1) * recSize + 1, recSize, false);
}

void BlockStoreExit() {
  if (!s.fileOpen) return;
  s.fileOpen = false;
  int code = s.files->Close(s.file);
  s.file = kNoHandle;
  if (code != 0) RunError(code, "BlockStoreExit");
}

std::vector<ExtentView> BlockExtents(BlockHandle h) {
  std::vector<ExtentView> out;
  if (!InUse(h)) return out;
  for (const Extent* e = Head(h); e != nullptr; e = e->Next)
    out.push_back({e->PoolKind, e->Page, e->Offset, e->Length});
  return out;
}

std::vector<ExtentView> FreeExtents() {
  std::vector<ExtentView> out;
  for (const Extent* e = s.FreeExtentList; e != nullptr; e = e->Next)
    out.push_back({e->PoolKind, e->Page, e->Offset, e->Length});
  return out;
}

bool ScratchFileOpen() { return s.fileOpen; }

int64_t ScratchFileSize() {
  int64_t size = -1;
  if (!s.fileOpen || s.files->Size(s.file, &size) != 0) return -1;
  return size;
}

void ResetBlockStoreForTests() {
  if (s.heap != nullptr) {
    FreeAllExtents(s.FreeExtentList);
    for (int c = 0; c < s.chunkCount; ++c) {
      for (Extent* head : s.chunks[c]->heads) FreeAllExtents(head);
      s.heap->Free(s.chunks[c], sizeof(HandleChunk));
    }
  }
  s = StoreState{};
}

}  // namespace torvex
