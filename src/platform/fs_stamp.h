// Which file systems' status of a file can be trusted to show every write at
// once: the ones the stamps of LinuxFileService::StampDirectoryOf are given
// for.
#pragma once

#include <cstdint>

namespace torvex {

// Whether a file system of this statfs f_type answers a look at a file with
// its status as it is now, and moves the file's change time with every write
// (no later write can leave all its times as they were once its clock has
// moved on). True only for the local kinds named in fs_stamp.cpp: a network
// file system may answer from a cached copy of the status (NFS, CIFS/SMB),
// one served by a user-space program or a host (FUSE, 9p, virtiofs) says
// whatever that says, and the FAT family keeps no change time at all (what
// Linux shows for one comes from the modification time, or from the
// creation time once the file is read from the disk again), so a writer
// that sets the modification time back leaves no trace there.
bool StatusStaysFresh(uint64_t fsType);

}  // namespace torvex
