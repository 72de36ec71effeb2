// Stamps from the clock of the file system that holds a directory.
#include "platform/fs_stamp.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "platform/dospath.h"
#include "platform/environment.h"
#include "platform/linux_files.h"

namespace torvex {
namespace {

// statfs f_type of the file systems whose status is trusted (linux/magic.h
// names them; ZFS's comes from its own sources).
constexpr uint64_t kExt2Ext3Ext4 = 0xEF53;
constexpr uint64_t kXfs = 0x58465342;
constexpr uint64_t kBtrfs = 0x9123683E;
constexpr uint64_t kTmpfs = 0x01021994;
constexpr uint64_t kRamfs = 0x858458F6;
constexpr uint64_t kF2fs = 0xF2F52010;
constexpr uint64_t kJfs = 0x3153464A;
constexpr uint64_t kReiserfs = 0x52654973;
constexpr uint64_t kNilfs = 0x3434;
constexpr uint64_t kBcachefs = 0xCA451A4E;
constexpr uint64_t kZfs = 0x2FC12FC1;

// The DOS name of the scratch file, where the host makes it with a name
// (for a moment: it is removed at once). Not the name of a file of the BBS.
constexpr std::string_view kScratchName = "TVXSTAMP.$$$";

}  // namespace

bool StatusStaysFresh(uint64_t fsType) {
  switch (fsType) {
    case kExt2Ext3Ext4:
    case kXfs:
    case kBtrfs:
    case kTmpfs:
    case kRamfs:
    case kF2fs:
    case kJfs:
    case kReiserfs:
    case kNilfs:
    case kBcachefs:
    case kZfs:
      return true;
    default:
      return false;
  }
}

// The host directory of the DOS path: the path as given when it names
// something (the header file, the usual case, costs one look), else the
// case-insensitive search of its directories. Never a search for the
// scratch file's own name, which a directory of thousands of header files
// would make long.
bool HostDirectoryOf(std::string_view dosPath, const Environment& env,
                     std::string* dir) {
  ResolvedPath r = DosPathAsGiven(dosPath, env);
  struct stat st {};
  if (r.code != 0 || ::stat(r.host.c_str(), &st) != 0)
    r = ResolveDosPath(dosPath, env);
  if (r.code != 0) return false;
  *dir = DirOf(r.host);
  return true;
}

// The change time of a byte written to a scratch file of the directory:
// stamped by the same clock, and on the same tick, as a write to any other
// file there. A file system whose status is not trusted gets no scratch
// file at all.
FileService::DirectoryStamp LinuxFileService::StampDirectoryOf(
    std::string_view dosPath) {
  DirectoryStamp s;
  s.refused = StampRefusal::kNoScratchFile;
  std::string dir;
  struct statfs fs {};
  if (!HostDirectoryOf(dosPath, env_, &dir) || ::statfs(dir.c_str(), &fs) != 0)
    return s;
  if (!StatusStaysFresh(static_cast<uint64_t>(fs.f_type))) {
    s.refused = StampRefusal::kStatusMayBeStale;
    return s;
  }
  Temp t;
  int code = 0;
  int fd = OpenTempIn(dir, std::string(kScratchName), &t, &code);
  if (fd < 0) return s;
  // A name is only a moment's.
  if (!t.named.empty()) ::unlink(t.named.c_str());
  const char byte = 0;
  struct stat st {};
  bool ok = ::pwrite(fd, &byte, 1, 0) == 1 && ::fstat(fd, &st) == 0;
  ::close(fd);
  if (!ok) return s;
  s.ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 +
         st.st_ctim.tv_nsec;
  s.device = static_cast<uint64_t>(st.st_dev);
  s.refused = StampRefusal::kNone;
  return s;
}

}  // namespace torvex
