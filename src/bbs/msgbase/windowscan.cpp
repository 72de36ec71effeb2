// The scan of a range over a file whose chains the chain memory cannot hold
// (more records than its budgets reach), where the read straight through
// could not settle it: a run held locked, a link or head out of the file,
// too many messages not exported yet, or walks too long.
//
// The scan looks up first, first + 1, ..., last in turn. The lookups of one
// bucket walk one chain, each from its head down to the first record whose
// number is not above the number asked for; so the lookups of the bucket
// from `want` on (its least number of the range not settled yet) all end
// within the part of the chain down to the first record numbered <= want.
// One walk down that part settles them: a lookup of n hits only on a record
// whose number n is below every number before it, and finds a message not
// exported yet where that record's ExportMark is 0. Per bucket that walk
// keeps a few words: the record it reads next, the least number so far, the
// least such hit of the range, and a record kept for Brent's test of a
// cycle. A chain that comes round, or that has read more records than the
// file holds (it has then read one twice), goes round for ever: every
// lookup below its least number walks to the walks' bound, a miss.
//
// The 1,024 walks go on together through the file read in windows, from
// the last window to the first (the BBS links a record to older ones,
// which it wrote before), each window in one read under one region test,
// and again while a walk was left waiting for a window already passed, a
// few times over. A walk that cannot go on that way (its window is held
// locked, its next link names no record the file holds whole, or the
// sweeps are spent) stops where it is. At the turn of its bucket's least
// number still to settle, in the scan's order, that number is looked up
// with ScanLookup, so that its waits, reads and READ errors happen as in
// the scan that looks up every number (a link out of the file ends the
// program there). A walk stopped by a lock then goes on through the
// windows, once; otherwise, unless that lookup settled the bucket, the
// scan through the chains takes the rest of the range from the next
// number. The answer is the least number that a lookup or a settled walk
// finds.

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <vector>

#include "bbs/layout/hdr_layout.h"
#include "bbs/msgbase/chainmemory.h"
#include "bbs/msgbase/msgbase.h"
#include "bbs/msgbase/msgbase_internal.h"
#include "bbs/sharedfile/readahead.h"
#include "platform/byteorder.h"

namespace torvex::msgbase_internal {
namespace {

// How often the windows are read again for walks that link forward.
constexpr int kMostSweeps = 4;

enum class WalkState : uint8_t {
  kSettled,  // every lookup of the bucket from `want` on is worked out
  kWalking,  // `next` is to be read from the windows
  kLocked,   // `next` lies in a window held locked: look up, then walk on
  kStopped,  // the lookups from `want` up to `least` are made one by one
};

struct BucketWalk {
  int64_t want = kNone;   // the least number of the bucket still to settle
  int64_t least = kNone;  // the least number the walk has read
  int64_t hit = kNone;    // the least number of want..last it found unexported
  int64_t depth = 0;      // records read
  int32_t next = 0;
  int32_t saved = 0;  // Brent: the record the walk compares with
  int64_t power = 1, lap = 0;
  WalkState state = WalkState::kSettled;
};

struct Windows {
  int32_t first = 0, last = 0;
  int64_t recordSize = 0, held = 0, firstPos = 0;
  // Records lowest..whole lie whole in the file (those below 1 inside its
  // header and tables, where a link may lead as well).
  int64_t lowest = 1, whole = 0;
  int64_t perWindow = 0;  // records a window holds
  std::vector<uint8_t> buffer;
  BucketWalk walks[kBuckets];
};

// The walk of bucket b takes record `rec`, whose bytes are r.
void TakeRecord(Windows& w, int b, int32_t rec, const uint8_t* r) {
  BucketWalk& k = w.walks[b];
  uint8_t padded[hdr_layout::kMessageHeaderBuffer];
  if (w.held < static_cast<int64_t>(hdr_layout::ExportMark.End())) {
    std::memset(padded, 0, sizeof padded);
    std::memcpy(padded, r, static_cast<size_t>(w.held));
    r = padded;
  }
  const int32_t num = LoadI32LE(r + hdr_layout::MsgNumber.offset);
  const int32_t link = LoadI32LE(r + hdr_layout::MsgNumberLink.offset);
  const bool exported = LoadU16LE(r + hdr_layout::ExportMark.offset) != 0;
  ++k.depth;
  if (num < k.least) {
    k.least = num;
    if (!exported && num >= k.want && num <= w.last && MessageBucket(num) == b)
      k.hit = num;
  }
  // Every lookup from want on ends here or before; or at the chain's end.
  if (k.least <= k.want || link == 0 || rec == k.saved ||
      k.depth > w.whole - w.lowest + 1) {
    k.state = WalkState::kSettled;
    return;
  }
  if (k.power == k.lap) {
    k.saved = rec;
    k.power *= 2;
    k.lap = 0;
  }
  ++k.lap;
  if (link < w.lowest || link > w.whole) {
    k.state = WalkState::kStopped;
    return;
  }
  k.next = link;
}

bool InWindow(const BucketWalk& k, int64_t lo, int64_t hi) {
  return k.state == WalkState::kWalking && k.next >= lo && k.next <= hi;
}

// Reads the window of records lo..hi and takes every record of it that a
// walk reaches; false when no walk waits for it.
bool WalkWindow(Windows& w, int64_t lo, int64_t hi) {
  bool waited = false;
  for (const BucketWalk& k : w.walks) waited = waited || InWindow(k, lo, hi);
  if (!waited) return false;
  const int64_t pos = w.firstPos + (lo - 1) * w.recordSize;
  const int64_t bytes = (hi - lo) * w.recordSize + w.held;
  // At the same offset within a page as in the file (see RecordCopies).
  constexpr uintptr_t kPage = 4096;
  // Sized for this file's windows: a scan that a READ error ended leaves
  // the buffer of another file's behind.
  const size_t need = static_cast<size_t>(w.perWindow * w.recordSize) + kPage;
  if (w.buffer.size() < need) w.buffer.resize(need);
  const uintptr_t at = reinterpret_cast<uintptr_t>(w.buffer.data());
  uint8_t* data =
      w.buffer.data() + ((static_cast<uintptr_t>(pos) - at) & (kPage - 1));
  uint32_t got = 0;
  const bool read =
      TryReadAhead(Base().HdrFile.file, data, static_cast<int32_t>(pos),
                   static_cast<uint32_t>(bytes), &got);
  for (int b = 0; b < kBuckets; ++b) {
    BucketWalk& k = w.walks[b];
    if (!InWindow(k, lo, hi)) continue;
    if (!read || got < bytes) {
      k.state = read ? WalkState::kStopped : WalkState::kLocked;
      continue;
    }
    // Counted step by step: a walk that never left its window would
    // otherwise never meet the cost watch.
    while (InWindow(k, lo, hi)) {
      TakeRecord(w, b, k.next, data + (k.next - lo) * w.recordSize);
      CountSteps(1);
    }
  }
  return true;
}

// A walk that the sweeps left waiting goes on a record at a time.
void WalkAlone(Windows& w, int b) {
  BucketWalk& k = w.walks[b];
  // Read with the bytes before it, as a run rather than as a record: a
  // read ahead is never a wait for the record.
  constexpr int64_t kSpan = 512;
  uint8_t span[kSpan];
  while (k.state == WalkState::kWalking) {
    const int64_t pos = w.firstPos + (int64_t{k.next} - 1) * w.recordSize;
    const int64_t from = std::max<int64_t>(0, pos + w.held - kSpan);
    const int64_t bytes = pos + w.held - from;
    uint32_t got = 0;
    if (!TryReadAhead(Base().HdrFile.file, span, static_cast<int32_t>(from),
                      static_cast<uint32_t>(bytes), &got)) {
      k.state = WalkState::kLocked;
    } else if (got < bytes) {
      k.state = WalkState::kStopped;
    } else {
      TakeRecord(w, b, k.next, span + (pos - from));
      CountSteps(1);
    }
  }
}

// The walks go on through the windows as far as they can.
void Sweep(Windows& w) {
  if (std::none_of(
          std::begin(w.walks), std::end(w.walks),
          [](const BucketWalk& k) { return k.state == WalkState::kWalking; }))
    return;
  const int64_t windows = (w.whole - w.lowest + w.perWindow) / w.perWindow;
  for (int sweep = 0; sweep < kMostSweeps; ++sweep) {
    bool any = false;
    for (int64_t i = windows - 1; i >= 0; --i) {
      const int64_t lo = w.lowest + i * w.perWindow;
      any = WalkWindow(w, lo, std::min(w.whole, lo + w.perWindow - 1)) || any;
    }
    if (!any) break;
  }
  for (int b = 0; b < kBuckets; ++b) WalkAlone(w, b);
}

// The walks of the buckets begin at their heads.
void Begin(Windows& w) {
  for (int b = 0; b < kBuckets; ++b) {
    BucketWalk& k = w.walks[b];
    k = BucketWalk{};
    k.want = NextInBucket(b, w.first);
    const int32_t head = g_memory.heads[b];
    if (k.want > w.last || head == 0) continue;
    CountWalk();
    k.next = head;
    k.state = head >= w.lowest && head <= w.whole ? WalkState::kWalking
                                                  : WalkState::kStopped;
  }
}

// Whether the chain memory would hold the file's chains and copies.
bool MemoryHoldsTheFile(int64_t records) {
  const Memory& m = g_memory;
  return records + kBuckets <= static_cast<int64_t>(m.stepCeiling) &&
         records * static_cast<int64_t>(sizeof(RecordMeta)) <=
             static_cast<int64_t>(m.copyLimit);
}

// The records lowest..whole a link can name and the windows read whole,
// from the file's size at its opening; false for a file that has none, or
// whose records have no size.
bool Places(Windows& w, int64_t* opened) {
  SharedFile& f = Base().HdrFile;
  if (f.RecordSize == 0 || f.FirstRecordPos < 0 ||
      !TrySizeAtOpen(f.file, opened))
    return false;
  w.recordSize = f.RecordSize;
  w.held = std::min<int64_t>(w.recordSize, hdr_layout::kMessageHeaderBuffer);
  w.firstPos = f.FirstRecordPos;
  const int64_t end = std::min<int64_t>(*opened, INT32_MAX);
  w.whole = end < w.firstPos + w.held
                ? 0
                : (end - w.firstPos - w.held) / w.recordSize + 1;
  w.lowest = 1 - w.firstPos / w.recordSize;
  return w.whole >= w.lowest;
}

// The file's layout for the windows; false where the scan through the
// chains is to run (`always`: even where the memory would hold them).
bool Lay(Windows& w, bool always) {
  int64_t opened = 0;
  int32_t cached[kCacheSlots];
  if (g_memory.tableEpoch != g_memory.epoch || CachedNumbers(cached) != 0 ||
      !Places(w, &opened))
    return false;
  if (!always && MemoryHoldsTheFile((opened - w.firstPos) / w.recordSize))
    return false;
  w.perWindow = std::max<int64_t>(
      1, static_cast<int64_t>(g_memory.windowBytes) / w.recordSize);
  return true;
}

// Kept off the stack: 56 KB.
Windows g_windows;

}  // namespace

int64_t RecordsInReach() {
  int64_t opened = 0;
  return Places(g_windows, &opened) ? g_windows.whole - g_windows.lowest + 1
                                    : 0;
}

Streamed FindUnexportedInWindows(int32_t first, int32_t last, int32_t* number,
                                 int64_t* resume, bool always) {
  *resume = first;
  Windows& w = g_windows;
  w.first = first;
  w.last = last;
  if (!Lay(w, always)) return Streamed::kUndecided;
  Begin(w);
  for (;;) {
    Sweep(w);
    // The least number whose lookup is worked out, or is to be made.
    int64_t best = kNone;
    int bucket = -1;
    for (int b = 0; b < kBuckets; ++b) {
      const BucketWalk& k = w.walks[b];
      const int64_t at = k.state == WalkState::kSettled ? k.hit : k.want;
      if (at < best) {
        best = at;
        bucket = b;
      }
    }
    if (best > last) {
      std::vector<uint8_t>().swap(w.buffer);
      return Streamed::kNothing;
    }
    BucketWalk& k = w.walks[bucket];
    uint16_t mark = 0;
    if (k.state == WalkState::kSettled ||
        (ScanLookup(static_cast<int32_t>(best), &mark) != 0 && mark == 0)) {
      std::vector<uint8_t>().swap(w.buffer);
      Found(best, number);
      return Streamed::kFound;
    }
    k.want = NextInBucket(bucket, best + 1);
    if (k.want > last || k.want >= k.least) {
      k.state = WalkState::kSettled;
    } else if (k.state == WalkState::kLocked) {
      k.state = WalkState::kWalking;
    } else {
      // The bucket's lookups would go on number by number: the scan
      // through the chains, which looks only at numbers that can answer,
      // takes the rest of the range.
      std::vector<uint8_t>().swap(w.buffer);
      *resume = best + 1;
      return Streamed::kUndecided;
    }
  }
}

}  // namespace torvex::msgbase_internal
