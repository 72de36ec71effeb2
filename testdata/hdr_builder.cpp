/*
 * Collects header records, subboard settings and deliberate damage in memory, and computes the
 * file image from them on request. Link works out the hash chains of both keys and applies the
 * overrides; Build and Chain each call it afresh, so a record may be changed at any time before
 * them. Build lays down the headers, tables and records, then the pokes and last the tail, each
 * later step writing over or after the earlier ones.
 */
#include "hdr_builder.h"

#include <algorithm>
#include <cstring>

#include "bbs/layout/datafile_layout.h"

namespace torvex::testdata {

int HdrBucketOf(int32_t key) {
  // Subtracting as unsigned also covers the lowest int32, whose magnitude 2147483648 falls in
  // bucket 0. Key -1025 has magnitude 1025 and falls in bucket 1.
  uint32_t mag =
      key < 0 ? 0u - static_cast<uint32_t>(key) : static_cast<uint32_t>(key);
  return static_cast<int>(mag % kHdrBuckets);
}

HdrBuilder::HdrBuilder(uint16_t recordSize, int32_t firstRecordPos)
    : recordSize_(recordSize), firstRecordPos_(firstRecordPos) {}

HdrBuilder& HdrBuilder::SetAttr(uint16_t attr) {
  PutWord(subboardHeader_, kSbhAttr, attr);
  return *this;
}

HdrBuilder& HdrBuilder::SetAttrSet(
    std::array<uint8_t, hdr_layout::HdrAttrSet.width> set) {
  std::copy(set.begin(), set.end(), subboardHeader_.begin() + kSbhAttrSet);
  return *this;
}

HdrBuilder& HdrBuilder::SetRange(int32_t first, int32_t last) {
  PutInt32(subboardHeader_, kSbhFirstMessage, first);
  PutInt32(subboardHeader_, kSbhLastMessage, last);
  // Keeps Build from putting the computed range over these two values.
  rangeSet_ = true;
  return *this;
}

// Both keys start out equal; a different second key is set afterwards through Record.
int32_t HdrBuilder::AddMessage(int32_t number, uint16_t exportMark,
                               uint8_t status) {
  HdrRecord r;
  r.number = number;
  r.secondKey = number;
  r.exportMark = exportMark;
  r.status = status;
  records_.push_back(r);
  return RecordCount();
}

int32_t HdrBuilder::AddUnlinked(int32_t number, uint16_t exportMark,
                                uint8_t status) {
  int32_t n = AddMessage(number, exportMark, status);
  // The record still takes up a slot and a number, but it has no links and does not count towards
  // the computed range.
  records_.back().chained = false;
  return n;
}

// Numbers below 1 turn into huge indexes, so at() throws for them as it does past the end. The
// reference lasts only until the next record is added, which may move the vector.
HdrRecord& HdrBuilder::Record(int32_t recNo) {
  return records_.at(static_cast<size_t>(recNo - 1));
}

void HdrBuilder::OverrideLink(int32_t recNo, int32_t link) {
  linkOverrides_[recNo] = link;
}

void HdrBuilder::OverrideBucket(int bucket, int32_t recNo) {
  bucketOverrides_[bucket] = recNo;
}

void HdrBuilder::Poke(int32_t recNo, size_t offset, const Bytes& bytes) {
  pokes_.push_back({recNo, {offset, bytes}});
}

// Links every chained record into the chains of both keys. Records are
// grouped by bucket with one counting pass, so 200,000 records link in a few
// milliseconds; each chain is then ordered by descending key, the later
// record first among equal keys (the BBS puts a new record at the head).
void HdrBuilder::Link(std::vector<int32_t>& buckets0,
                      std::vector<int32_t>& links0,
                      std::vector<int32_t>& buckets1,
                      std::vector<int32_t>& links1) const {
  const size_t n = records_.size();
  buckets0.assign(kHdrBuckets, 0);
  buckets1.assign(kHdrBuckets, 0);
  // One slot more than there are records, so that record numbers index directly. Link 0 ends a
  // chain.
  links0.assign(n + 1, 0);
  links1.assign(n + 1, 0);
  for (int key = 0; key < 2; ++key) {
    auto keyOf = [&](int32_t rec) {
      const HdrRecord& r = records_[static_cast<size_t>(rec - 1)];
      return key == 0 ? r.number : r.secondKey;
    };
    // Counts go in one place higher, so the running sum below turns them into start positions: two
    // records in bucket 0 and three in bucket 1 give 0, 2, 5.
    std::vector<size_t> start(kHdrBuckets + 1, 0);
    for (const HdrRecord& r : records_)
      if (r.chained)
        ++start[HdrBucketOf(key == 0 ? r.number : r.secondKey) + 1];
    for (int b = 0; b < kHdrBuckets; ++b) start[b + 1] += start[b];
    std::vector<int32_t> order(start[kHdrBuckets]);
    // A copy that moves on as records are placed; start itself is needed again for the sorting.
    std::vector<size_t> fill(start.begin(), start.end() - 1);
    for (size_t i = 0; i < n; ++i) {
      const HdrRecord& r = records_[i];
      if (!r.chained) continue;
      order[fill[HdrBucketOf(key == 0 ? r.number : r.secondKey)]++] =
          static_cast<int32_t>(i + 1);
    }
    std::vector<int32_t>& buckets = key == 0 ? buckets0 : buckets1;
    std::vector<int32_t>& links = key == 0 ? links0 : links1;
    for (int b = 0; b < kHdrBuckets; ++b) {
      auto first = order.begin() + static_cast<std::ptrdiff_t>(start[b]);
      auto last = order.begin() + static_cast<std::ptrdiff_t>(start[b + 1]);
      if (first == last) continue;
      // Say records 1, 2 and 3 have the numbers 1, 1025 and 1, all in bucket 1. They sort to 2, 3,
      // 1: the bucket holds 2, record 2 links to 3, record 3 to 1, and record 1 keeps link 0.
      std::sort(first, last, [&](int32_t x, int32_t y) {
        int32_t kx = keyOf(x), ky = keyOf(y);
        return kx != ky ? kx > ky : x > y;
      });
      buckets[b] = *first;
      for (auto it = first; it + 1 != last; ++it) links[*it] = *(it + 1);
    }
  }
  // Overrides come after the linking and touch key 0 only. The bucket or record being changed must
  // exist, while the value put there may be any number, even one past the end.
  for (const auto& [b, rec] : bucketOverrides_)
    if (b >= 0 && b < kHdrBuckets) buckets0[b] = rec;
  for (const auto& [rec, link] : linkOverrides_)
    if (rec >= 1 && static_cast<size_t>(rec) <= n) links0[rec] = link;
}

std::vector<int32_t> HdrBuilder::Chain(int bucket) const {
  std::vector<int32_t> b0, l0, b1, l1;
  Link(b0, l0, b1, l1);
  std::vector<int32_t> chain;
  int32_t p = b0.at(static_cast<size_t>(bucket));
  while (p != 0 && chain.size() <= records_.size()) {
    // Added before the range check, so a link to a record that does not exist shows up as the last
    // entry. A single record linked to itself gives 1, 1 and stops.
    chain.push_back(p);
    if (p < 1 || static_cast<size_t>(p) > records_.size()) break;
    p = l0[static_cast<size_t>(p)];
  }
  return chain;
}

Bytes HdrBuilder::Build() const {
  std::vector<int32_t> b0, l0, b1, l1;
  Link(b0, l0, b1, l1);

  const size_t n = records_.size();
  const size_t recBytes = recordSize_;
  size_t recordsStart =
      firstRecordPos_ > 0 ? static_cast<size_t>(firstRecordPos_) : 0;
  // The file reaches at least to the end of the tables, even with no records or when they start
  // earlier.
  size_t end = std::max(kHdrTablesEnd, recordsStart + n * recBytes);
  Bytes out(end, 0);
  PutWord(out, datafile_layout::RecordSize.offset, recordSize_);
  PutInt32(out, datafile_layout::FirstRecordPos.offset, firstRecordPos_);
  std::memcpy(out.data() + kHdrSubboardHeaderPos, subboardHeader_.data(),
              subboardHeader_.size());
  if (!rangeSet_) {
    bool any = false;
    int32_t lo = 1, hi = 0;
    for (const HdrRecord& r : records_) {
      if (!r.chained) continue;
      // The flag makes the first chained number replace both starting values; without it, numbers
      // 5 and 9 would give a lowest of 1.
      if (!any || r.number < lo) lo = r.number;
      if (!any || r.number > hi) hi = r.number;
      any = true;
    }
    PutInt32(out, kHdrSubboardHeaderPos + kSbhFirstMessage, lo);
    PutInt32(out, kHdrSubboardHeaderPos + kSbhLastMessage, hi);
  }
  for (uint32_t b = 0; b < hdr_layout::kBuckets; ++b) {
    PutInt32(out, hdr_layout::BucketPos(hdr_layout::Key0Table, b), b0[b]);
    PutInt32(out, hdr_layout::BucketPos(hdr_layout::Key1Table, b), b1[b]);
  }

  // One record image, cut to the record size: fields beyond it are dropped.
  Bytes rec(std::max<size_t>(recBytes, hdr_layout::kMessageHeaderBuffer), 0);
  for (size_t i = 0; i < n; ++i) {
    const HdrRecord& r = records_[i];
    std::fill(rec.begin(), rec.end(), 0);
    rec[kRecStatus] = r.status;
    PutInt32(rec, kRecMsgNumber, r.number);
    PutInt32(rec, kRecSecondKey, r.secondKey);
    // Links are indexed by record number, one more than the position in the vector.
    PutInt32(rec, kRecMsgNumberLink, l0[i + 1]);
    PutInt32(rec, kRecSecondKeyLink, l1[i + 1]);
    PutWord(rec, kRecExportMark, r.exportMark);
    std::memcpy(out.data() + recordsStart + i * recBytes, rec.data(), recBytes);
  }
  for (const auto& [recNo, poke] : pokes_) {
    // Records 0 and below lie before record 1: in the tables, say.
    const int64_t from = static_cast<int64_t>(recordsStart) +
                         (int64_t{recNo} - 1) * static_cast<int64_t>(recBytes) +
                         static_cast<int64_t>(poke.first);
    // A poke that begins before the file is skipped whole. With 256-byte records, record 0 at
    // offset 0 means 256 bytes before record 1.
    if (from < 0) continue;
    const size_t at = static_cast<size_t>(from);
    if (out.size() < at + poke.second.size())
      out.resize(at + poke.second.size());
    std::memcpy(out.data() + at, poke.second.data(), poke.second.size());
  }
  // Added after the pokes, so it also follows any bytes by which they made the file longer.
  out.insert(out.end(), tail_.begin(), tail_.end());
  return out;
}

void HdrBuilder::Write(const std::string& hostPath) const {
  WriteFile(hostPath, Build());
}

}  // namespace torvex::testdata
