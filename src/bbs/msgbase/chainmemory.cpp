// The chain memory: lookups that remember what the walks of the open base
// have read, so that a scan over a subboard's messages costs about one read
// of its header file instead of a walk from the bucket for every number.
//
// WHAT IS REMEMBERED, AND FOR HOW LONG
//
// For each key-0 bucket: its head, and the part of its chain that walks have
// followed so far (each step's record number and the least MsgNumber up to
// it; its MsgNumber, MsgNumberLink and ExportMark are those of the record's
// copy, or kept beside the steps for a record read without one). A walk for a
// number n runs through that remembered part first and reads on from its end
// only as far as the plain walk would go for n, one link at a time, in the
// plain walk's order, with the plain walk's bound on cycles tested at the same
// steps. So a link that leads out of the file is read, and ends the program
// with the READ error, exactly when the plain walk would read it, and never
// when no lookup reaches it.
//
// The records themselves are read ahead, a 256 KB run at a time
// (RecordCopies), and the bucket table in one read of 4 KB (or, at the
// opening of the base, the subboard header, the tables and the first run in
// one read): one region test and one read for many records. A run that another
// program holds locked in part, or that the file does not wholly hold, is not
// copied: those records are read with ReadAt, with its waits and retries.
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

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "bbs/layout/hdr_layout.h"
#include "bbs/msgbase/chainmemory.h"
#include "bbs/msgbase/msgbase.h"
#include "bbs/msgbase/msgbase_internal.h"
#include "bbs/sharedfile/readahead.h"
#include "platform/bulk_memory.h"
#include "platform/byteorder.h"

namespace torvex {
namespace msgbase_internal {

// What the chains remember lives in one arena, reset when the memory is
// dropped: a base scanned after another reuses the memory in place.
BulkArena g_chainArena;

namespace {

void ExtractMeta(const uint8_t* r, RecordMeta* m) {
  m->num = LoadI32LE(r + hdr_layout::MsgNumber.offset);
  m->packed = RecordMeta::Pack(LoadI32LE(r + hdr_layout::MsgNumberLink.offset),
                               LoadU16LE(r + hdr_layout::ExportMark.offset),
                               r[hdr_layout::Status.offset]);
}

bool MetaHeld(const RecordMeta& m) {
  return m.packed >> RecordMeta::kLinkShift != RecordMeta::kNotHeld;
}

// The records' copies. Their functions have internal linkage, as the copies
// need of the functions whose addresses they take as constants, so the
// copies are this file's alone.
RecordCopies<RecordMeta, ExtractMeta, MetaHeld> g_copies{
    hdr_layout::kMessageHeaderBuffer, kCopyBudget, kRunBytes, kCopyCeiling};

}  // namespace

Memory g_memory;
ChainMemoryMode g_mode = ChainMemoryMode::kAdaptive;

const RecordMeta* CopyOf(int32_t n) { return g_copies.Peek(n); }
void LoadCopiesAhead(int32_t records) { g_copies.LoadAhead(records); }
bool LoadFirstRunFrom(int32_t from, const uint8_t** lead, uint32_t* got) {
  return g_copies.LoadFirstRunFrom(from, lead, got);
}

FullStep Full(const Step& s) {
  const Memory& m = g_memory;
  if (!m.plainMetas.empty()) {
    auto it = m.plainMetas.find(s.rec);
    if (it != m.plainMetas.end())
      return FullStep{s.rec, it->second.num, s.least, it->second.mark};
  }
  const RecordMeta* meta = g_copies.Peek(s.rec);
  return FullStep{s.rec, meta->num, s.least, meta->mark()};
}

void Attach() {
  if (g_memory.attached) return;
  g_copies.Attach(&Base().HdrFile);
  g_memory.attached = true;
}

void Drop() {
  Memory& m = g_memory;
  g_copies.Clear();
  m.tableTried = false;
  ++m.epoch;
  for (int i = 0; i < m.touchedCount; ++i) {
    Chain& c = m.chains[m.touched[i]];
    // Their storage goes with the arena's reset below.
    ChainVector<Step>(BulkAllocator<Step>(&g_chainArena)).swap(c.steps);
    c.tailLink = 0;
    ChainVector<int32_t>(BulkAllocator<int32_t>(&g_chainArena))
        .swap(c.unexported);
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

namespace {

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
  const size_t shared =
      kBuckets * (static_cast<size_t>(std::max(KnownRecords(), 0)) + 1);
  m.stepBudget =
      std::min(std::max({need, shared, m.stepBudget}), m.stepCeiling);
  return m.steps < m.stepBudget;
}

// Keeps what was read of a remembered record that has no copy; false when
// as many are kept as steps may be remembered.
[[gnu::noinline]] bool KeepPlainMeta(const Visit& v) {
  Memory& m = g_memory;
  if (m.plainMetas.size() >= m.stepBudget) return false;
  m.plainMetas.insert_or_assign(v.step.rec,
                                PlainMeta{v.step.num, v.link, v.step.mark});
  return true;
}

// Whether one more step may be remembered.
inline bool StepFits() {
  return g_memory.steps < g_memory.stepBudget || RaiseStepBudget();
}

int32_t Refresh() {
  int32_t before = KnownRecords();
  int32_t now = RefreshKnownRecords();
  if (now < before) g_memory.knownShrank = true;
  return now;
}

}  // namespace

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

bool ReadBucketTableOnce() {
  Memory& m = g_memory;
  if (m.tableEpoch == m.epoch) return true;
  uint8_t table[hdr_layout::Key0Table.width];
  if (!TryReadAheadExactly(Base().HdrFile.file, table,
                           hdr_layout::Key0Table.offset, sizeof table))
    return false;
  TakeBucketTable(table);
  m.tableTried = true;
  return true;
}

namespace {

int32_t Head(int b) {
  Memory& m = g_memory;
  if (!HeadKnown(b) && !m.tableTried) {
    m.tableTried = true;
    uint8_t table[hdr_layout::Key0Table.width];
    if (TryReadAheadExactly(Base().HdrFile.file, table,
                            hdr_layout::Key0Table.offset, sizeof table))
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
      return Visit{FullStep{rec, k.num, std::min(leastBefore, k.num), k.mark},
                   k.link};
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
  const RecordMeta* copy = g_copies.Get(rec);
  *copied = copy != nullptr;
  if (copy == nullptr) return ReadStepPlainly(rec, leastBefore);
  const RecordMeta meta = *copy;
  return Visit{
      FullStep{rec, meta.num, std::min(leastBefore, meta.num), meta.mark()},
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
  return Visit{Full(c.steps[i]),
               i + 1 < c.steps.size() ? c.steps[i + 1].rec : c.tailLink};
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
    // A chain marked as going round before any step was kept is a touched
    // one already (CutAtBound).
    if (!c.looped) m.touched[m.touchedCount++] = b;
    // Chains of one file are about as long as each other.
    c.steps.reserve(m.longest > m.planned
                        ? std::max<size_t>(8, m.longest + m.longest / 8)
                        : m.planned);
  }
  c.steps.push_back(Step{s.rec, s.least});
  c.tailLink = v.link;
  m.longest = std::max(m.longest, c.steps.size());
  ++m.steps;
}

}  // namespace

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
  if (f.RecordSize == 0 || !TrySizeAtOpen(f.file, &size) ||
      size <= f.FirstRecordPos)
    return;
  const int64_t records = (size - f.FirstRecordPos) / f.RecordSize;
  if (records < kBuckets || records > static_cast<int64_t>(m.stepCeiling))
    return;
  int chains = kBuckets;
  if (m.tableEpoch == m.epoch)
    chains = static_cast<int>(std::count_if(m.heads, m.heads + kBuckets,
                                            [](int32_t h) { return h != 0; }));
  if (chains == 0) return;
  const size_t mean = static_cast<size_t>((records + chains - 1) / chains);
  m.planned = mean + mean / 64 + 2;
  g_chainArena.Expect(static_cast<size_t>(chains), m.planned * sizeof(Step));
}

namespace {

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
  if (depth <= Refresh()) return false;
  // More records read than the file holds: one came twice, so the chain
  // goes round even where the memory kept none of its steps. A chain with
  // no steps is not among the touched ones yet, whose marks the memory's
  // reset clears: it joins them.
  if (answerOnly) {
    Memory& m = g_memory;
    if (c.steps.empty())
      m.touched[m.touchedCount++] = static_cast<int>(&c - m.chains);
    c.looped = true;
  }
  return true;
}

// The plain walk for n on from cur, the record it holds after reading
// `depth` records of bucket b's chain (cur's number is above n): one link
// at a time, each record read remembered while `store` holds; `depth` ends
// as the records read in all.
Stop WalkLinks(Chain& c, int b, int32_t n, Visit cur, int32_t& depth,
               bool store, bool answerOnly) {
  for (;;) {
    if (cur.link == 0) return At(cur, n);
    if (depth > KnownRecords() && CutAtBound(c, depth, answerOnly))
      return Cut(cur);
    bool copied = false;
    const Visit next = ReadStep(cur.link, cur.step.least, &copied);
    g_copies.PrefetchNextLine(cur.step.rec);
    RememberStep(c, b, next, static_cast<size_t>(depth), copied, &store);
    cur = next;
    ++depth;
    if (cur.step.num <= n) return At(cur, n);
  }
}

// WalkLinks, its steps counted once at its end rather than one by one in
// the scan's hottest loop.
inline Stop WalkOn(Chain& c, int b, int32_t n, Visit cur, int32_t depth,
                   bool store, bool answerOnly) {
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
    return WalkOn(c, b, n, last, static_cast<int32_t>(c.steps.size()), true,
                  answerOnly);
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
  const RecordMeta* copy = g_copies.Peek(p);
  if (copy == nullptr) return;
  if (copy->num != buf.MsgNumber() ||
      copy->packed !=
          RecordMeta::Pack(buf.MsgNumberLink(), buf.ExportMark(), buf.Status()))
    Drop();
}

}  // namespace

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

void ForgetChains() {
  Drop();
  g_copies.Attach(nullptr);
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
  g_copies.SetBudget(copyBytes, copyCeiling);
  m.copyLimit = std::max(copyBytes, copyCeiling);
  m.streamCopyBytes = std::min(kStreamCopyBytes, m.copyLimit);
  m.windowBytes = std::min(kWindowBytes, 4 * m.copyLimit);
  m.stepBase = m.stepBudget = steps;
  m.stepCeiling = std::max(steps, stepCeiling);
}

}  // namespace torvex
