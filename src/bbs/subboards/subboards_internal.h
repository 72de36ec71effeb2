// What the directory (directory.cpp) and the lookup (lookup.cpp) share, and
// the internal steps that the module's tests reach directly.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bbs/subboards/subboards.h"

namespace torvex {

class FileService;
class Heap;

namespace subboards_internal {

SubboardDirectoryState& State();
LookupCache& Cache();
// CacheValid := false, CachedIndex := 0.
void EmptyCache();

// Changes whenever the index block is made anew or released (open, close,
// reset): copies of its entries taken under another value are void.
uint32_t IndexGeneration();

FileService& Files();
Heap& HeapBudget();

// The heap buffer through which the index moves between the block store and
// SUBBOARD.SQX. When the heap is too small for even one element, one element
// of up to 16 bytes goes through the buffer's own small space instead, so
// that a transfer always makes progress.
struct TransferBuffer {
  uint8_t* data = nullptr;
  size_t bytes = 0;
  bool onHeap = false;
  uint8_t small[subboard_index_layout::kEntrySize] = {};
};
// Elements in the buffer: min(largest free heap block - 4096, 65520) div
// elementSize on signed 32-bit numbers, at least 1 when elementSize <= 16;
// 0 only for a larger element that does not fit.
uint16_t AllocTransferBuffer(uint16_t elementSize, TransferBuffer& buffer);
void FreeTransferBuffer(TransferBuffer& buffer);

// The in-order walk of the name tree into the index block; EntryCount ends
// as the number of entries written.
void BuildSubboardIndex();
// Writes the index to a private temporary file and renames it over
// SUBBOARD.SQX. No failure stops the program: a failed create, write,
// commit or rename (a full disk, a quota, a file-size limit, a directory
// that refuses new files) leaves the old file and IndexTime as they were,
// the index in memory only, and says once a run on stderr that the index
// cannot be saved, with the data directory and the host's reason.
void SaveSubboardIndex();
// Loads SUBBOARD.SQX into the index block; EntryCount becomes the low 16
// bits of its size div 16 (the block is made anew when that is more than it
// holds). False, with nothing loaded, when the file cannot be opened (or no
// block of its size can be had): the index must then be rebuilt.
bool LoadSubboardIndex();

// Whether SUBBOARD.SL2 is still the file the open opened, as it stood then
// (device, inode, size and times of the file of that name): the index was
// made from the file as it stands. False when the open's look is unknown.
bool DirectoryUnchanged();
// The time an index made from a directory file of directoryTime may carry,
// given `clock`, a reading of the data directory's file-system clock taken
// before the directory file was last seen unchanged: the directory file's
// time when that is a step before the reading's, so that the index counts as
// current while nothing writes the directory file, and any later write,
// stamped in the reading's step or after, makes it older. A directory file
// of the reading's own step or a later one gets the step before the
// reading: older than the directory file, so that the next open rebuilds.
int32_t TrustedIndexTime(int32_t directoryTime, int32_t clock);
// Sets the time of SUBBOARD.SQX, only when the file of that name is a
// regular file (no link followed) and the very one this pass loaded or
// installed; IndexTime follows.
void SetIndexFileTime(int32_t dosTime);
// The close's carry-over of the directory file's time to SUBBOARD.SQX, on
// the same file as SetIndexFileTime, only where TrustedIndexTime allows it
// against the file system's clock at that moment and the directory file is
// still unchanged after it; otherwise the index keeps its older time.
void CarryOverDirectoryTime(int32_t dosTime);
// Makes the index on disk older than SUBBOARD.SL2 as it stands, unless it
// is already, so that the next open rebuilds it.
void LeaveIndexOlder();

}  // namespace subboards_internal
}  // namespace torvex
