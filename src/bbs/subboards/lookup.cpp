// Finding a subboard by name in the sorted index: the one-entry cache, a
// binary search ignoring case, then case-sensitive prefix and substring
// scans; and keeping an index entry in step with its message base.

#include <algorithm>
#include <cstring>
#include <vector>

#include "bbs/sharedfile/readahead.h"
#include "bbs/sharedfile/sharedfile.h"
#include "bbs/subboards/subboards.h"
#include "bbs/subboards/subboards_internal.h"
#include "mem/blockstore.h"

namespace torvex {

namespace sbi = subboards_internal;

namespace {

constexpr uint16_t kEntrySize = sizeof(SubboardIndexEntry);

// A copy of the whole index in memory, for the binary search: a pass looks
// up one name per echo, and each probe of the index in the block store
// costs a window remap of its page. Made at the first search in the index
// as it stands since the directory was last opened or closed (one read of
// the block in order); a write of an entry through the lookup updates it.
struct IndexCopy {
  uint32_t generation = 0;  // of the index the copy belongs to; 0: none
  std::vector<SubboardIndexEntry> entries;
};
IndexCopy g_copy;

const SubboardIndexEntry* CopiedIndex() {
  const uint32_t generation = sbi::IndexGeneration();
  if (g_copy.generation == generation) return g_copy.entries.data();
  const auto& st = sbi::State();
  g_copy.generation = 0;
  g_copy.entries.assign(st.EntryCount, SubboardIndexEntry());
  // In pieces that a 16-bit count holds.
  constexpr uint32_t kPiece = 4000;
  for (uint32_t first = 0; first < st.EntryCount; first += kPiece) {
    const uint32_t m = std::min<uint32_t>(kPiece, st.EntryCount - first);
    ReadBlockBytes(st.IndexHandle, &g_copy.entries[first],
                   static_cast<int32_t>(first * kEntrySize + 1),
                   static_cast<uint16_t>(m * kEntrySize));
  }
  g_copy.generation = generation;
  return g_copy.entries.data();
}

// The last name the binary search was asked for (exactly, case and all),
// and what it found, for the index as it stands: the open of a message base
// looks its name up and then keeps its index entry in step, by the same
// name. The entries' names and order change only with a new index.
struct LastSearch {
  uint32_t generation = 0;  // of the index; 0: none
  PString name;
  uint16_t found = 0;
  SubboardIndexEntry entry;
};
LastSearch g_lastSearch;

void EntryWritten(uint16_t i, const SubboardIndexEntry& e) {
  if (g_lastSearch.generation == sbi::IndexGeneration() &&
      g_lastSearch.found == i)
    g_lastSearch.entry = e;
  if (g_copy.generation == sbi::IndexGeneration() && i >= 1 &&
      i <= g_copy.entries.size())
    g_copy.entries[i - 1u] = e;
}

// Calls visit(i, entry) for the entries 1 to EntryCount in order until it
// returns true; returns the entry number where it stopped, or 0. Entries are
// read from the block store in runs.
template <typename Visit>
uint16_t ScanEntries(Visit visit, SubboardIndexEntry* hit) {
  const auto& st = sbi::State();
  constexpr uint16_t kRun = 256;
  SubboardIndexEntry run[kRun];
  for (uint32_t first = 1; first <= st.EntryCount; first += kRun) {
    uint16_t m = static_cast<uint16_t>(
        std::min<uint32_t>(kRun, st.EntryCount - first + 1));
    ReadBlockBytes(st.IndexHandle, run,
                   static_cast<int32_t>((first - 1) * kEntrySize + 1),
                   static_cast<uint16_t>(m * kEntrySize));
    for (uint16_t k = 0; k < m; ++k) {
      if (visit(static_cast<uint16_t>(first + k), run[k])) {
        *hit = run[k];
        return static_cast<uint16_t>(first + k);
      }
    }
  }
  return 0;
}

bool StartsWith(const PString& s, const PString& prefix) {
  return prefix.len <= s.len && std::memcmp(s.s, prefix.s, prefix.len) == 0;
}

bool Contains(const PString& s, const PString& part) {
  if (part.len == 0) return false;
  return s.View().find(part.View()) != std::string_view::npos;
}

}  // namespace

PString EntryName(const SubboardIndexEntry& e) {
  return PStringFromBytes(e.Name, subboard_index_layout::kNameMax);
}

namespace {

// CompareNoCase of the texts of aLen and bLen characters at a and b.
uint8_t CompareTextsNoCase(const char* a, int aLen, const char* b, int bLen) {
  int n = std::min(aLen, bLen);
  for (int k = 0; k < n; ++k) {
    int8_t ca = static_cast<int8_t>(UpCaseChar(a[k]));
    int8_t cb = static_cast<int8_t>(UpCaseChar(b[k]));
    if (ca < cb) return kNameSortsBefore;
    if (ca > cb) return kNameSortsAfter;
  }
  if (aLen < bLen) return kNameSortsBefore;
  if (aLen > bLen) return kNameSortsAfter;
  return kNameEqual;
}

// CompareNoCase(EntryName(e), name), on the entry's own bytes.
uint8_t CompareEntryNoCase(const SubboardIndexEntry& e, const PString& name) {
  const int len = std::min<int>(e.Name[0], subboard_index_layout::kNameMax);
  return CompareTextsNoCase(reinterpret_cast<const char*>(e.Name + 1), len,
                            name.s, name.len);
}

}  // namespace

uint8_t CompareNoCase(const PString& a, const PString& b) {
  return CompareTextsNoCase(a.s, a.len, b.s, b.len);
}

namespace {

// The binary search of FindSubboardIndex, handing out the entry it found.
uint16_t SearchEntry(const PString& name, SubboardIndexEntry* found) {
  const auto& st = sbi::State();
  if (st.IndexHandle == 0) return 0;
  const SubboardIndexEntry* index = CopiedIndex();
  int32_t lo = 1;
  int32_t hi = st.EntryCount;
  while (lo <= hi) {
    int32_t mid = (lo + hi) / 2;
    const SubboardIndexEntry& e = index[mid - 1];
    uint8_t c = CompareEntryNoCase(e, name);
    if (c == kNameSortsBefore) {
      lo = mid + 1;
    } else if (c == kNameSortsAfter) {
      hi = mid - 1;
    } else {
      *found = e;
      return static_cast<uint16_t>(mid);
    }
  }
  return 0;
}

// SearchEntry, answered without a search when the name is the one the last
// search was for, in the same index.
uint16_t FindEntry(const PString& name, SubboardIndexEntry* found) {
  LastSearch& last = g_lastSearch;
  const uint32_t generation = sbi::IndexGeneration();
  if (last.generation == generation && last.name == name) {
    if (last.found != 0) *found = last.entry;
    return last.found;
  }
  if (sbi::State().IndexHandle == 0) return 0;
  last.generation = 0;  // while the search reads
  SubboardIndexEntry e{};
  const uint16_t i = SearchEntry(name, &e);
  if (i != 0) *found = e;
  last.name = name;
  last.found = i;
  last.entry = e;
  last.generation = generation;
  return i;
}

}  // namespace

uint16_t FindSubboardIndex(const PString& name) {
  SubboardIndexEntry e;
  return FindEntry(name, &e);
}

const SubboardRecord* LookupSubboard(const PString& name) {
  LookupCache& cache = sbi::Cache();
  SubboardDirectoryState& st = sbi::State();
  if (cache.CacheValid && cache.SubboardBuffer.Name() == name)
    return &cache.SubboardBuffer;

  SubboardIndexEntry entry;
  uint16_t found = FindEntry(name, &entry);
  if (found == 0) {
    // The first entry that begins with the name, unless a later one is the
    // name itself.
    uint16_t first = 0;
    SubboardIndexEntry firstEntry;
    uint16_t full = ScanEntries(
        [&](uint16_t i, const SubboardIndexEntry& e) {
          if (e.RecordNo == 0) return false;
          PString n = EntryName(e);
          if (!StartsWith(n, name)) return false;
          if (first == 0) {
            first = i;
            firstEntry = e;
          }
          return n.len == name.len;
        },
        &entry);
    found = full;
    if (found == 0 && first != 0) {
      found = first;
      entry = firstEntry;
    }
    if (found == 0) {
      found = ScanEntries(
          [&](uint16_t, const SubboardIndexEntry& e) {
            return e.RecordNo != 0 && Contains(EntryName(e), name);
          },
          &entry);
    }
  }
  if (found == 0 || entry.RecordNo == 0 || !st.File.IsOpen) return nullptr;

  // The directory was opened only with records of at most 160 bytes.
  std::memset(cache.SubboardBuffer.raw, 0, sizeof cache.SubboardBuffer.raw);
  ReadRecord(st.File, entry.RecordNo, cache.SubboardBuffer.raw);
  cache.CacheValid = true;
  cache.CachedIndex = found;
  return &cache.SubboardBuffer;
}

uint16_t ExactLookupRecord(const PString& name) {
  const LookupCache& cache = sbi::Cache();
  if (cache.CacheValid && cache.SubboardBuffer.Name() == name) return 0;
  SubboardIndexEntry entry;
  if (FindEntry(name, &entry) == 0 || !sbi::State().File.IsOpen) return 0;
  return entry.RecordNo;
}

void LookupAnsweredByRecord() {
  // The lookup would have filled the cache from the entry that the
  // synchronisation right after it finds again, and so emptied.
  sbi::EmptyCache();
}

bool PeekSubboardPath(const PString& name, PString* path) {
  const LookupCache& cache = sbi::Cache();
  if (cache.CacheValid && cache.SubboardBuffer.Name() == name) {
    *path = cache.SubboardBuffer.Path();
    return true;
  }
  SubboardDirectoryState& st = sbi::State();
  SubboardIndexEntry entry;
  if (FindEntry(name, &entry) == 0 || entry.RecordNo == 0 || !st.File.IsOpen)
    return false;
  SubboardRecord rec;
  const uint32_t size =
      std::min<uint32_t>(st.File.RecordSize, kMaxSubboardRecord);
  uint32_t got = 0;
  if (!TryReadAhead(st.File.file, rec.raw,
                    RecordPosition(st.File, entry.RecordNo), size, &got) ||
      got < size)
    return false;
  *path = rec.Path();
  return true;
}

void SyncSubboardIndexEntry(const PString& name, const SubboardHeader& header) {
  // The entry as the search found it: the index is this program's own, and
  // every write of an entry goes through here and into what the search
  // keeps.
  SubboardIndexEntry e;
  uint16_t i = FindEntry(name, &e);
  if (i == 0) return;
  bool changed =
      static_cast<uint16_t>(e.Attr) != header.HdrAttr() ||
      std::memcmp(e.AttrSet, header.HdrAttrSet(), sizeof e.AttrSet) != 0;
  e.Attr = static_cast<uint8_t>(header.HdrAttr() & 0xFF);
  std::memcpy(e.AttrSet, header.HdrAttrSet(), sizeof e.AttrSet);
  LookupCache& cache = sbi::Cache();
  if (i == cache.CachedIndex && cache.CacheValid) sbi::EmptyCache();
  if (changed) {
    sbi::State().IndexDirty = true;
    WriteBlockRecord(sbi::State().IndexHandle, &e, i, kEntrySize);
    EntryWritten(i, e);
  }
}

}  // namespace torvex
