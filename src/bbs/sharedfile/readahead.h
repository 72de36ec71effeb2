// Reading a BBS data file ahead of need: a walk that visits many records of
// a file in an order of its own (a hash chain, a name tree) reads them a run
// of records at a time and keeps a compact copy of each, instead of one
// positioned read (and one region test) per record.
//
// What a copy may stand in for. A copy is made from one read of the run's
// bytes, taken when no other program held a lock over any byte of the run.
// It stands in for a later read of the same record through ReadRecord for as
// long as the caller keeps it: the caller decides how long that may be (the
// message base keeps its copies while the base is open), and a record that
// another program rewrites after the copy was made is seen again only after
// the copies are dropped. Records beyond what the read returned (the end of
// the file, or past it), records before record 1 and records whose position
// leaves the 32-bit range are never copied: the caller reads them with
// ReadRecord, whose waits, retries, size refresh and fatal reports then
// happen exactly where they would have happened without the copies. So do
// reads of a run that another program holds locked in part: the run is not
// copied, its records are read the ordinary way, and it is not tried again
// until the copies are dropped.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "bbs/sharedfile/sharedfile.h"
#include "platform/bulk_memory.h"

namespace torvex {

// One attempt at reading count bytes at position, for reading ahead: the
// region is tested once and read once; no wait, no retry, no size refresh,
// no report, and LastIoError is left alone. A safe point for a pending
// interrupt, as every transfer is. True when no other program held
// a lock over the region and the read went without error; *got is then the
// number of bytes read (fewer than count at the end of the file).
bool TryReadAhead(FileRecord& f, void* buffer, int32_t position, uint32_t count,
                  uint32_t* got);
// TryReadAhead for bytes that are of use only whole (a table read at once
// instead of entry by entry): true only when all count bytes were read; a
// read cut short by the end of the file is false, as for ReadExactly.
bool TryReadAheadExactly(FileRecord& f, void* buffer, int32_t position,
                         uint32_t count);

// A read served from a copy counts as a successful ReadAt: a safe point for
// a pending interrupt, and LastIoError := 0.
void NoteReadFromCopy();

// The file's size, asked for without any report: false when the host
// cannot tell it (LastIoError is left alone).
bool TryFileSize(FileRecord& f, int64_t* size);
// The size the file had when it was opened, as the open found it; nothing
// is asked of the host. False when the host did not keep it.
bool TrySizeAtOpen(FileRecord& f, int64_t* size);

// Tells the host that a whole file that is not open yet is to be read soon,
// so that it fetches it from the disk ahead of the reads. A hint: nothing is
// read here, nothing is reported.
void AdviseFileReadSoon(const PString& dosName);
// Whether the whole file is in the host's cache now (true when the host
// cannot tell): a file that is not was read from the disk.
bool IsInHostCache(FileRecord& f);

// How far before record 1 LoadFirstRunFrom may begin its one read: a file
// whose records start later has its lead read alone.
constexpr int32_t kLongestLead = 64 * 1024;

// Compact copies (Meta) of the records of an open SharedFile, made a run of
// records at a time. Each record is seen as ReadRecord would leave it in a
// buffer of `span` bytes: its first min(RecordSize, span) bytes, and zeros
// beyond; Extract turns that into a Meta (a template argument, so that the
// loop over a run's records calls it inline). The copies take at most
// `budgetBytes` of memory; a file whose copies need more may have the budget
// raised to fit it, up to `ceilingBytes`. Once a run would exceed the budget
// no further run is copied: the records of the runs not copied are read with
// ReadRecord, one by one, as they would be without the copies. (Dropping the
// copies to make room would have a walk that visits the runs in turn read every
// run again for each record it takes.) A Meta too compact to hold every record
// may leave one out: Held, when given, tells which copies stand for their
// record; the others are read with ReadRecord, as records without a copy.
template <typename Meta, void (*Extract)(const uint8_t* record, Meta* out),
          bool (*Held)(const Meta&) = nullptr>
class RecordCopies {
 public:
  // The budget starts at budgetBytes for every file attached; when a run
  // would exceed it, the file's size is asked for once and the budget raised
  // to what copies of the whole file take, up to ceilingBytes (a ceiling at
  // or below the budget keeps the budget).
  RecordCopies(uint16_t span, size_t budgetBytes, uint32_t runBytes = 64 * 1024,
               size_t ceilingBytes = 0)
      : span_(std::min<uint16_t>(span, kMaxSpan)),
        budget_(budgetBytes),
        base_(budgetBytes),
        ceiling_(std::max(budgetBytes, ceilingBytes)),
        runBytes_(runBytes) {}

  // The starting budget and the ceiling from now on (the copies held are
  // dropped).
  void SetBudget(size_t budgetBytes, size_t ceilingBytes) {
    Clear();
    base_ = budget_ = budgetBytes;
    ceiling_ = std::max(ceilingBytes, budgetBytes);
  }

  // Drops every copy and reads from f from now on (nullptr: none).
  void Attach(SharedFile* f) {
    Clear();
    file_ = f;
    perRun_ = 0;
    if (f == nullptr || f->RecordSize == 0 || f->FirstRecordPos < 0) return;
    // A power of two, so that finding a record's run takes no division.
    uint32_t fit = std::max<uint32_t>(1, runBytes_ / f->RecordSize);
    shift_ = 0;
    while ((uint32_t{2} << shift_) <= fit) ++shift_;
    perRun_ = uint32_t{1} << shift_;
  }
  void Clear() {
    runs_.clear();
    arena_.Reset();
    bytes_ = 0;
    budget_ = base_;
    sized_ = false;
  }

  // The copy of record n, or nullptr when record n is to be read with
  // ReadRecord. A copy that is served counts as a successful read
  // (NoteReadFromCopy). The pointer is good until the next call.
  const Meta* Get(int32_t n) {
    if (perRun_ == 0 || n < 1) return nullptr;
    uint32_t run = static_cast<uint32_t>(n - 1) >> shift_;
    if (run >= runs_.size() || runs_[run].meta == nullptr) {
      if (run < runs_.size() && runs_[run].refused) return nullptr;
      if (!Load(run)) return nullptr;
    }
    const Run& r = runs_[run];
    uint32_t k = static_cast<uint32_t>(n - 1) & (perRun_ - 1);
    if (k >= r.valid) return nullptr;
    if constexpr (Held != nullptr) {
      if (!Held(r.meta[k])) return nullptr;
    }
    NoteReadFromCopy();
    return &r.meta[k];
  }

  // Copies, ahead of need, the runs that hold records 1 to `records`, in
  // file order and as far as their copies fit the budget (none is dropped
  // for them), then reads those copies through once, so that they stand in
  // the processor's cache: a walk that visits the records in an order of
  // its own then finds them at hand, where copies made one run at a time
  // along the walk have been pushed out by the reads of later runs. A run
  // that cannot be read now is left to the ordinary reads, as in Get.
  void LoadAhead(int32_t records) {
    if (perRun_ == 0 || records < 1) return;
    const uint32_t last = static_cast<uint32_t>(records - 1) >> shift_;
    // As many runs as the file held at its open, when the host kept that.
    int64_t opened = 0;
    if (TrySizeAtOpen(file_->file, &opened) && opened > file_->FirstRecordPos) {
      const int64_t inFile =
          (opened - file_->FirstRecordPos + file_->RecordSize - 1) /
          file_->RecordSize;
      const uint64_t runs =
          (static_cast<uint64_t>(inFile) + perRun_ - 1) >> shift_;
      ExpectRuns(std::min<uint64_t>(runs, uint64_t{last} + 1));
    }
    // The runs are read in file order and nothing more is asked of the
    // host: its own read ahead follows reads in order. (Asking it to fetch
    // the rest of a large file at once made a scan from the disk slower:
    // the request holds the reader while the whole rest is set up.)
    for (uint32_t run = 0; run <= last; ++run) {
      if (run < runs_.size() &&
          (runs_[run].meta != nullptr || runs_[run].refused))
        continue;
      if (!Fits()) break;
      // A run the read did not fill holds the end of the file.
      if (!Load(run) || runs_[run].valid < perRun_) break;
    }
    for (const Run& r : runs_) {
      if (r.meta == nullptr) continue;
      const volatile char* p = reinterpret_cast<const volatile char*>(r.meta);
      const size_t bytes = sizeof(Meta) * r.valid;
      for (size_t i = 0; i < bytes; i += kLine) (void)p[i];
    }
  }

  // Asks the processor to fetch the copy of record n, when it is held: a
  // walk that knows a record it will visit later has it at hand then.
  void Prefetch(int32_t n) const {
    if (const Meta* m = Peek(n)) __builtin_prefetch(m);
  }

  // Asks the processor to fetch the cache line that follows the copy of
  // record n, when that copy is held (the line lies within the run's
  // allocation, which ends a line past its copies). Walks that each take one
  // record from every run, one walk after another (the hash chains of a
  // base, in bucket order, where the next chain's records are the neighbours
  // of this one's), then find the copies they need already at hand instead
  // of each waiting on memory.
  void PrefetchNextLine(int32_t n) const {
    if (const Meta* m = Peek(n))
      __builtin_prefetch(reinterpret_cast<const char*>(m) + kLine);
  }

  // One read of the bytes from `from` (a position before record 1, at most
  // kLongestLead before it) to the end of the first run: the first run is
  // copied as Get would copy it, and the bytes before record 1 are handed out
  // (*got of them, where the file has them; good until the next read).
  // False when the first run is held already, or the read was refused (it
  // is not marked refused: Get tries again), or the file ends before
  // record 1 (*got tells how much of the lead it holds).
  bool LoadFirstRunFrom(int32_t from, const uint8_t** lead, uint32_t* got) {
    *got = 0;
    if (perRun_ == 0 || from < 0 || from >= file_->FirstRecordPos ||
        file_->FirstRecordPos - from > kLongestLead ||
        (!runs_.empty() && runs_[0].meta != nullptr))
      return false;
    const uint32_t n = static_cast<uint32_t>(file_->FirstRecordPos - from);
    const bool loaded = Load(0, n, got);
    *lead = lead_;
    return loaded;
  }

  // The copy of record n if one is held now; nothing is read.
  const Meta* Peek(int32_t n) const {
    if (perRun_ == 0 || n < 1) return nullptr;
    uint32_t run = static_cast<uint32_t>(n - 1) >> shift_;
    if (run >= runs_.size() || runs_[run].meta == nullptr) return nullptr;
    const Run& r = runs_[run];
    uint32_t k = static_cast<uint32_t>(n - 1) & (perRun_ - 1);
    if (k >= r.valid) return nullptr;
    if constexpr (Held != nullptr) {
      if (!Held(r.meta[k])) return nullptr;
    }
    return &r.meta[k];
  }

 private:
  static constexpr uint16_t kMaxSpan = 1024;
  static constexpr size_t kLine = 64;
  static constexpr uintptr_t kPage = 4096;
  // The copies of one run: the records before `valid` were read whole.
  // A run whose read was refused (another program held a lock over part of
  // it, or the read failed) is not tried again until the copies are
  // dropped: its records are read one by one, and a walk that visits many
  // of them does not read the whole run again for each.
  struct Run {
    Meta* meta = nullptr;  // in arena_
    uint32_t valid = 0;
    bool refused = false;
  };

  // Memory for the copies of the runs still to come, up to run `runs` and
  // as far as the budget lets them be made, taken at once as Load takes
  // them from the arena, and no more.
  void ExpectRuns(uint64_t runs) {
    const size_t runCost = sizeof(Meta) * perRun_;
    const uint64_t held = bytes_ / runCost;
    const uint64_t room = budget_ > bytes_ ? (budget_ - bytes_) / runCost : 0;
    if (runs <= held) return;
    const size_t each = (runCost + 2 * kLine - 1) / kLine * kLine;
    arena_.Expect(static_cast<size_t>(std::min(runs - held, room)), each);
  }

  // Whether one more run's copies fit the budget, raised once per file to
  // what the whole file needs (up to the ceiling) when they would not.
  bool Fits() {
    const size_t runCost = sizeof(Meta) * perRun_;
    if (bytes_ + runCost <= budget_) return true;
    if (sized_ || ceiling_ <= budget_) return false;
    sized_ = true;
    int64_t size = 0;
    if (!TryFileSize(file_->file, &size)) return false;
    const int64_t records = (size - file_->FirstRecordPos) / file_->RecordSize;
    if (records <= 0) return false;
    const uint64_t runs =
        (static_cast<uint64_t>(records) + perRun_ - 1) >> shift_;
    const uint64_t need = runs * runCost;
    budget_ = static_cast<size_t>(
        std::min<uint64_t>(std::max<uint64_t>(need, budget_), ceiling_));
    ExpectRuns(runs);
    return bytes_ + runCost <= budget_;
  }

  // Reads the run, and with it the `lead` bytes before it (for the first
  // run only: the file's own header lies there), which are left at
  // buffer_'s lead_ for *leadGot bytes. A refused read marks the run
  // refused only when it was the run's own.
  bool Load(uint32_t run, uint32_t lead = 0, uint32_t* leadGot = nullptr) {
    const SharedFile& f = *file_;
    const int64_t size = f.RecordSize;
    const int64_t first = int64_t{run} * perRun_ + 1;  // record number
    const int64_t start = f.FirstRecordPos + (first - 1) * size;
    if (start > INT32_MAX || start - lead < 0) return false;
    int64_t len = int64_t{perRun_} * size;
    len = std::min<int64_t>(len, int64_t{INT32_MAX} - start);
    if (len <= 0) return false;
    const size_t runCost = sizeof(Meta) * perRun_;
    if (!Fits()) return false;
    // The bytes land at the same offset within a 4 KB page as they have in
    // the file: the host's copy into a buffer that lies a few bytes past
    // the file's page boundaries runs several times slower on some
    // processors (a run of records that starts on a page boundary, read
    // into memory that a heap hands out 16 bytes into a page).
    const int64_t from = start - lead;
    // The run that holds the end the file had at its open is read only to
    // that end: the read then ends where the file does, with no further
    // call to find that nothing follows. Records the file has gained since
    // lie past what was read, and are read as any record not copied.
    uint32_t want = static_cast<uint32_t>(len) + lead;
    int64_t opened = 0;
    if (TrySizeAtOpen(file_->file, &opened) && opened > from &&
        opened - from < want)
      want = static_cast<uint32_t>(opened - from);
    buffer_.resize(want + kPage);
    const uintptr_t at = reinterpret_cast<uintptr_t>(buffer_.data());
    uint8_t* readAt =
        buffer_.data() + ((static_cast<uintptr_t>(from) - at) & (kPage - 1));
    lead_ = readAt;
    uint8_t* data = readAt + lead;
    uint32_t got = 0;
    if (!TryReadAhead(file_->file, readAt, static_cast<int32_t>(from), want,
                      &got)) {
      if (lead > 0) return false;
      if (run >= runs_.size()) runs_.resize(run + 1);
      runs_[run].refused = true;
      return false;
    }
    if (leadGot != nullptr) *leadGot = std::min(got, lead);
    if (got < lead) return false;
    got -= lead;
    if (run >= runs_.size()) runs_.resize(run + 1);
    Run& r = runs_[run];
    // One cache line between runs: a walk that takes one record from each
    // of many runs (a hash chain through the whole file) would otherwise
    // find every copy it needs at the same offset within 4 KB, all
    // competing for one set of the processor's cache.
    r.meta = static_cast<Meta*>(arena_.Allocate(runCost + kLine, kLine));
    const int64_t held = std::min<int64_t>(size, span_);
    uint8_t padded[kMaxSpan];
    // Whole records only: those the read returned all the bytes of.
    uint32_t whole = 0;
    while (whole < perRun_ && int64_t{whole} * size + held <= got) ++whole;
    r.valid = whole;
    for (uint32_t k = 0; k < whole; ++k) {
      const uint8_t* rec = data + int64_t{k} * size;
      if (held < span_) {
        // A record shorter than the buffer: the rest of the buffer is zero.
        std::memset(padded, 0, span_);
        std::memcpy(padded, rec, static_cast<size_t>(held));
        rec = padded;
      }
      Extract(rec, &r.meta[k]);
    }
    bytes_ += runCost;
    return true;
  }

  uint16_t span_;
  size_t budget_;       // in force for this file
  size_t base_;         // the budget every file starts with
  size_t ceiling_;      // how far it may be raised to fit a file
  bool sized_ = false;  // the file's size has been asked for
  uint32_t runBytes_;
  SharedFile* file_ = nullptr;
  uint32_t perRun_ = 0;  // records in a run: 1 << shift_
  uint32_t shift_ = 0;
  std::vector<Run> runs_;
  BulkArena arena_;  // the copies of every run
  std::vector<uint8_t> buffer_;
  uint8_t* lead_ = nullptr;  // in buffer_: the bytes read before a run
  size_t bytes_ = 0;
};

}  // namespace torvex
