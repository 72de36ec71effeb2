/*
 * Checks the errno mapping for all three kinds of operation against literal numbers, so a changed
 * io:: constant fails here too.
 */
#include "platform/doserror.h"

#include <errno.h>
#include <gtest/gtest.h>

namespace torvex {
namespace {

TEST(DosCodeFromErrno, MapsEveryListedErrno) {
  struct Case {
    int err;
    int open, read, write;
  };
  // EIO and EINVAL have no case of their own, so their three columns differ: 5, 100, 101.
  const Case cases[] = {
      {ENOENT, 2, 2, 2},      {ENOTDIR, 3, 3, 3}, {ENAMETOOLONG, 3, 3, 3},
      {EMFILE, 4, 4, 4},      {ENFILE, 4, 4, 4},  {EACCES, 5, 5, 5},
      {EPERM, 5, 5, 5},       {EROFS, 5, 5, 5},   {EISDIR, 5, 5, 5},
      {ETXTBSY, 5, 5, 5},     {EBADF, 6, 6, 6},   {ENOSPC, 101, 101, 101},
      {EFBIG, 101, 101, 101}, {EIO, 5, 100, 101}, {EINVAL, 5, 100, 101},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(DosCodeFromErrno(c.err, IoKind::kOpen), c.open);
    EXPECT_EQ(DosCodeFromErrno(c.err, IoKind::kRead), c.read);
    EXPECT_EQ(DosCodeFromErrno(c.err, IoKind::kWrite), c.write);
  }
}

}  // namespace
}  // namespace torvex
