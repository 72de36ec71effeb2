// The virtual block store: handle-addressed blocks of any size, kept in
// 16 KB pools of expanded memory or of the scratch file TEMPF.$$$.
//
// Space comes from free expanded-memory space first; a fresh EMS page is
// taken whenever the lowest free space lies in the scratch file and the
// manager still has pages; the scratch file (made on first need in the
// current directory, owner-only, never through a link) grows by a 16 KB page
// only when nothing at all is free, and never shrinks. An EMS page that
// becomes wholly free goes back to the manager at once. Errors of the
// scratch file, and running out of heap (203), are the run-time error stop.
#pragma once

#include <cstdint>
#include <vector>

namespace torvex {

class FileService;
class Heap;

using BlockHandle = uint16_t;  // 0 names no block

// Start-up: state reset (no scratch file, hint 1, empty free list, no handle
// chunks), exit handler chained. Needs the expanded-memory layer started.
void BlockStoreStartup(FileService& files, Heap& heap);

// A new block of size bytes; its content is undefined. Handle numbers count
// from 1 and the lowest freed one is handed out first. Returns 0 when no
// handle number can be made (32,768 in use, or a new table chunk of 256
// numbers does not fit: the heap's largest free block must exceed 1,024
// bytes and hold the chunk), or when no space at all can be had (no EMS page
// and no scratch file); then nothing stays taken: space already cut for the
// block goes back to the free list and the number stays free. A size of 0 or
// less makes an empty block: a valid handle whose reads and writes move
// nothing.
BlockHandle AllocateBlock(int32_t size);
// Gives the block's space back; h may be handed out again. A handle that
// names no block is ignored (as by the transfers below).
void FreeBlock(BlockHandle h);
// Byte positions count from 1; bytes named beyond the block (or before its
// first byte) are not moved, and their places in the buffer are left alone.
// Record recNo (from 1) of size recSize is the bytes from
// (recNo - 1) * recSize + 1 on.
void WriteBlockBytes(BlockHandle h, const void* buffer, int32_t pos,
                     uint16_t len);
void ReadBlockBytes(BlockHandle h, void* buffer, int32_t pos, uint16_t len);
void WriteBlockRecord(BlockHandle h, const void* buffer, int32_t recNo,
                      uint16_t recSize);
void ReadBlockRecord(BlockHandle h, void* buffer, int32_t recNo,
                     uint16_t recSize);

// The least multiple of 16 that is >= x: the pool space an extent of x bytes
// holds.
int64_t RoundUp16(int64_t x);

// The exit handler: closes the scratch file, which deletes it: the file
// service makes it without a name (so it is also gone when the process is
// killed), and no other program's file of that name is ever removed. A
// failed close is the run-time error stop.
void BlockStoreExit();

// Inspection, for tests and the benchmark.
constexpr uint8_t kEmsPool = 0;   // PoolKind: a page of expanded memory
constexpr uint8_t kFilePool = 2;  // PoolKind: a page of TEMPF.$$$
constexpr uint16_t kPoolSize = 16384;

struct ExtentView {
  uint8_t poolKind = 0;
  uint16_t page = 0;    // EMS handle, or 1-based page of TEMPF.$$$
  uint16_t offset = 0;  // 1-based, inside the pool
  uint16_t length = 0;
  friend bool operator==(const ExtentView&, const ExtentView&) = default;
};
// The chain of a block in order; empty for a free handle.
std::vector<ExtentView> BlockExtents(BlockHandle h);
// The free list in order.
std::vector<ExtentView> FreeExtents();
bool ScratchFileOpen();
// The scratch file's size through its handle; -1 when it is not open.
int64_t ScratchFileSize();

// For tests: gives every extent and handle chunk back to the heap and forgets
// the store's state (the scratch file is left as it is: run BlockStoreExit
// first). The store must be started again before use.
// Removes what ended processes left of their scratch files (TEMPF.$$$)
// in the current directory. Called by a pass that may change files (never
// a dry run), which holds the directory's pass lock.
void RemoveStrayScratchFiles();

void ResetBlockStoreForTests();

}  // namespace torvex
