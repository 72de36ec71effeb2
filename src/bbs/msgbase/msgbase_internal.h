// What the plain lookup (msgbase.cpp) shares with the lookup that remembers
// the chains (chainmemory.cpp), the opening reads (opening.cpp) and the
// scans (scan.cpp, streamscan.cpp).
#pragma once

#include <cstdint>

#include "bbs/layout/hdr_layout.h"
#include "bbs/msgbase/msgbase.h"

namespace torvex::msgbase_internal {

// The key-0 bucket table's buckets, and the position cache's slots.
constexpr int kBuckets = static_cast<int>(hdr_layout::kBuckets);
constexpr int kCacheSlots = 127;

// The module's base, for the module's own changes to it.
MessageBase& Base();

// Reads record n of CurrentBase's file into buf the way every lookup does:
// one ReadAt of min(RecordSize, 256) bytes, the rest of buf zeroed.
void ReadHeaderRecord(int32_t n, MessageHeader& buf);
// The key-0 bucket b (0 for b outside 0..1023), read with ReadAt.
int32_t ReadBucket(int b);
int32_t CacheGet(int32_t number);
void CachePut(int32_t number, int32_t recordNo);
// Empties the position cache.
void EmptyPositionCache();
// The position cache's numbers that have a record, in 0..126 slot order.
int CachedNumbers(int32_t out[kCacheSlots]);

// The chain walk's bound: a walk that has read more records than this asks
// the file again how many record numbers its links can reach without a read
// error (RefreshKnownRecords: the records from 1 on and the places of the
// numbers below 1 inside the bucket tables) and ends as a miss when it has
// read more than that. Both walks share it.
int32_t KnownRecords();
int32_t RefreshKnownRecords();
// Header records read through ReadHeaderRecord since the base was opened.
int64_t PlainReads();
// The counts of MessageBaseCostSinceOpen (a chain walk begun, a record
// stepped to, the file's size asked for) and their watch: counted inline,
// since a scan begins a walk for each number it looks at.
struct CostWatch {
  MessageBaseCost cost;
  MessageBaseCostLimit limit;
};
extern CostWatch g_costWatch;
// Calls the watcher when a count is past its limit.
[[gnu::cold]] void CheckCostLimit();
inline void CountWalk() {
  ++g_costWatch.cost.walks;
  if (g_costWatch.limit.over != nullptr) CheckCostLimit();
}
inline void CountSteps(int64_t steps) {
  g_costWatch.cost.steps += steps;
  if (g_costWatch.limit.over != nullptr) CheckCostLimit();
}
inline void CountSizeCheck() {
  ++g_costWatch.cost.sizeChecks;
  if (g_costWatch.limit.over != nullptr) CheckCostLimit();
}

// chainmemory.cpp: whether FindMessageHeader goes through the memory now;
// the lookup through it; forgetting it when the base closes.
bool UseChainMemory();
int32_t FindWithChainMemory(MessageHeader& buf, int32_t number);
void ForgetChains();

// opening.cpp: reads the subboard header of the base just opened together
// with its bucket table and first run of records, in one read when no other
// program holds any of it, and keeps the table and the run for the lookups:
// true with BoardHeader filled (the read counted as a successful ReadAt);
// false when the header is to be read the ordinary way.
bool ReadOpeningBlock();

// What the opening of a base opened with OpenSharedLeavingHeader read.
enum class Opening {
  kNothing,  // the file's header is still to be read (ReadSharedHeader)
  kHeader,   // the file's header only: the rest as after OpenShared
  kAll,      // the file's header and all ReadOpeningBlock reads
};
// Reads the file's header with what ReadOpeningBlock reads, in one read from
// the start of the file, when the last base opened had a layout that
// ReadOpeningBlock takes (its record size and record 1's position) and no
// other program holds any of it. The bytes are kept only when the header
// read gives that same layout.
Opening ReadOpeningWithFileHeader();
// Remembers the layout of the base just opened for the next opening.
void NoteOpenedLayout();
// A new run knows no layout yet.
void ForgetOpenedLayout();

}  // namespace torvex::msgbase_internal
