// The scan of a range that reads the file straight through.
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

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "bbs/layout/hdr_layout.h"
#include "bbs/msgbase/chainmemory.h"
#include "bbs/msgbase/msgbase.h"
#include "bbs/msgbase/msgbase_internal.h"
#include "bbs/sharedfile/readahead.h"
#include "platform/byteorder.h"

namespace torvex::msgbase_internal {
namespace {

// Bytes of records read at a time.
constexpr uint32_t kStreamRunBytes = 1024 * 1024;
// ExportMark is the last field the stream reads of a record.
static_assert(hdr_layout::ExportMark.offset >
                  hdr_layout::MsgNumberLink.offset &&
              hdr_layout::ExportMark.offset > hdr_layout::MsgNumber.offset);
// The most messages not exported yet that are looked up one by one.
constexpr size_t kMostCandidates = 4096;
// Their lookups together may step to this many records, and this many more
// for every bucket's share of the records: enough for chains of a sound
// file, where the newest messages stand near their heads.
constexpr int64_t kCandidateSteps = 4096;
constexpr int64_t kCandidateChainLengths = 4;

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
      if (candidates.size() == kMostCandidates)
        bad = true;
      else
        candidates.push_back(num);
    }
  }
};

// Reads the records from record `from` on to the end of the file into
// `check`, a run at a time: false when a run cannot be read now.
bool StreamRecords(int32_t from, StreamCheck& check) {
  SharedFile& f = Base().HdrFile;
  const int64_t size = f.RecordSize;
  const int64_t held =
      std::min<int64_t>(size, hdr_layout::kMessageHeaderBuffer);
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
    uint8_t* data =
        buffer.data() + ((static_cast<uintptr_t>(pos) - at) & (kPage - 1));
    uint32_t got = 0;
    if (!TryReadAhead(f.file, data, static_cast<int32_t>(pos),
                      static_cast<uint32_t>(want), &got))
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

}  // namespace

Streamed FindUnexportedByStreaming(int32_t first, int32_t last,
                                   int32_t* number) {
  SharedFile& f = Base().HdrFile;
  int32_t held[kCacheSlots];
  if (f.RecordSize == 0 || f.FirstRecordPos < 0 || CachedNumbers(held) != 0)
    return Streamed::kUndecided;
  Attach();
  Memory& m = g_memory;
  if (!ReadBucketTableOnce()) return Streamed::kUndecided;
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
      (opened - f.FirstRecordPos) / f.RecordSize *
              int64_t{sizeof(RecordMeta)} <=
          static_cast<int64_t>(m.streamCopyBytes))
    LoadCopiesAhead(INT32_MAX);
  // The records copied, then the rest of the file.
  int32_t k = 1;
  for (; const RecordMeta* r = CopyOf(k); ++k) {
    check.Take(r->num, r->link(), r->mark() != 0);
    if (check.bad) return Streamed::kUndecided;
  }
  if (!StreamRecords(k, check) || check.farthest > check.records)
    return Streamed::kUndecided;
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

}  // namespace torvex::msgbase_internal
