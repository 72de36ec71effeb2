#include "bbs/msgbase/msgbase.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "bbs/layout/hdr_layout.h"
#include "bbs/msgbase/msgbase_internal.h"
#include "bbs/sharedfile/readahead.h"
#include "platform/byteorder.h"
#include "platform/heap.h"
#include "platform/runtime.h"

namespace torvex {
namespace {

using msgbase_internal::kBuckets;
using msgbase_internal::kCacheSlots;
// The cache is made only while more than this much heap is free.
constexpr size_t kCacheHeapThreshold = 0x3800;

// One slot of the position cache: a message number and the record where it
// was last found.
struct CacheSlot {
  int32_t number;
  int32_t recordNo;
};
static_assert(sizeof(CacheSlot) == 8);
constexpr size_t kCacheBytes = kCacheSlots * sizeof(CacheSlot);

// What the module holds: the one open base, its position cache, and what
// the opens since the start (or the pass's start) have seen. Set back
// whole at start-up (MessageBaseStartup).
struct ModuleState {
  MessageBase base;
  Heap* heap = nullptr;
  CacheSlot* cache = nullptr;
  // The position cache holds a slot written since it was last zeroed: most
  // bases are closed without a lookup (an echo taken from the pass's memory,
  // or settled by one read), and their close need not zero it again.
  bool cacheWritten = false;
  bool cachePending = true;
  // Record numbers a link of the open header file was last seen to reach: the
  // bound of a chain walk, taken from the file's size only when a walk goes
  // beyond it (so at most once per base unless the file grows).
  int32_t knownRecords = 0;
  // Header records read since the base was opened.
  int64_t plainReads = 0;
  // A base of this pass was read from the disk: the next ones are likely to
  // be, and are worth fetching ahead. Looked at in every eighth opening until
  // then (the look costs two system calls).
  bool fromDisk = false;
  uint32_t opened = 0;
};
ModuleState g_module;
constexpr uint32_t kDiskLookEvery = 8;

// Reads record n into the 256-byte buffer: at most 256 bytes of it, and the
// buffer's bytes beyond a shorter record are zero.
void ReadHeaderRecord(SharedFile& f, int32_t n, MessageHeader& buf) {
  constexpr uint32_t kBuffer = hdr_layout::kMessageHeaderBuffer;
  uint16_t count =
      f.RecordSize < kBuffer ? f.RecordSize : static_cast<uint16_t>(kBuffer);
  if (count < kBuffer) std::memset(buf.raw + count, 0, kBuffer - count);
  ReadAt(f.file, buf.raw, RecordPosition(f, n), count);
  ++g_module.plainReads;
}

// a / b rounded down, for b > 0.
constexpr int64_t FloorDiv(int64_t a, int64_t b) {
  return a >= 0 ? a / b : -((-a + b - 1) / b);
}

// The distinct record numbers that a link can reach now and read without
// error: those whose place lies inside the file with room for the part of
// a record that is read (from record 1 on, a last record cut short that
// still holds that part; below 1, the places before record 1, inside the
// bucket tables; number 0 is no link). A walk that has read more records
// than this without a read error has read one twice. A header that puts
// record 1 far from a small file leaves only the places inside the file,
// so a cycle there ends after a few reads, not after millions.
int32_t ReachableRecords(SharedFile& f) {
  // A record size of 0 ends the program inside RecordCount.
  const int64_t count = RecordCount(f);
  // A count cut to the 32-bit range tells too little of the size.
  if (count == INT32_MAX || count == INT32_MIN) return INT32_MAX;
  const int64_t size = f.RecordSize;
  const int64_t first = f.FirstRecordPos;
  // The largest file size that gives this count (it is truncated toward 0).
  const int64_t sizeMax =
      count >= 0 ? first + (count + 1) * size - 1 : first + count * size;
  const int64_t read =
      std::min<int64_t>(size, hdr_layout::kMessageHeaderBuffer);
  // Record n lies at first + (n - 1) * size: n - 1 from lo to hi.
  const int64_t lo = FloorDiv(-first + size - 1, size);
  const int64_t hi = FloorDiv(sizeMax - read - first, size);
  if (hi < lo) return 0;
  int64_t records = hi - lo + 1;
  if (lo <= -1 && hi >= -1) --records;  // number 0
  return records > INT32_MAX ? INT32_MAX : static_cast<int32_t>(records);
}

void ReadSubboardHeader() {
  ReadAt(g_module.base.HdrFile.file, g_module.base.BoardHeader.raw,
         hdr_layout::SubboardHeader.offset, hdr_layout::SubboardHeader.width);
}

}  // namespace

namespace msgbase_internal {
int32_t ReadBucket(int b) {
  if (b < 0 || b >= kBuckets) return 0;
  uint8_t v[hdr_layout::kBucketWidth];
  // The bucket tables lie at the file's start, far below 2 GiB.
  const auto at = static_cast<int32_t>(
      hdr_layout::BucketPos(hdr_layout::Key0Table, static_cast<uint32_t>(b)));
  ReadAt(g_module.base.HdrFile.file, v, at, sizeof v);
  return LoadI32LE(v);
}

}  // namespace msgbase_internal

namespace {

void AllocPositionCache() {
  if (g_module.heap != nullptr &&
      g_module.heap->TotalFree() > kCacheHeapThreshold) {
    g_module.cache = static_cast<CacheSlot*>(
        g_module.heap->Allocate(kCacheBytes, "AllocPositionCache"));
    std::memset(g_module.cache, 0, kCacheBytes);
  }
  g_module.cachePending = false;
}

}  // namespace

namespace msgbase_internal {

void ReadHeaderRecord(int32_t n, MessageHeader& buf) {
  torvex::ReadHeaderRecord(g_module.base.HdrFile, n, buf);
}

int32_t CacheGet(int32_t number) {
  if (g_module.cache == nullptr) return 0;
  const CacheSlot& s = g_module.cache[PositionCacheSlot(number)];
  return s.number == number ? s.recordNo : 0;
}

void CachePut(int32_t number, int32_t recordNo) {
  if (g_module.cache == nullptr) return;
  CacheSlot& s = g_module.cache[PositionCacheSlot(number)];
  g_module.cacheWritten = true;
  s.number = number;
  s.recordNo = recordNo;
}

void EmptyPositionCache() {
  if (g_module.cache != nullptr && g_module.cacheWritten)
    std::memset(g_module.cache, 0, kCacheBytes);
  g_module.cacheWritten = false;
}

int CachedNumbers(int32_t out[kCacheSlots]) {
  int n = 0;
  if (g_module.cache == nullptr) return 0;
  for (int i = 0; i < kCacheSlots; ++i)
    if (g_module.cache[i].recordNo != 0) out[n++] = g_module.cache[i].number;
  return n;
}

int32_t KnownRecords() { return g_module.knownRecords; }
int32_t RefreshKnownRecords() {
  CountSizeCheck();
  g_module.knownRecords = ReachableRecords(g_module.base.HdrFile);
  return g_module.knownRecords;
}
int64_t PlainReads() { return g_module.plainReads; }

CostWatch g_costWatch;

void CheckCostLimit() {
  const MessageBaseCost& c = g_costWatch.cost;
  const MessageBaseCostLimit& l = g_costWatch.limit;
  if (l.over != nullptr && (c.walks > l.walks + l.perFind * c.finds ||
                            c.steps > l.steps + l.stepsPerFind * c.finds ||
                            c.sizeChecks > l.sizeChecks + l.perFind * c.finds))
    l.over(c, l);
}

}  // namespace msgbase_internal

using namespace msgbase_internal;

int PositionCacheSlot(int32_t number) {
  return static_cast<int>(static_cast<uint32_t>(number) % kCacheSlots);
}

int MessageBucket(int32_t number) {
  uint32_t mag = number < 0 ? 0u - static_cast<uint32_t>(number)
                            : static_cast<uint32_t>(number);
  return static_cast<int>(mag % kBuckets);
}

bool HasPositionCache() { return g_module.cache != nullptr; }

void MessageBaseStartup(Heap& heap) {
  g_module = ModuleState{};
  g_module.heap = &heap;
  InitShared(g_module.base.HdrFile);
  g_costWatch = CostWatch{};
  ForgetOpenedLayout();
  InstallExitHandler(MessageBaseExit);
}

void BeginMessageBasePass() {
  g_module.fromDisk = false;
  g_module.opened = 0;
  ForgetOpenedLayout();
}

void MessageBaseExit() {
  CloseMessageBase();
  if (g_module.cache != nullptr) {
    g_module.heap->Free(g_module.cache, kCacheBytes);
    g_module.cache = nullptr;
  }
}

const MessageBase& CurrentBase() { return g_module.base; }
MessageBaseCost MessageBaseCostSinceOpen() { return g_costWatch.cost; }
void SetMessageBaseCostLimit(const MessageBaseCostLimit& limit) {
  g_costWatch.limit = limit;
}
MessageBase& msgbase_internal::Base() { return g_module.base; }

bool OpenMessageBase(const PString& name) {
  PString fileName;
  return FindMessageBaseFile(name, &fileName) &&
         OpenFoundMessageBase(name, fileName);
}

bool FindMessageBaseFile(const PString& name, PString* fileName) {
  CloseMessageBase();
  const SubboardRecord* rec = LookupSubboard(name);
  if (rec == nullptr) return false;
  *fileName = Concat(Concat(rec->Path(), name.View()), ".HDR");
  return true;
}

namespace {

// What an open leaves besides the file: the base's name and header, the
// index entry brought in step with the header, the position cache made.
void TakeBoardHeader(const PString& name) {
  g_module.base.BaseName = name;
  g_module.base.BaseName.Cut(8);
  SyncSubboardIndexEntry(name, g_module.base.BoardHeader);
  if (g_module.cachePending) AllocPositionCache();
}

}  // namespace

bool OpenFoundMessageBase(const PString& name, const PString& fileName) {
  SharedFile& f = g_module.base.HdrFile;
  AssignName(f, fileName);
  if (!OpenSharedLeavingHeader(f)) return false;
  // Asked before anything of the file is read.
  if (!g_module.fromDisk && g_module.opened++ % kDiskLookEvery == 0)
    g_module.fromDisk = !IsInHostCache(f.file);
  const Opening opening = ReadOpeningWithFileHeader();
  if (opening == Opening::kNothing) ReadSharedHeader(f);
  NoteOpenedLayout();
  if (opening != Opening::kAll && !ReadOpeningBlock()) ReadSubboardHeader();
  TakeBoardHeader(name);
  return true;
}

void AdoptMessageBaseHeader(const PString& name, const SubboardHeader& header) {
  g_module.base.BoardHeader = header;
  TakeBoardHeader(name);
}

bool PrefetchingMessageBases() {
  return g_module.fromDisk && g_module.base.HdrFile.IsOpen;
}

bool MessageBaseFileAhead(const PString& name, PString* fileName) {
  if (!PrefetchingMessageBases()) return false;
  PString path;
  if (!PeekSubboardPath(name, &path)) return false;
  *fileName = Concat(Concat(path, name.View()), ".HDR");
  // A drive other than the open base's might not be mapped: its open would
  // report that, and the report belongs to the echo's own open.
  auto drive = [](const PString& p) {
    return p.len >= 2 && p.s[1] == ':' ? UpCaseChar(p.s[0]) : '\0';
  };
  return drive(*fileName) == drive(g_module.base.HdrFile.file.name);
}

void PrefetchMessageBaseFile(const PString& fileName) {
  if (PrefetchingMessageBases()) AdviseFileReadSoon(fileName);
}

void CloseMessageBase() {
  const bool wasOpen = g_module.base.HdrFile.IsOpen;
  if (wasOpen) CloseShared(g_module.base.HdrFile);
  g_module.knownRecords = 0;
  g_module.plainReads = 0;
  g_costWatch.cost = MessageBaseCost{};
  // Only lookups in an open base fill the chain memory, and every close of
  // one empties it: a base that is not open has nothing to forget.
  if (wasOpen) ForgetChains();
  EmptyPositionCache();
}

int32_t WalkMessageChain(MessageHeader& buf, int32_t number) {
  CountWalk();
  SharedFile& f = g_module.base.HdrFile;
  int32_t p = ReadBucket(MessageBucket(number));
  int32_t reads = 0;
  if (p != 0) {
    CountSteps(1);
    ReadHeaderRecord(f, p, buf);
    reads = 1;
  } else {
    buf.SetMsgNumber(-1);
  }
  while (buf.MsgNumber() > number && p != 0) {
    p = buf.MsgNumberLink();
    if (p == 0) break;
    // A walk without repeats reads each record its links can reach at most
    // once, and a link past the end is read (and fails) before the walk has
    // read more than that. More reads means the links have come round to a
    // record already read: a cycle, which would never end. Count it as the
    // miss that it is.
    if (reads > g_module.knownRecords && reads > RefreshKnownRecords())
      return 0;
    CountSteps(1);
    ReadHeaderRecord(f, p, buf);
    ++reads;
  }
  return buf.MsgNumber() == number ? p : 0;
}

int32_t FindMessageHeader(MessageHeader& buf, int32_t number) {
  ++g_costWatch.cost.finds;
  if (UseChainMemory()) return FindWithChainMemory(buf, number);
  SharedFile& f = g_module.base.HdrFile;
  int32_t p = CacheGet(number);
  if (p != 0) {
    ReadHeaderRecord(f, p, buf);
    if (buf.Status() == hdr_layout::kStatusSkip) return 0;
    if (buf.MsgNumber() == number) return p;
  }
  p = WalkMessageChain(buf, number);
  if (p != 0) CachePut(buf.MsgNumber(), p);
  return p;
}

}  // namespace torvex
