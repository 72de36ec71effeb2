// Stamps from the clock of the file system that holds a directory.
#include "platform/fs_stamp.h"

#include <sys/statfs.h>

#include <string>
#include <string_view>

#include "platform/dospath.h"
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

std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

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

// The change time of a byte written to a scratch file of the directory:
// stamped by the same clock, and on the same tick, as a write to any other
// file there. A file system whose status is not trusted gets no scratch
// file at all.
FileService::DirectoryStamp LinuxFileService::StampDirectoryOf(
    std::string_view dosPath) {
  DirectoryStamp s;
  ResolvedPath r = ResolveDosPath(dosPath, env_);
  struct statfs fs {};
  s.refused = StampRefusal::kNoScratchFile;
  if (r.code != 0 || ::statfs(DirectoryOf(r.host).c_str(), &fs) != 0) return s;
  if (!StatusStaysFresh(static_cast<uint64_t>(fs.f_type))) {
    s.refused = StampRefusal::kStatusMayBeStale;
    return s;
  }
  size_t slash = dosPath.find_last_of("\\/:");
  std::string scratch(slash == std::string_view::npos ? std::string_view()
                                                      : dosPath.substr(0, slash + 1));
  scratch += kScratchName;
  FileHandle h = kNoHandle;
  if (CreateScratch(scratch, &h) != 0) return s;
  const char byte = 0;
  uint32_t done = 0;
  FileIdentity id;
  bool ok = WriteAt(h, 0, &byte, 1, &done) == 0 && done == 1 &&
            IdentifyHandle(h, &id) == 0;
  Close(h);
  if (!ok) return s;
  s.ns = id.changedNs;
  s.device = id.device;
  s.refused = StampRefusal::kNone;
  return s;
}

}  // namespace torvex
