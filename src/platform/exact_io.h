// Positioned transfers that move the whole count or fail. FileService's
// ReadAt and WriteAt may move fewer bytes than asked and still return 0 (a
// read at the end of a file, a write to a full disk); every caller that
// needs the whole count takes the rule from here: a read that comes back
// short is io::kReadPastEnd, a write that goes short io::kDiskFull, as DOS
// reports them for a typed transfer. The bytes a short read did not reach
// are left as they were. *done, when asked for, is what the host moved.
#pragma once

#include <cstdint>

#include "platform/files.h"

namespace torvex {

inline int ReadExactly(FileService& files, FileHandle h, int64_t pos, void* buf,
                       uint32_t count, uint32_t* done = nullptr) {
  uint32_t moved = 0;
  int rc = files.ReadAt(h, pos, buf, count, &moved);
  if (done != nullptr) *done = moved;
  if (rc == io::kOk && moved < count) rc = io::kReadPastEnd;
  return rc;
}

inline int WriteExactly(FileService& files, FileHandle h, int64_t pos,
                        const void* buf, uint32_t count,
                        uint32_t* done = nullptr) {
  uint32_t moved = 0;
  int rc = files.WriteAt(h, pos, buf, count, &moved);
  if (done != nullptr) *done = moved;
  if (rc == io::kOk && moved < count) rc = io::kDiskFull;
  return rc;
}

}  // namespace torvex
