// The chain memory: lookups that remember what the walks of the open base
// have read, so that a scan over a subboard's messages costs about one read
// of its header file instead of a walk from the bucket for every number.
//
// WHAT IS REMEMBERED, AND FOR HOW LONG
//
// For each key-0 bucket: its head, and the part of its chain that walks have
// followed so far (each step's record number and the least MsgNumber up to
// it; its MsgNumber, MsgNumberLink and ExportMark are those of the record's
// copy, or kept beside the steps for a record read without one). A walk for a number n runs
// through that remembered part first and reads on from its end only as far
// as the plain walk would go for n, one link at a time, in the plain walk's
// order, with the plain walk's bound on cycles tested at the same steps. So
// a link that leads out of the file is read, and ends the program with the
// READ error, exactly when the plain walk would read it, and never when no
// lookup reaches it.
//
// The records themselves are read ahead, a 256 KB run at a time
// (RecordCopies), and the bucket table in one read of 4 KB (or, at the
// opening of the base, the subboard header, the tables and the first run in
// one read): one region test and one read for many records. A run that another program holds locked in
// part, or that the file does not wholly hold, is not copied: those records
// are read with ReadAt, with its waits and retries.
//
// The header file is live: BBS nodes append messages and rewrite records
// while we read. Everything read once in an open base is reused until the
// base is closed (CloseMessageBase forgets all of it): a message a node adds
// meanwhile is one this pass does not see, as it would not see one added
// just after the pass. Two reads are always made afresh, because the lookup's
// rules are about records that change: the record the position cache names
// (its Status and MsgNumber decide the cache path), and the record a
// FindMessageHeader walk ends on (it is delivered in the caller's buffer).
// When either no longer matches what was remembered of it, the memory is
// dropped and that lookup walks plainly from its bucket.
//
// Memory follows the file: copies and remembered steps start within 8 MB
// and 512 Ki steps, and a file that needs more has both raised, once, to
// what the whole file takes (8 bytes of copy and 8 bytes of step for each
// record), up to a ceiling of 4 Mi records' worth. Beyond the ceiling the
// runs not copied are read record by record and walks go on without
// remembering, as plain walks do: each run is read at most once, never
// again and again as the walks pass through it.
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
#include <bit>
#include <climits>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "bbs/layout/datafile_layout.h"
#include "bbs/layout/field.h"
#include "bbs/layout/hdr_layout.h"
#include "bbs/msgbase/msgbase.h"
#include "bbs/msgbase/msgbase_internal.h"
#include "bbs/sharedfile/readahead.h"
#include "platform/bulk_memory.h"
#include "platform/byteorder.h"

namespace torvex {
namespace msgbase_internal {
namespace {

constexpr size_t kCopyBudget = size_t{8} << 20;
constexpr size_t kStepBudget = size_t{512} << 10;
// How far a large file raises the budgets: copies and steps of 4 Mi records.
constexpr size_t kCopyCeiling = size_t{32} << 20;
constexpr size_t kStepCeiling = size_t{4} << 20;
// A scan that reads the file straight through (see FindUnexportedByStreaming)
// copies a file whose records' copies take no more than this (or than the
// copies may ever take, where that is less) whole, and reads a larger one
// past the copies without keeping anything of it.
constexpr size_t kStreamCopyBytes = size_t{256} << 10;
// A range narrower than this is looked up number by number: planning the
// scan over all 1,024 buckets would cost more than the lookups.
constexpr int64_t kDirectScanWidth = kBuckets;
// Records are read ahead 256 KB at a time: a scan of a large base then
// costs a quarter of the region tests and reads that 64 KB runs cost.
constexpr uint32_t kRunBytes = 256 * 1024;
// A base that has cost this many plain record reads is being scanned.
constexpr int64_t kPlainReadsBeforeMemory = 128;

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

void ExtractMeta(const uint8_t* r, RecordMeta* m) {
  m->num = LoadI32LE(r + hdr_layout::MsgNumber.offset);
  m->packed = RecordMeta::Pack(LoadI32LE(r + hdr_layout::MsgNumberLink.offset),
                               LoadU16LE(r + hdr_layout::ExportMark.offset),
                               r[hdr_layout::Status.offset]);
}

bool MetaHeld(const RecordMeta& m) {
  return m.packed >> RecordMeta::kLinkShift != RecordMeta::kNotHeld;
}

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
BulkArena g_chainArena;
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

struct Memory {
  RecordCopies<RecordMeta, ExtractMeta, MetaHeld> copies{
      hdr_layout::kMessageHeaderBuffer, kCopyBudget, kRunBytes, kCopyCeiling};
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

Memory g_memory;
ChainMemoryMode g_mode = ChainMemoryMode::kAdaptive;

void Attach() {
  if (g_memory.attached) return;
  g_memory.copies.Attach(&Base().HdrFile);
  g_memory.attached = true;
}

void Drop() {
  Memory& m = g_memory;
  m.copies.Clear();
  m.tableTried = false;
  ++m.epoch;
  for (int i = 0; i < m.touchedCount; ++i) {
    Chain& c = m.chains[m.touched[i]];
    // Their storage goes with the arena's reset below.
    ChainVector<Step>(BulkAllocator<Step>(&g_chainArena)).swap(c.steps);
    c.tailLink = 0;
    ChainVector<int32_t>(BulkAllocator<int32_t>(&g_chainArena)).swap(c.unexported);
    c.cursor = -1;
    c.looped = false;
  }
  m.touchedCount = 0;
  g_chainArena.Reset();
  if (!m.plainMetas.empty()) m.plainMetas.clear();
  m.steps = 0;
  m.stepBudget = m.stepBase;
  m.stepsSized = false;
  m.longest = 0;
  m.planned = 0;
  m.knownShrank = false;
  ++m.generation;
}

bool HeadKnown(int b) {
  const Memory& m = g_memory;
  return m.tableEpoch == m.epoch || m.headEpoch[b] == m.epoch;
}

// The step budget is reached: it is raised, once, to what the whole file
// needs (one step per record, and one more per chain), up to the ceiling.
// The chains of a damaged file share records, and each may be walked until
// the walks' bound cuts it off (a step per record a link can reach, and
// one more): on a small file that can be more steps than records, and so
// much is allowed too, so that such chains are remembered and their misses
// worked out once. Whether one more step fits then.
[[gnu::noinline]] bool RaiseStepBudget() {
  Memory& m = g_memory;
  if (m.stepsSized || m.stepCeiling <= m.stepBudget) return false;
  m.stepsSized = true;
  SharedFile& f = Base().HdrFile;
  CountSizeCheck();
  int64_t size = 0;
  if (f.RecordSize == 0 || !TryFileSize(f.file, &size)) return false;
  const int64_t records = (size - f.FirstRecordPos) / f.RecordSize;
  const size_t need = records > 0 ? static_cast<size_t>(records) + kBuckets : 0;
  const size_t shared = kBuckets * (static_cast<size_t>(std::max(KnownRecords(), 0)) + 1);
  m.stepBudget = std::min(std::max({need, shared, m.stepBudget}), m.stepCeiling);
  return m.steps < m.stepBudget;
}

// Keeps what was read of a remembered record that has no copy; false when
// as many are kept as steps may be remembered.
[[gnu::noinline]] bool KeepPlainMeta(const Visit& v) {
  Memory& m = g_memory;
  if (m.plainMetas.size() >= m.stepBudget) return false;
  m.plainMetas.insert_or_assign(v.step.rec, PlainMeta{v.step.num, v.link, v.step.mark});
  return true;
}

// Whether one more step may be remembered.
inline bool StepFits() {
  return g_memory.steps < g_memory.stepBudget || RaiseStepBudget();
}

// What the walk read of a remembered step's record.
FullStep Full(const Step& s) {
  const Memory& m = g_memory;
  if (!m.plainMetas.empty()) {
    auto it = m.plainMetas.find(s.rec);
    if (it != m.plainMetas.end()) return FullStep{s.rec, it->second.num, s.least, it->second.mark};
  }
  const RecordMeta* meta = m.copies.Peek(s.rec);
  return FullStep{s.rec, meta->num, s.least, meta->mark()};
}

int32_t Refresh() {
  int32_t before = KnownRecords();
  int32_t now = RefreshKnownRecords();
  if (now < before) g_memory.knownShrank = true;
  return now;
}

// Every bucket's head, from the bytes of the whole key-0 table.
void TakeBucketTable(const uint8_t* table) {
  Memory& m = g_memory;
  // The table is little-endian, as the heads are held on such a host: one
  // copy of 4 KB instead of a number put together at a time.
  static_assert(sizeof m.heads == hdr_layout::Key0Table.width &&
                sizeof m.heads[0] == hdr_layout::kBucketWidth);
  if constexpr (std::endian::native == std::endian::little)
    std::memcpy(m.heads, table, sizeof m.heads);
  else
    for (int k = 0; k < kBuckets; ++k)
      m.heads[k] = LoadI32LE(table + hdr_layout::kBucketWidth * k);
  m.tableEpoch = m.epoch;
}

int32_t Head(int b) {
  Memory& m = g_memory;
  if (!HeadKnown(b) && !m.tableTried) {
    m.tableTried = true;
    uint8_t table[hdr_layout::Key0Table.width];
    if (TryReadAheadExactly(Base().HdrFile.file, table, hdr_layout::Key0Table.offset,
                            sizeof table))
      TakeBucketTable(table);
  }
  if (!HeadKnown(b)) {
    m.heads[b] = ReadBucket(b);
    m.headEpoch[b] = m.epoch;
  }
  // The plain lookup reads the bucket every time.
  NoteReadFromCopy();
  return m.heads[b];
}

// A record without a copy, read with ReadAt once and then taken from what
// was kept of it (the chains of many buckets may run through it: records
// inside the tables, or with links the copies do not hold). Kept out of
// line: the walk's loop is the hot path of a scan, and its copies are
// served inline.
[[gnu::noinline]] Visit ReadStepPlainly(int32_t rec, int32_t leastBefore) {
  const Memory& m = g_memory;
  if (!m.plainMetas.empty()) {
    auto it = m.plainMetas.find(rec);
    if (it != m.plainMetas.end()) {
      const PlainMeta& k = it->second;
      NoteReadFromCopy();
      return Visit{FullStep{rec, k.num, std::min(leastBefore, k.num), k.mark}, k.link};
    }
  }
  MessageHeader tmp;
  ReadHeaderRecord(rec, tmp);
  const int32_t num = tmp.MsgNumber();
  return Visit{FullStep{rec, num, std::min(leastBefore, num),
                        static_cast<uint16_t>(tmp.ExportMark() != 0 ? 1 : 0)},
               tmp.MsgNumberLink()};
}

// A record the walk reads, and whether it came from a copy.
inline Visit ReadStep(int32_t rec, int32_t leastBefore, bool* copied) {
  const RecordMeta* copy = g_memory.copies.Get(rec);
  *copied = copy != nullptr;
  if (copy == nullptr) return ReadStepPlainly(rec, leastBefore);
  const RecordMeta meta = *copy;
  return Visit{FullStep{rec, meta.num, std::min(leastBefore, meta.num), meta.mark()},
               meta.link()};
}

struct Stop {
  bool empty = true;  // the bucket is empty: no record was read
  bool hit = false;   // step.num is the number asked for
  FullStep step{};    // the record the walk ended on
  int32_t link = 0;   // its link
};

Stop At(const Visit& v, int32_t n) {
  return Stop{false, v.step.num == n, v.step, v.link};
}
Stop Cut(const Visit& v) { return Stop{false, false, v.step, v.link}; }

Visit Remembered(const Chain& c, size_t i) {
  return Visit{Full(c.steps[i]), i + 1 < c.steps.size() ? c.steps[i + 1].rec : c.tailLink};
}

// Remembers v, the record the walk read at `depth` of bucket b's chain
// (depth 0: the head), when it carries the remembered part on. *store is
// whether the part is still whole up to here: once a step cannot be
// remembered (it lies beyond the part, the budget is spent, or its record
// has no copy and no room to keep what was read of it), no later step of
// this walk is.
[[gnu::always_inline]] inline void RememberStep(Chain& c, int b, const Visit& v,
                                                size_t depth, bool copied,
                                                bool* store) {
  Memory& m = g_memory;
  if (!*store || depth != c.steps.size() || !StepFits()) {
    *store = false;
    return;
  }
  const FullStep& s = v.step;
  if (!copied && !KeepPlainMeta(v)) {
    *store = false;
    return;
  }
  if (s.mark == 0 && s.num == s.least && MessageBucket(s.num) == b &&
      (depth == 0 || c.steps.back().least > s.least))
    c.unexported.push_back(static_cast<int32_t>(depth));
  if (depth == 0) {
    m.touched[m.touchedCount++] = b;
    // Chains of one file are about as long as each other.
    c.steps.reserve(m.longest > m.planned ? std::max<size_t>(8, m.longest + m.longest / 8)
                                          : m.planned);
  }
  c.steps.push_back(Step{s.rec, s.least});
  c.tailLink = v.link;
  m.longest = std::max(m.longest, c.steps.size());
  ++m.steps;
}

// A scan is to walk every chain of the file: each chain's steps are
// reserved at the chains' mean length from the start (the records of a
// dense echo spread evenly over the buckets), and the arena asked for all of
// them at once, so that the memory taken is the memory used and no chain
// leaves its growing buffers behind. Only before anything is remembered,
// and only for a file whose steps all fit the ceiling.
void PlanChains() {
  Memory& m = g_memory;
  if (m.steps != 0 || m.planned != 0) return;
  SharedFile& f = Base().HdrFile;
  int64_t size = 0;
  if (f.RecordSize == 0 || !TrySizeAtOpen(f.file, &size) || size <= f.FirstRecordPos) return;
  const int64_t records = (size - f.FirstRecordPos) / f.RecordSize;
  if (records < kBuckets || records > static_cast<int64_t>(m.stepCeiling)) return;
  int chains = kBuckets;
  if (m.tableEpoch == m.epoch)
    chains = static_cast<int>(std::count_if(m.heads, m.heads + kBuckets,
                                            [](int32_t h) { return h != 0; }));
  if (chains == 0) return;
  const size_t mean = static_cast<size_t>((records + chains - 1) / chains);
  m.planned = mean + mean / 64 + 2;
  g_chainArena.Expect(static_cast<size_t>(chains), m.planned * sizeof(Step));
}

// The walk for n through the remembered part of its chain (which holds
// steps): true with *stop when the plain walk for n ends inside it, at the
// first step whose least number is <= n, or at the walks' bound; false with
// *last, the last remembered step, when the walk goes on past the part.
bool WalkRemembered(const Chain& c, int32_t n, Stop* stop, Visit* last) {
  const size_t held = c.steps.size();
  auto it = std::partition_point(c.steps.begin(), c.steps.end(),
                                 [n](const Step& s) { return s.least > n; });
  const size_t i = static_cast<size_t>(it - c.steps.begin());
  // The plain walk tests its bound before each record after the first.
  const int32_t reach = static_cast<int32_t>(i < held ? i + 1 : held);
  while (reach - 1 > KnownRecords()) {
    const int32_t j = KnownRecords() + 1;
    if (j > Refresh()) {
      *stop = Cut(Remembered(c, static_cast<size_t>(j - 1)));
      return true;
    }
  }
  if (i < held) {
    *stop = At(Remembered(c, i), n);
    return true;
  }
  *last = Remembered(c, held - 1);
  return false;
}

// Whether the remembered steps of c hold a record twice. Every walk that
// goes on past them has walked through all of them, so it has come round:
// from the record's first step to its second it has read the whole loop,
// each number above the one it wants, and it would read that loop again
// and again until the walks' bound cuts it off.
bool HoldsARepeat(const Chain& c) {
  std::vector<int32_t> recs;
  recs.reserve(c.steps.size());
  for (const Step& s : c.steps) recs.push_back(s.rec);
  std::sort(recs.begin(), recs.end());
  return std::adjacent_find(recs.begin(), recs.end()) != recs.end();
}

// The walk has read more records than its links were last known to reach:
// whether it ends here as a miss. The plain walk asks the file's size again
// and goes on when the file has grown. A walk whose steps show it going
// round ends as a miss however far it would go on, so when only its answer
// counts (`answerOnly`: a scan's lookup, which leaves no buffer) the size
// is not asked again for every number of a looped chain; a caller's buffer
// gets the record the plain walk ends on, which the size decides.
bool CutAtBound(Chain& c, int32_t depth, bool answerOnly) {
  if (!c.looped && HoldsARepeat(c)) c.looped = true;
  if (answerOnly && c.looped) return true;
  return depth > Refresh();
}

// The plain walk for n on from cur, the record it holds after reading
// `depth` records of bucket b's chain (cur's number is above n): one link
// at a time, each record read remembered while `store` holds; `depth` ends
// as the records read in all.
Stop WalkLinks(Chain& c, int b, int32_t n, Visit cur, int32_t& depth, bool store,
               bool answerOnly) {
  for (;;) {
    if (cur.link == 0) return At(cur, n);
    if (depth > KnownRecords() && CutAtBound(c, depth, answerOnly)) return Cut(cur);
    bool copied = false;
    const Visit next = ReadStep(cur.link, cur.step.least, &copied);
    g_memory.copies.PrefetchNextLine(cur.step.rec);
    RememberStep(c, b, next, static_cast<size_t>(depth), copied, &store);
    cur = next;
    ++depth;
    if (cur.step.num <= n) return At(cur, n);
  }
}

// WalkLinks, its steps counted once at its end rather than one by one in
// the scan's hottest loop.
inline Stop WalkOn(Chain& c, int b, int32_t n, Visit cur, int32_t depth, bool store,
                   bool answerOnly) {
  const int32_t from = depth;
  const Stop s = WalkLinks(c, b, n, cur, depth, store, answerOnly);
  CountSteps(depth - from);
  return s;
}

// The plain walk for n, through what is remembered and on from its end.
Stop Walk(int32_t n, bool answerOnly = false) {
  CountWalk();
  Attach();
  const int b = MessageBucket(n);
  Chain& c = g_memory.chains[b];
  const int32_t head = Head(b);
  if (head == 0) return Stop{};
  if (!c.steps.empty()) {
    Stop stop;
    Visit last;
    if (WalkRemembered(c, n, &stop, &last)) return stop;
    return WalkOn(c, b, n, last, static_cast<int32_t>(c.steps.size()), true, answerOnly);
  }
  bool copied = false;
  bool store = true;
  const Visit first = ReadStep(head, INT32_MAX, &copied);
  CountSteps(1);
  RememberStep(c, b, first, 0, copied, &store);
  if (first.step.num <= n) return At(first, n);
  return WalkOn(c, b, n, first, 1, store, answerOnly);
}

// Whether a fresh copy of record p agrees with what was remembered of it.
void CheckAgainstCopy(int32_t p, const MessageHeader& buf) {
  const RecordMeta* copy = g_memory.copies.Peek(p);
  if (copy == nullptr) return;
  if (copy->num != buf.MsgNumber() ||
      copy->packed != RecordMeta::Pack(buf.MsgNumberLink(), buf.ExportMark(), buf.Status()))
    Drop();
}

// ---- The scan -------------------------------------------------------------

constexpr int64_t kNone = INT64_MAX;

// The least number >= m that hashes to bucket b (|x| mod 1024 = b), or
// kNone beyond the 32-bit range.
int64_t NextInBucket(int b, int64_t m) {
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

// The least number >= m that a lookup in bucket b finds in the remembered
// steps: a step whose number is below every number before it (only those
// can end a walk with a hit) and that hashes to b. Records the step as the
// chain's cursor.
int64_t Candidate(Chain& c, int b, int64_t m) {
  const ChainVector<Step>& s = c.steps;
  size_t k;
  if (c.cursor >= 0 && m == int64_t{s[static_cast<size_t>(c.cursor)].least} + 1) {
    // The next larger least number lies before the cursor.
    if (c.cursor == 0) return kNone;
    k = static_cast<size_t>(c.cursor) - 1;
  } else {
    auto it = std::partition_point(
        s.begin(), s.end(), [m](const Step& x) { return x.least >= m; });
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
    return (static_cast<uint64_t>(n - INT32_MIN) << kBucketBits) | static_cast<uint64_t>(b);
  }
  static int64_t NumberOf(uint64_t key) {
    return static_cast<int64_t>(key >> kBucketBits) + INT32_MIN;
  }
  static int BucketOf(uint64_t key) { return static_cast<int>(key & (kBuckets - 1)); }
  void Set(int b, uint64_t key) {
    size_t i = kBuckets + static_cast<size_t>(b);
    node_[i] = key;
    for (i /= 2; i >= 1; i /= 2) node_[i] = std::min(node_[2 * i], node_[2 * i + 1]);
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

// One lookup of the scan without a caller's buffer: the record found (0
// for none) and its ExportMark, or for a walk that ended on a remembered
// record 0 when it is not exported and 1 when it is.
int32_t ScanLookup(int32_t n, uint16_t* mark) {
  if (CacheGet(n) != 0) {
    MessageHeader buf;
    int32_t p = FindWithChainMemory(buf, n);
    *mark = buf.ExportMark();
    return p;
  }
  Stop s = Walk(n, true);
  if (!s.hit) return 0;
  CachePut(n, s.step.rec);
  *mark = s.step.mark;
  return s.step.rec;
}

}  // namespace

bool UseChainMemory() {
  switch (g_mode) {
    case ChainMemoryMode::kAlways:
      return true;
    case ChainMemoryMode::kNever:
      return false;
    case ChainMemoryMode::kAdaptive:
      break;
  }
  return g_memory.looked || PlainReads() >= kPlainReadsBeforeMemory;
}

int32_t FindWithChainMemory(MessageHeader& buf, int32_t number) {
  Attach();
  g_memory.looked = true;
  int32_t p = CacheGet(number);
  if (p != 0) {
    ReadHeaderRecord(p, buf);
    CheckAgainstCopy(p, buf);
    if (buf.Status() == hdr_layout::kStatusSkip) return 0;
    if (buf.MsgNumber() == number) return p;
  }
  Stop s = Walk(number);
  if (s.empty) {
    buf.SetMsgNumber(-1);
    return 0;
  }
  // The walk ends with this record in the buffer: read it as the plain walk
  // does. If it is no longer what the walk remembered, the file has changed
  // under us: forget, and walk plainly.
  ReadHeaderRecord(s.step.rec, buf);
  if (buf.MsgNumber() != s.step.num || buf.MsgNumberLink() != s.link) {
    Drop();
    p = WalkMessageChain(buf, number);
  } else {
    p = s.hit ? s.step.rec : 0;
  }
  if (p != 0) CachePut(number, p);
  return p;
}

namespace {

// The layout of the last base opened that ReadOpeningBlock could take.
struct Layout {
  uint16_t recordSize = 0;
  int32_t firstRecordPos = 0;
};
Layout g_lastLayout;

bool OpeningTakes(const SharedFile& f) {
  return f.RecordSize > 0 &&
         f.FirstRecordPos >= static_cast<int32_t>(hdr_layout::Key0Table.End());
}

// The opening reads take what the file holds (the file of a small base ends
// inside the first run, or even inside the tables): each part of the file
// is used only when the read brought it whole. Whether `got` bytes read from
// file position `from` hold the whole of `field` (placed from the start of
// the file).
constexpr bool ReadHolds(uint32_t from, uint32_t got, FieldAt field) {
  return from <= field.offset && uint64_t{from} + got >= field.End();
}
constexpr FieldAt kFileHeader{0, datafile_layout::kHeaderSize};

// What the opening keeps of `got` bytes read from file position `from` on:
// false when they do not hold the whole subboard header; else the header,
// and the key-0 table when they hold that whole.
bool TakeOpeningBlock(const uint8_t* bytes, uint32_t from, uint32_t got) {
  using hdr_layout::Key0Table;
  using hdr_layout::SubboardHeader;
  if (!ReadHolds(from, got, SubboardHeader)) return false;
  std::memcpy(Base().BoardHeader.raw, bytes + (SubboardHeader.offset - from),
              SubboardHeader.width);
  if (ReadHolds(from, got, Key0Table)) {
    TakeBucketTable(bytes + (Key0Table.offset - from));
    g_memory.tableTried = true;
  }
  NoteReadFromCopy();
  return true;
}

}  // namespace

bool ReadOpeningBlock() {
  if (g_mode == ChainMemoryMode::kNever || !OpeningTakes(Base().HdrFile)) return false;
  Attach();
  const uint8_t* lead = nullptr;
  uint32_t got = 0;
  constexpr uint32_t kFrom = hdr_layout::SubboardHeader.offset;
  g_memory.copies.LoadFirstRunFrom(kFrom, &lead, &got);
  return TakeOpeningBlock(lead, kFrom, got);
}

Opening ReadOpeningWithFileHeader() {
  SharedFile& f = Base().HdrFile;
  const Layout guess = g_lastLayout;
  if (g_mode == ChainMemoryMode::kNever || guess.recordSize == 0) return Opening::kNothing;
  // The copies are made for the layout guessed; they are dropped again
  // when the header says otherwise.
  ForgetChains();
  f.RecordSize = guess.recordSize;
  f.FirstRecordPos = guess.firstRecordPos;
  Attach();
  const uint8_t* lead = nullptr;
  uint32_t got = 0;
  const bool loaded = g_memory.copies.LoadFirstRunFrom(0, &lead, &got);
  if (!ReadHolds(0, got, kFileHeader)) {
    ForgetChains();
    f.RecordSize = 0;
    f.FirstRecordPos = 0;
    return Opening::kNothing;
  }
  TakeSharedHeader(f, lead);
  if (!loaded || f.RecordSize != guess.recordSize ||
      f.FirstRecordPos != guess.firstRecordPos) {
    ForgetChains();
    return Opening::kHeader;
  }
  if (!TakeOpeningBlock(lead, 0, got)) {
    ForgetChains();
    return Opening::kHeader;
  }
  return Opening::kAll;
}

void NoteOpenedLayout() {
  const SharedFile& f = Base().HdrFile;
  // Only what LoadFirstRunFrom reads in one go from the start of the file.
  if (OpeningTakes(f) && f.FirstRecordPos <= kLongestLead)
    g_lastLayout = {f.RecordSize, f.FirstRecordPos};
}

void ForgetOpenedLayout() { g_lastLayout = Layout{}; }

void ForgetChains() {
  Drop();
  g_memory.copies.Attach(nullptr);
  g_memory.attached = false;
  g_memory.looked = false;
}

}  // namespace msgbase_internal

using namespace msgbase_internal;

void SetChainMemoryMode(ChainMemoryMode mode) { g_mode = mode; }

void SetChainMemoryBudgets() {
  SetChainMemoryBudgets(kCopyBudget, kCopyCeiling, kStepBudget, kStepCeiling);
}

void SetChainMemoryBudgets(size_t copyBytes, size_t copyCeiling, size_t steps,
                           size_t stepCeiling) {
  ForgetChains();
  Memory& m = g_memory;
  m.copies.SetBudget(copyBytes, copyCeiling);
  m.streamCopyBytes = std::min(kStreamCopyBytes, std::max(copyBytes, copyCeiling));
  m.stepBase = m.stepBudget = steps;
  m.stepCeiling = std::max(steps, stepCeiling);
}

namespace {

// A number that holds a message not exported yet: the search's answer.
bool Found(int64_t n, int32_t* number) {
  if (number != nullptr) *number = static_cast<int32_t>(n);
  return true;
}

// The reference: every number looked up with FindMessageHeader.
bool FindUnexportedOneByOne(int32_t first, int32_t last, int32_t* number) {
  MessageHeader buf;
  for (int64_t n = first; n <= last; ++n) {
    if (FindMessageHeader(buf, static_cast<int32_t>(n)) != 0 && buf.ExportMark() == 0)
      return Found(n, number);
  }
  return false;
}

// A narrow range: each number is looked up, through the memory where the
// opening of the base read the table and the first records with the
// subboard header, else as FindMessageHeader looks it up (plainly until the
// base has cost enough reads to be worth the memory). A small echo then
// costs no read of its own, or a bucket and a record.
bool FindUnexportedInNarrowRange(int32_t first, int32_t last, int32_t* number) {
  MessageHeader buf;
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

// A wide range, through the memory: the file is read ahead, and the scan
// goes from event to event of the buckets (see NextEvent), not from number
// to number.
//
// Numbers the position cache holds now are answered through it, whatever
// their chains say: they are looked up one by one, and so is every hit,
// each putting itself into the cache at its turn. Without them (as in the
// fast-export pass, which opens the base just before) the scan looks only
// at the hits on unexported messages and at the walks that read something
// new.
bool FindUnexportedByScan(int32_t first, int32_t last, int32_t* number) {
  Attach();
  g_memory.looked = true;
  // The walks visit every part of the file, chain after chain: read it
  // first, in file order.
  g_memory.copies.LoadAhead(INT32_MAX);
  PlanChains();
  HeldNumbers held;
  Scan& scan = g_scan;
  scan.unexportedOnly = held.count == 0;
  scan.Plan(first);
  for (int64_t from = first;;) {
    if (g_memory.knownShrank) return FindUnexportedLookingUpEach(from, last, number);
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
    const int32_t p = ScanEvent(scan, b, static_cast<int32_t>(n), viaHeld, &mark);
    if (p != 0 && mark == 0) return Found(n, number);
    from = n + 1;
    if (scan.generation == g_memory.generation) scan.Advance(b, from);
  }
}

// ---- The scan that reads the file straight through ------------------------
//
// Where every bucket head and every link names 0 or a record that the file
// holds whole, no lookup of the range can end with a READ error: a walk
// reads only such records, and one that comes round is cut off by the
// walks' bound as a miss. A lookup of n then finds a message not exported
// yet only on a record whose MsgNumber is n and whose ExportMark is 0. So
// one read of the file in file order, in large runs and with no memory per
// record, settles the scan: with no such record in the range there is
// nothing to export; with a few, they are looked up (least first) as the
// scan through the chains would look them up, and the least that is found
// is the answer. Where that cannot be settled (a run another program holds
// locked, a link or head the file does not hold, more candidates or longer
// walks than the bounds below), the scan through the chains runs instead,
// from a cache as empty as it was at the start.

// Bytes of records read at a time.
constexpr uint32_t kStreamRunBytes = 1024 * 1024;
// ExportMark is the last field the stream reads of a record.
static_assert(hdr_layout::ExportMark.offset > hdr_layout::MsgNumberLink.offset &&
              hdr_layout::ExportMark.offset > hdr_layout::MsgNumber.offset);
// The most messages not exported yet that are looked up one by one.
constexpr size_t kMostCandidates = 4096;
// Their lookups together may step to this many records, and this many more
// for every bucket's share of the records: enough for chains of a sound
// file, where the newest messages stand near their heads.
constexpr int64_t kCandidateSteps = 4096;
constexpr int64_t kCandidateChainLengths = 4;

enum class Streamed { kNothing, kFound, kUndecided };

// What the stream reads of each record, and what it must end with.
struct StreamCheck {
  int32_t first = 0, last = 0;
  int64_t records = 0;   // whole records seen, from record 1 on
  int64_t farthest = 0;  // the greatest record a head or link names
  bool bad = false;      // a negative link or head, or too many candidates
  std::vector<int32_t> candidates;

  void Take(int32_t num, int32_t link, bool exported) {
    ++records;
    if (link < 0) bad = true;
    farthest = std::max<int64_t>(farthest, link);
    if (!exported && num >= first && num <= last) {
      if (candidates.size() == kMostCandidates) bad = true;
      else candidates.push_back(num);
    }
  }
};

// Reads the records from record `from` on to the end of the file into
// `check`, a run at a time: false when a run cannot be read now.
bool StreamRecords(int32_t from, StreamCheck& check) {
  SharedFile& f = Base().HdrFile;
  const int64_t size = f.RecordSize;
  const int64_t held = std::min<int64_t>(size, hdr_layout::kMessageHeaderBuffer);
  const int64_t perRun = std::max<int64_t>(1, kStreamRunBytes / size);
  int64_t opened = -1;
  if (!TrySizeAtOpen(f.file, &opened)) opened = -1;
  constexpr uintptr_t kPage = 4096;
  std::vector<uint8_t> buffer(static_cast<size_t>(perRun * size) + kPage);
  uint8_t padded[hdr_layout::kMessageHeaderBuffer];
  for (int64_t pos = f.FirstRecordPos + (int64_t{from} - 1) * size;;) {
    if (opened >= 0 && pos + held > opened) return true;
    if (pos + held > INT32_MAX) return false;
    int64_t want = std::min<int64_t>(perRun * size, int64_t{INT32_MAX} - pos);
    if (opened >= 0) want = std::min(want, opened - pos);
    // At the same offset within a page as in the file (see RecordCopies).
    const uintptr_t at = reinterpret_cast<uintptr_t>(buffer.data());
    uint8_t* data = buffer.data() + ((static_cast<uintptr_t>(pos) - at) & (kPage - 1));
    uint32_t got = 0;
    if (!TryReadAhead(f.file, data, static_cast<int32_t>(pos), static_cast<uint32_t>(want), &got))
      return false;
    int64_t whole = 0;
    for (; whole * size + held <= got; ++whole) {
      const uint8_t* rec = data + whole * size;
      // Only a record that ends before the last field read is padded.
      if (held < static_cast<int64_t>(hdr_layout::ExportMark.End())) {
        std::memset(padded, 0, sizeof padded);
        std::memcpy(padded, rec, static_cast<size_t>(held));
        rec = padded;
      }
      check.Take(LoadI32LE(rec + hdr_layout::MsgNumber.offset),
                 LoadI32LE(rec + hdr_layout::MsgNumberLink.offset),
                 LoadU16LE(rec + hdr_layout::ExportMark.offset) != 0);
      if (check.bad) return false;
    }
    if (got < want || whole == 0) return true;
    pos += whole * size;
  }
}

// The lookups of the candidates, least first, within the bound on their
// steps: kFound with the first that finds a message not exported yet.
Streamed LookUpCandidates(StreamCheck& check, int32_t* number) {
  std::vector<int32_t>& c = check.candidates;
  std::sort(c.begin(), c.end());
  c.erase(std::unique(c.begin(), c.end()), c.end());
  const int64_t most =
      kCandidateSteps + kCandidateChainLengths * (check.records / kBuckets + 1);
  const int64_t before = g_costWatch.cost.steps;
  for (int32_t n : c) {
    if (g_costWatch.cost.steps - before > most) return Streamed::kUndecided;
    uint16_t mark = 0;
    if (ScanLookup(n, &mark) != 0 && mark == 0) {
      *number = n;
      return Streamed::kFound;
    }
  }
  return Streamed::kNothing;
}

Streamed FindUnexportedByStreaming(int32_t first, int32_t last, int32_t* number) {
  SharedFile& f = Base().HdrFile;
  int32_t held[kCacheSlots];
  if (f.RecordSize == 0 || f.FirstRecordPos < 0 || CachedNumbers(held) != 0)
    return Streamed::kUndecided;
  Attach();
  Memory& m = g_memory;
  if (m.tableEpoch != m.epoch) {
    uint8_t table[hdr_layout::Key0Table.width];
    if (!TryReadAheadExactly(f.file, table, hdr_layout::Key0Table.offset, sizeof table))
      return Streamed::kUndecided;
    TakeBucketTable(table);
    m.tableTried = true;
  }
  StreamCheck check;
  check.first = first;
  check.last = last;
  for (int32_t h : m.heads) {
    if (h < 0) return Streamed::kUndecided;
    check.farthest = std::max<int64_t>(check.farthest, h);
  }
  // A file whose copies take little is copied whole, as the scan through
  // the chains would copy it, so that the lookups of candidates read
  // nothing again; a larger one is read past the copies made so far.
  int64_t opened = 0;
  if (TrySizeAtOpen(f.file, &opened) &&
      (opened - f.FirstRecordPos) / f.RecordSize * int64_t{sizeof(RecordMeta)} <=
          static_cast<int64_t>(m.streamCopyBytes))
    m.copies.LoadAhead(INT32_MAX);
  // The records copied, then the rest of the file.
  int32_t k = 1;
  for (; const RecordMeta* r = m.copies.Peek(k); ++k) {
    check.Take(r->num, r->link(), r->mark() != 0);
    if (check.bad) return Streamed::kUndecided;
  }
  if (!StreamRecords(k, check) || check.farthest > check.records) return Streamed::kUndecided;
  m.looked = true;
  int32_t found = 0;
  Streamed s = check.candidates.empty() ? Streamed::kNothing
                                        : LookUpCandidates(check, &found);
  if (s == Streamed::kUndecided) {
    // The lookups above put their hits in the cache, which was empty.
    EmptyPositionCache();
    return s;
  }
  // Every lookup of the range read its bucket, and read it well.
  NoteReadFromCopy();
  if (s == Streamed::kFound) Found(found, number);
  return s;
}

bool FindUnexportedInRange(int32_t first, int32_t last, int32_t* number) {
  if (first > last) return false;
  if (g_mode == ChainMemoryMode::kNever) return FindUnexportedOneByOne(first, last, number);
  if (int64_t{last} - first < kDirectScanWidth)
    return FindUnexportedInNarrowRange(first, last, number);
  switch (FindUnexportedByStreaming(first, last, number)) {
    case Streamed::kNothing:
      return false;
    case Streamed::kFound:
      return true;
    case Streamed::kUndecided:
      break;
  }
  return FindUnexportedByScan(first, last, number);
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
