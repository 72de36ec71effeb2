// The scans of a subboard's range for a message not exported yet
// (FindUnexportedMessage): which search runs, and the scan through the
// chains that the chain memory makes about one read of the file.
//
// A scan over a subboard's range first reads the file straight through, in
// file order and with no memory per record (FindUnexportedByStreaming):
// where every head and link names a record of the file, that settles it,
// whatever the file's size. Otherwise it reads the file ahead in file
// order, from the first record to the last, before it walks: a cold file is
// then read as a sequential read would read it, not from its end backwards
// as the chains run. A narrow range (fewer numbers than buckets) is looked
// up number by number instead.

#include <algorithm>
#include <climits>
#include <cstdint>

#include "bbs/layout/hdr_layout.h"
#include "bbs/msgbase/chainmemory.h"
#include "bbs/msgbase/msgbase.h"
#include "bbs/msgbase/msgbase_internal.h"
#include "bbs/sharedfile/readahead.h"

namespace torvex {
namespace msgbase_internal {
namespace {

// The least number >= m that a lookup in bucket b finds in the remembered
// steps: a step whose number is below every number before it (only those
// can end a walk with a hit) and that hashes to b. Records the step as the
// chain's cursor.
int64_t Candidate(Chain& c, int b, int64_t m) {
  const ChainVector<Step>& s = c.steps;
  size_t k;
  if (c.cursor >= 0 &&
      m == int64_t{s[static_cast<size_t>(c.cursor)].least} + 1) {
    // The next larger least number lies before the cursor.
    if (c.cursor == 0) return kNone;
    k = static_cast<size_t>(c.cursor) - 1;
  } else {
    auto it = std::partition_point(s.begin(), s.end(),
                                   [m](const Step& x) { return x.least >= m; });
    if (it == s.begin()) return kNone;
    k = static_cast<size_t>(it - s.begin()) - 1;
  }
  for (;;) {
    // The first step with this least number is the one that holds it.
    while (k > 0 && s[k - 1].least == s[k].least) --k;
    if (MessageBucket(s[k].least) == b) {
      c.cursor = static_cast<int32_t>(k);
      return s[k].least;
    }
    if (k == 0) return kNone;
    --k;
  }
}

// The next number >= m of bucket b that the scan must look at: one whose
// walk reads something not read yet (the bucket, or records past the
// remembered part), or one a remembered step answers with a hit (every hit,
// or, with `unexportedOnly`, only a hit on a message not exported yet).
// Every other number of the bucket walks through remembered records only,
// reads nothing and ends as the plain lookup ends.
int64_t NextEvent(int b, int64_t m, bool unexportedOnly, bool* candidate) {
  *candidate = false;
  int64_t x = NextInBucket(b, m);
  if (x == kNone) return kNone;
  Chain& c = g_memory.chains[b];
  if (!HeadKnown(b)) return x;
  if (g_memory.heads[b] == 0) return kNone;
  if (c.steps.empty()) return x;
  // Below every remembered number a walk goes on past the steps: it reads
  // more, unless the chain has come round, where it is a miss.
  if (c.tailLink != 0 && !c.looped && x < c.steps.back().least) return x;
  int64_t v = kNone;
  if (unexportedOnly) {
    const ChainVector<int32_t>& u = c.unexported;
    auto it = std::partition_point(u.begin(), u.end(), [&](int32_t i) {
      return c.steps[static_cast<size_t>(i)].least >= m;
    });
    if (it != u.begin()) {
      c.cursor = *(it - 1);
      v = c.steps[static_cast<size_t>(c.cursor)].least;
    }
  } else {
    v = Candidate(c, b, m);
  }
  *candidate = v != kNone;
  return v;
}

// A tournament over the buckets' next events: the least (number, bucket)
// at the root.
class EventTree {
 public:
  // An event as one key that orders by number, then bucket: the number's
  // offset from INT32_MIN above the bucket's bits. kNone sorts last.
  static constexpr int kBucketBits = 10;
  static_assert(kBuckets == 1 << kBucketBits);
  static uint64_t Key(int64_t n, int b) {
    if (n == kNone) return UINT64_MAX;
    return (static_cast<uint64_t>(n - INT32_MIN) << kBucketBits) |
           static_cast<uint64_t>(b);
  }
  static int64_t NumberOf(uint64_t key) {
    return static_cast<int64_t>(key >> kBucketBits) + INT32_MIN;
  }
  static int BucketOf(uint64_t key) {
    return static_cast<int>(key & (kBuckets - 1));
  }
  void Set(int b, uint64_t key) {
    size_t i = kBuckets + static_cast<size_t>(b);
    node_[i] = key;
    for (i /= 2; i >= 1; i /= 2)
      node_[i] = std::min(node_[2 * i], node_[2 * i + 1]);
  }
  // Sets every leaf, then the inner nodes once.
  void Build(const uint64_t* keys) {
    std::copy(keys, keys + kBuckets, node_ + kBuckets);
    for (size_t i = kBuckets - 1; i >= 1; --i)
      node_[i] = std::min(node_[2 * i], node_[2 * i + 1]);
  }
  uint64_t Min() const { return node_[1]; }

 private:
  uint64_t node_[2 * kBuckets] = {};
};

// The buckets' next events, and the tournament over them. In a dense range
// the next number's own bucket often has its event right there and is taken
// at once; the tree is brought up to date only when the scan jumps.
struct Scan {
  EventTree tree;
  int64_t next[kBuckets] = {};
  bool candidate[kBuckets] = {};
  bool stale[kBuckets] = {};
  int staleList[kBuckets] = {};
  int staleCount = 0;
  bool unexportedOnly = true;
  uint64_t generation = 0;

  void Plan(int64_t from) {
    staleCount = 0;
    uint64_t keys[kBuckets];
    for (int b = 0; b < kBuckets; ++b) {
      stale[b] = false;
      Compute(b, from);
      keys[b] = EventTree::Key(next[b], b);
    }
    tree.Build(keys);
    generation = g_memory.generation;
  }
  void Compute(int b, int64_t from) {
    bool cand = false;
    next[b] = NextEvent(b, from, unexportedOnly, &cand);
    candidate[b] = cand;
  }
  // Bucket b's event was taken: its next one, from `from` on.
  void Advance(int b, int64_t from) {
    Compute(b, from);
    if (!stale[b]) {
      stale[b] = true;
      staleList[staleCount++] = b;
    }
  }
  // The least event (its number; the bucket in *bucket), or kNone.
  int64_t Least(int64_t from, int* bucket) {
    if (from <= INT32_MAX) {
      int own = MessageBucket(static_cast<int32_t>(from));
      if (next[own] == from) {
        *bucket = own;
        return from;
      }
    }
    if (staleCount > kBuckets / 16) {
      uint64_t keys[kBuckets];
      for (int b = 0; b < kBuckets; ++b) {
        stale[b] = false;
        keys[b] = EventTree::Key(next[b], b);
      }
      tree.Build(keys);
    } else {
      for (int i = 0; i < staleCount; ++i) {
        int b = staleList[i];
        stale[b] = false;
        tree.Set(b, EventTree::Key(next[b], b));
      }
    }
    staleCount = 0;
    uint64_t key = tree.Min();
    if (key == UINT64_MAX) return kNone;
    *bucket = EventTree::BucketOf(key);
    return EventTree::NumberOf(key);
  }
};

// The scan's working space (24 KB, kept off the stack): every scan plans it
// afresh, so nothing in it outlives the scan.
Scan g_scan;

}  // namespace
}  // namespace msgbase_internal

using namespace msgbase_internal;

namespace {

// The reference: every number looked up with FindMessageHeader.
bool FindUnexportedOneByOne(int32_t first, int32_t last, int32_t* number) {
  MessageHeader buf;
  for (int64_t n = first; n <= last; ++n) {
    if (FindMessageHeader(buf, static_cast<int32_t>(n)) != 0 &&
        buf.ExportMark() == 0)
      return Found(n, number);
  }
  return false;
}

// The memory has taken all the steps it ever may: a walk past them reads
// on without remembering, and one that comes round asks the file's size
// again each time, as nothing shows it going round.
bool MemoryFullForGood() {
  const Memory& m = g_memory;
  return m.steps >= m.stepBudget &&
         (m.stepsSized || m.stepCeiling <= m.stepBudget);
}

// Whether a search settled the range; if so, *found says what it found.
bool Settled(Streamed s, bool* found) {
  if (s == Streamed::kUndecided) return false;
  *found = s == Streamed::kFound;
  return true;
}

// The windows take the rest of a range, from `from` on, once a search has
// found the chains beyond what the memory holds; false with *resume (from,
// or past the numbers they settled) where the search is to go on there.
bool HandToTheWindows(int64_t from, int32_t last, int32_t* number, bool* found,
                      int64_t* resume) {
  // The cache holds hits below `from` only, which no lookup asks again.
  EmptyPositionCache();
  *resume = from;
  if (Settled(FindUnexportedInWindows(static_cast<int32_t>(from), last, number,
                                      resume, true),
              found))
    return true;
  if (*resume > last) {
    *found = false;
    return true;
  }
  if (*resume != from) EmptyPositionCache();
  return false;
}

// A narrow range: each number is looked up, through the memory where the
// opening of the base read the table and the first records with the
// subboard header, else as FindMessageHeader looks it up (plainly until the
// base has cost enough reads to be worth the memory). A small echo then
// costs no read of its own, or a bucket and a record. Should the memory
// fill for good (chains that share records or go round, in a file of more
// records than it holds), the windows take the rest, once, unless the
// cache held numbers when the scan began.
bool FindUnexportedInNarrowRange(int32_t first, int32_t last, int32_t* number) {
  MessageHeader buf;
  int32_t cached[kCacheSlots];
  bool windows = CachedNumbers(cached) == 0;
  for (int64_t n = first; n <= last; ++n) {
    uint16_t mark = 0;
    int32_t p = 0;
    if (g_memory.attached) {
      g_memory.looked = true;
      p = ScanLookup(static_cast<int32_t>(n), &mark);
    } else {
      p = FindMessageHeader(buf, static_cast<int32_t>(n));
      mark = buf.ExportMark();
    }
    if (p != 0 && mark == 0) return Found(n, number);
    if (windows && g_memory.attached && n < last && MemoryFullForGood()) {
      windows = false;
      bool found = false;
      int64_t resume = 0;
      if (HandToTheWindows(n + 1, last, number, &found, &resume)) return found;
      n = resume - 1;
    }
  }
  return false;
}

// The rest of a scan once the remembered steps no longer keep within the
// walks' bound: every number from `from` on is looked up.
bool FindUnexportedLookingUpEach(int64_t from, int32_t last, int32_t* number) {
  for (int64_t n = from; n <= last; ++n) {
    uint16_t mark = 0;
    if (ScanLookup(static_cast<int32_t>(n), &mark) != 0 && mark == 0)
      return Found(n, number);
  }
  return false;
}

// The numbers the position cache held when the scan began, ascending.
struct HeldNumbers {
  int32_t numbers[kCacheSlots];
  int count = 0;
  int next = 0;

  HeldNumbers() {
    count = CachedNumbers(numbers);
    std::sort(numbers, numbers + count);
  }
  // The least held number from `from` to n, taken from the list.
  bool TakeUpTo(int64_t from, int64_t n, int32_t* held) {
    while (next < count && numbers[next] < from) ++next;
    if (next == count || numbers[next] > n) return false;
    *held = numbers[next++];
    return true;
  }
};

// The lookup of k, the next number the scan looks at, in bucket b: the
// record found (0 for none) and its ExportMark. A remembered step answers
// it when the bucket's event is a hit there and the position cache does not
// hold k; otherwise k is looked up.
inline int32_t ScanEvent(const Scan& scan, int b, int32_t k, bool viaHeld,
                         uint16_t* mark) {
  if (!viaHeld && scan.candidate[b] && CacheGet(k) == 0) {
    const Chain& c = g_memory.chains[b];
    const FullStep s = Full(c.steps[static_cast<size_t>(c.cursor)]);
    NoteReadFromCopy();
    if (!scan.unexportedOnly) CachePut(k, s.rec);
    *mark = s.mark;
    return s.rec;
  }
  return ScanLookup(k, mark);
}

// The remembered steps show that the chains share records (no sound file's
// chains hold more steps than a link can reach records) or have used all
// the memory may take: what remains of the chains would be walked again for
// every number the scan looks at.
bool ChainsOutgrowTheMemory(int64_t inReach) {
  return static_cast<int64_t>(g_memory.steps) > inReach || MemoryFullForGood();
}

// A wide range, through the memory: the file is read ahead, and the scan
// goes from event to event of the buckets (see NextEvent), not from number
// to number.
//
// Numbers the position cache holds now are answered through it, whatever
// their chains say: they are looked up one by one, and so is every hit,
// each putting itself into the cache at its turn. Without them (as in the
// fast-export pass, which opens the base just before) the scan looks only
// at the hits on unexported messages and at the walks that read something
// new. Should the chains then outgrow the memory (a damaged file whose
// chains share their tails), the windows take the rest of the range, once,
// unless they have been tried already (`windowsTried`).
bool FindUnexportedByScan(int32_t first, int32_t last, int32_t* number,
                          bool windowsTried) {
  Attach();
  g_memory.looked = true;
  // The walks visit every part of the file, chain after chain: read it
  // first, in file order.
  LoadCopiesAhead(INT32_MAX);
  PlanChains();
  HeldNumbers held;
  Scan& scan = g_scan;
  scan.unexportedOnly = held.count == 0;
  // Only a scan that began with an empty cache holds no number of its own
  // past the one it is at, so that the windows may start from there.
  const int64_t inReach =
      !windowsTried && held.count == 0 ? RecordsInReach() : 0;
  bool windows = inReach > 0;
  scan.Plan(first);
  for (int64_t from = first;;) {
    if (g_memory.knownShrank)
      return FindUnexportedLookingUpEach(from, last, number);
    if (windows && from <= last && ChainsOutgrowTheMemory(inReach)) {
      windows = false;
      bool found = false;
      int64_t resume = 0;
      if (HandToTheWindows(from, last, number, &found, &resume)) return found;
      from = resume;
      scan.Plan(from);
    }
    if (scan.generation != g_memory.generation) scan.Plan(from);
    int b = 0;
    int64_t n = scan.Least(from, &b);
    int32_t h = 0;
    const bool viaHeld = held.TakeUpTo(from, n, &h);
    if (viaHeld) {
      n = h;
      b = MessageBucket(h);
    }
    if (n > last) return false;
    uint16_t mark = 0;
    const int32_t p =
        ScanEvent(scan, b, static_cast<int32_t>(n), viaHeld, &mark);
    if (p != 0 && mark == 0) return Found(n, number);
    from = n + 1;
    if (scan.generation == g_memory.generation) scan.Advance(b, from);
  }
}

// A header that gives the records a size of 0 (a damaged file): every
// record is read as no bytes at one place, a record of zeros, numbered 0
// with no link. A lookup of n reads its bucket and at most that record, and
// finds only 0, where bucket 0 has a head; a read of no bytes waits for no
// lock. With the bucket table read, no lookup of the range can wait or fail,
// and only the lookup of 0 is made. The records' copies, the windows and
// the read straight through all need records of a size.
Streamed FindUnexportedInSizelessRecords(int32_t first, int32_t last,
                                         int32_t* number) {
  SharedFile& f = Base().HdrFile;
  int32_t held[kCacheSlots];
  if (f.RecordSize != 0 || f.FirstRecordPos < 0 || CachedNumbers(held) != 0)
    return Streamed::kUndecided;
  Attach();
  Memory& m = g_memory;
  if (!ReadBucketTableOnce()) return Streamed::kUndecided;
  m.looked = true;
  uint16_t mark = 0;
  if (first <= 0 && last >= 0 && ScanLookup(0, &mark) != 0 && mark == 0) {
    Found(0, number);
    return Streamed::kFound;
  }
  // Every other lookup of the range read its bucket and nothing of the file.
  NoteReadFromCopy();
  return Streamed::kNothing;
}

bool FindUnexportedInRange(int32_t first, int32_t last, int32_t* number) {
  if (first > last) return false;
  if (g_mode == ChainMemoryMode::kNever)
    return FindUnexportedOneByOne(first, last, number);
  if (int64_t{last} - first < kDirectScanWidth)
    return FindUnexportedInNarrowRange(first, last, number);
  bool found = false;
  if (Settled(FindUnexportedInSizelessRecords(first, last, number), &found))
    return found;
  if (Settled(FindUnexportedByStreaming(first, last, number), &found))
    return found;
  int64_t resume = first;
  if (Settled(FindUnexportedInWindows(first, last, number, &resume), &found))
    return found;
  if (resume > last) return false;
  // The lookups made so far put their hits in the cache, which was empty;
  // none of their numbers is asked again.
  if (resume != first) EmptyPositionCache();
  return FindUnexportedByScan(static_cast<int32_t>(resume), last, number,
                              resume != first);
}

}  // namespace

// The scan's lookups leave the position cache as each search happens to
// leave it; nothing reads it before the pass closes the base, so it is
// emptied here, whichever search ran, and a lookup after a scan starts
// from the cache that a close leaves.
bool FindUnexportedMessage(int32_t first, int32_t last, int32_t* number) {
  const bool found = FindUnexportedInRange(first, last, number);
  EmptyPositionCache();
  return found;
}

}  // namespace torvex
