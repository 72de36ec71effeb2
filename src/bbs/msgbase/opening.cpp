// The opening reads of a base: the subboard header, the key-0 bucket table
// and the first run of records in one read, and, when the last base opened
// had the same layout, the file's own header with them. What they read is
// kept in the chain memory for the lookups.

#include <cstdint>
#include <cstring>

#include "bbs/layout/datafile_layout.h"
#include "bbs/layout/field.h"
#include "bbs/layout/hdr_layout.h"
#include "bbs/msgbase/chainmemory.h"
#include "bbs/msgbase/msgbase.h"
#include "bbs/msgbase/msgbase_internal.h"
#include "bbs/sharedfile/readahead.h"
#include "bbs/sharedfile/sharedfile.h"

namespace torvex::msgbase_internal {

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
  if (g_mode == ChainMemoryMode::kNever || !OpeningTakes(Base().HdrFile))
    return false;
  Attach();
  const uint8_t* lead = nullptr;
  uint32_t got = 0;
  constexpr uint32_t kFrom = hdr_layout::SubboardHeader.offset;
  LoadFirstRunFrom(kFrom, &lead, &got);
  return TakeOpeningBlock(lead, kFrom, got);
}

Opening ReadOpeningWithFileHeader() {
  SharedFile& f = Base().HdrFile;
  const Layout guess = g_lastLayout;
  if (g_mode == ChainMemoryMode::kNever || guess.recordSize == 0)
    return Opening::kNothing;
  // The copies are made for the layout guessed; they are dropped again
  // when the header says otherwise.
  ForgetChains();
  f.RecordSize = guess.recordSize;
  f.FirstRecordPos = guess.firstRecordPos;
  Attach();
  const uint8_t* lead = nullptr;
  uint32_t got = 0;
  const bool loaded = LoadFirstRunFrom(0, &lead, &got);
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

}  // namespace torvex::msgbase_internal
