// The virtual block store: handle-addressed blocks of any size, kept in
// 16 KB pools of expanded memory or of the scratch file TEMPF.$$$.
#pragma once

#include <cstdint>

namespace torvex {

class FileService;
class Heap;

using BlockHandle = uint16_t;  // 0 names no block

// Start-up: state reset (no scratch file, hint 1, empty free list, no handle
// chunks), exit handler chained. Needs the expanded-memory layer started.
void BlockStoreStartup(FileService& files, Heap& heap);

// A new block of size bytes; 0 when no handle number, or no space at all, can
// be had.
BlockHandle AllocateBlock(int32_t size);
void FreeBlock(BlockHandle h);
// Byte positions count from 1; bytes named beyond the block are not moved.
void WriteBlockBytes(BlockHandle h, const void* buffer, int32_t pos,
                     uint16_t len);
void ReadBlockBytes(BlockHandle h, void* buffer, int32_t pos, uint16_t len);
void WriteBlockRecord(BlockHandle h, const void* buffer, int32_t recNo,
                      uint16_t recSize);
void ReadBlockRecord(BlockHandle h, void* buffer, int32_t recNo,
                     uint16_t recSize);

}  // namespace torvex
