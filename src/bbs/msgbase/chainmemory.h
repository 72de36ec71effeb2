// The chain memory's state, which the lookups that remember the chains
// (chainmemory.cpp), the opening reads (opening.cpp) and the scans of a
// range (scan.cpp, streamscan.cpp) share.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "bbs/layout/hdr_layout.h"
#include "bbs/msgbase/msgbase.h"
#include "bbs/msgbase/msgbase_internal.h"
#include "bbs/sharedfile/readahead.h"
#include "platform/bulk_memory.h"
#include "platform/byteorder.h"

namespace torvex::msgbase_internal {

inline constexpr size_t kCopyBudget = size_t{8} << 20;
inline constexpr size_t kStepBudget = size_t{512} << 10;
// How far a large file raises the budgets: copies and steps of 4 Mi records.
inline constexpr size_t kCopyCeiling = size_t{32} << 20;
inline constexpr size_t kStepCeiling = size_t{4} << 20;
// A scan that reads the file straight through (see FindUnexportedByStreaming)
// copies a file whose records' copies take no more than this (or than the
// copies may ever take, where that is less) whole, and reads a larger one
// past the copies without keeping anything of it.
inline constexpr size_t kStreamCopyBytes = size_t{256} << 10;
// A range narrower than this is looked up number by number: planning the
// scan over all 1,024 buckets would cost more than the lookups.
inline constexpr int64_t kDirectScanWidth = kBuckets;
// Records are read ahead 256 KB at a time: a scan of a large base then
// costs a quarter of the region tests and reads that 64 KB runs cost.
inline constexpr uint32_t kRunBytes = 256 * 1024;
// A scan of a file whose chains the memory cannot hold reads it in windows
// of this many bytes (fewer where the copies may take less).
inline constexpr size_t kWindowBytes = size_t{8} << 20;
// A base that has cost this many plain record reads is being scanned.
inline constexpr int64_t kPlainReadsBeforeMemory = 128;

// What a walk needs of a record, as it would stand in the 256-byte buffer,
// in 8 bytes: its MsgNumber, and its MsgNumberLink with two flags below it.
// The walks ask of ExportMark only whether it is 0 (not exported), and
// nothing of Status; the two flags (ExportMark not 0, Status 0xFF) let a
// fresh read of the record show that a node has rewritten either since.
// A record's link is held when it is below 2^30 - 1, as every link to a
// record whose place lies inside the 32-bit range is; a record with any
// other link has no copy (it is read with ReadAt, as without the copies).
struct RecordMeta {
  int32_t num;
  uint32_t packed;  // link << 2 | (Status 0xFF) << 1 | (ExportMark not 0)

  static constexpr uint32_t kExported = 1;
  static constexpr uint32_t kSkip = 2;
  static constexpr int kLinkShift = 2;
  static constexpr uint32_t kNotHeld = UINT32_MAX >> kLinkShift;

  static uint32_t Pack(int32_t link, uint16_t mark, uint8_t status) {
    const uint32_t l = link >= 0 && static_cast<uint32_t>(link) < kNotHeld
                           ? static_cast<uint32_t>(link)
                           : kNotHeld;
    return l << kLinkShift | (status == hdr_layout::kStatusSkip ? kSkip : 0) |
           (mark != 0 ? kExported : 0);
  }
  int32_t link() const { return static_cast<int32_t>(packed >> kLinkShift); }
  // 0 when the message is not exported yet, else 1.
  uint16_t mark() const { return packed & kExported; }
};
static_assert(sizeof(RecordMeta) == 8);

// What the walk read of a record without a copy, as the walks use it.
struct PlainMeta {
  int32_t num;
  int32_t link;
  uint16_t mark;  // 0: not exported
};

// One step of a chain as it is remembered: the record at that depth and the
// least MsgNumber from the head down to it. The first step whose least
// number is <= n is where the plain walk for n stops. What else the walk
// needs of the record (its number and whether it is exported) is in the
// record's copy, or, for a record read without one, in Memory::plainMetas.
struct Step {
  int32_t rec;
  int32_t least;
};

// A step with what the walk read of its record.
struct FullStep {
  int32_t rec;
  int32_t num;
  int32_t least;
  uint16_t mark;  // 0 when the message is not exported yet, else 1
};

// A step with its record's link: where the walk goes on from it. (The link
// of a remembered step is the record of the step after it.)
struct Visit {
  FullStep step;
  int32_t link;
};

// What the chains remember lives in one arena, reset when the memory is
// dropped: a base scanned after another reuses the memory in place.
extern BulkArena g_chainArena;
template <typename T>
using ChainVector = std::vector<T, BulkAllocator<T>>;

struct Chain {
  ChainVector<Step> steps{BulkAllocator<Step>(&g_chainArena)};
  int32_t tailLink = 0;  // the link of the last remembered step
  // The steps that end a walk with a hit on a message not exported yet
  // (below every number before them, hashing to this bucket, ExportMark 0),
  // in step order: their numbers fall.
  ChainVector<int32_t> unexported{BulkAllocator<int32_t>(&g_chainArena)};
  // The scan's place: the step whose number it handed out last, or -1.
  int32_t cursor = -1;
  // The remembered steps hold a record twice: from there on the chain goes
  // round through records it has read, and a walk for a number below every
  // remembered one never stops. It is a miss, whatever bound the file's
  // size sets the walk.
  bool looped = false;
};

// The chain memory, but for the records' copies, which chainmemory.cpp
// keeps (CopyOf, LoadCopiesAhead, LoadFirstRunFrom reach them).
struct Memory {
  bool attached = false;
  // A lookup has gone through the memory (an opening that read ahead into
  // it does not count): FindMessageHeader goes on through it.
  bool looked = false;
  bool tableTried = false;
  // The buckets' heads: bucket b's is known when headEpoch[b] is epoch, or
  // all of them once the whole table is read (tableEpoch is epoch). Dropping
  // the memory moves epoch on, which forgets them all at once.
  uint32_t epoch = 1;
  uint32_t tableEpoch = 0;
  uint32_t headEpoch[kBuckets] = {};
  int32_t heads[kBuckets] = {};
  Chain chains[kBuckets];
  // The chains that hold steps: the only ones a drop has to empty.
  int touched[kBuckets] = {};
  int touchedCount = 0;
  // What was read of the remembered records that have no copy.
  std::unordered_map<int32_t, PlainMeta> plainMetas;
  size_t steps = 0;
  size_t stepBudget = kStepBudget;
  size_t stepBase = kStepBudget;
  size_t stepCeiling = kStepCeiling;
  size_t streamCopyBytes = std::min(kStreamCopyBytes, kCopyCeiling);
  // The most the copies may ever take, and the windows of a scan that the
  // chains of the file would not fit (see windowscan.cpp).
  size_t copyLimit = kCopyCeiling;
  size_t windowBytes = kWindowBytes;
  bool stepsSized = false;
  size_t longest = 0;  // the longest chain remembered: a size to reserve
  // What a scan planned for each chain from the file's size (0: none).
  size_t planned = 0;
  // Bumped whenever the memory is dropped, so that a scan knows its plan
  // is void.
  uint64_t generation = 0;
  // The file's record count went down while we read: the bound of some
  // remembered steps may no longer hold, and a scan must not skip numbers.
  bool knownShrank = false;
};

extern Memory g_memory;
extern ChainMemoryMode g_mode;

inline bool HeadKnown(int b) {
  const Memory& m = g_memory;
  return m.tableEpoch == m.epoch || m.headEpoch[b] == m.epoch;
}

// What the walk read of a remembered step's record.
FullStep Full(const Step& s);

inline constexpr int64_t kNone = INT64_MAX;

// The least number >= m that hashes to bucket b (|x| mod 1024 = b), or
// kNone beyond the 32-bit range.
inline int64_t NextInBucket(int b, int64_t m) {
  if (m > INT32_MAX) return kNone;
  if (m < 0) {
    // Negative x lie in bucket b when x = -b (mod 1024).
    int64_t want = (kBuckets - b) % kBuckets;
    int64_t x = m + ((want - (m % kBuckets) + 2 * kBuckets) % kBuckets);
    if (x < 0) return x;
    m = 0;
  }
  int64_t x = m + ((b - (m % kBuckets) + kBuckets) % kBuckets);
  return x <= INT32_MAX ? x : kNone;
}

// The copy of record n when one was made, else null (nothing is read).
const RecordMeta* CopyOf(int32_t n);
// Copies the records from record 1 up to `records` (all: INT32_MAX) that
// the budget takes, in file order.
void LoadCopiesAhead(int32_t records);
// The first run of copies read from file position `from` on, with the
// bytes before record 1 (see RecordCopies::LoadFirstRunFrom).
bool LoadFirstRunFrom(int32_t from, const uint8_t** lead, uint32_t* got);
// Attaches the copies to the open base's file, once per open.
void Attach();
// Forgets all that is remembered (copies, heads, chains), keeping the file.
void Drop();
// Every bucket's head, from the bytes of the whole key-0 table.
void TakeBucketTable(const uint8_t* table);
// The whole key-0 table read in one transfer, unless this memory holds it
// already: false when it cannot be read so.
bool ReadBucketTableOnce();
// Reserves the chains' steps for a scan of the whole file, before anything
// is remembered.
void PlanChains();
// One lookup of a scan without a caller's buffer: the record found (0 for
// none) and its ExportMark, or for a walk that ended on a remembered record
// 0 when it is not exported and 1 when it is.
int32_t ScanLookup(int32_t n, uint16_t* mark);

// A number that holds a message not exported yet: a search's answer.
inline bool Found(int64_t n, int32_t* number) {
  if (number != nullptr) *number = static_cast<int32_t>(n);
  return true;
}

// streamscan.cpp: the scan that reads the file straight through, settled
// (nothing to export, or the answer in *number) or left to the scan through
// the chains, from an empty position cache.
enum class Streamed { kNothing, kFound, kUndecided };
Streamed FindUnexportedByStreaming(int32_t first, int32_t last,
                                   int32_t* number);
// windowscan.cpp: the scan of a file too large for the chain memory, read
// in windows with a few words per bucket; kUndecided where the memory
// holds the file's chains (or the position cache holds numbers), for the
// scan through the chains of *resume..last (first, or past the numbers
// the windows settled, the position cache then to be emptied).
// `always` takes the file even where its record count fits the memory:
// for chains that share records and so outgrow it.
Streamed FindUnexportedInWindows(int32_t first, int32_t last, int32_t* number,
                                 int64_t* resume, bool always = false);
// The records a link can name and the windows read whole (those inside the
// header and tables as well); 0 where the windows cannot read the file.
int64_t RecordsInReach();

}  // namespace torvex::msgbase_internal
