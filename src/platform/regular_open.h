// Opens that reach regular files only. The file's type is known before it
// is opened: the name is first taken as a bare reference to whatever it
// names (O_PATH), which opens nothing, so a FIFO's waiting writer stays
// blocked and no device's driver sees an open; only a regular file is then
// opened, through that reference, so the file looked at is the file opened.
#pragma once

#include <sys/stat.h>

namespace torvex {

// What OpenRegular sets *err to for something there that is no regular
// file (nor a directory, which is EISDIR): no errno value names it.
constexpr int kNotRegularFile = -1;

// The regular file at path opened with flags (O_CLOEXEC and O_NOCTTY
// added; O_NOFOLLOW keeps a link from being followed). With O_CREAT and
// without O_EXCL, an existing regular file is opened and a missing one made
// exclusively, so nothing is ever created through a link. *st: the file's
// status. -1 and *err on a failure (an errno value or kNotRegularFile).
int OpenRegular(const char* path, int flags, mode_t perm, struct stat* st,
                int* err);

}  // namespace torvex
