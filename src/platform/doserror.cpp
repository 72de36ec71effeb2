/*
 * Turns an errno into a DOS code in two steps: errors with a code of their own ignore the kind,
 * and the others, such as EIO, depend on it alone.
 */
#include "platform/doserror.h"

#include <errno.h>

#include "platform/files.h"

namespace torvex {

int DosCodeFromErrno(int err, IoKind kind) {
  switch (err) {
    case ENOENT:
      return io::kFileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
      return io::kPathNotFound;
    case EMFILE:
    case ENFILE:
      return io::kTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY:
      return io::kAccessDenied;
    case EBADF:
      return io::kInvalidHandle;
    case ENOSPC:
    case EFBIG:
      return io::kDiskFull;
    default:
      break;
  }
  switch (kind) {
    case IoKind::kOpen:
      return io::kAccessDenied;
    case IoKind::kRead:
      return io::kReadPastEnd;
    case IoKind::kWrite:
      return io::kDiskFull;
  }
  // Reached only when kind holds a value outside its enumerators.
  return io::kAccessDenied;
}

}  // namespace torvex
