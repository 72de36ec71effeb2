// The DOS file services the program needs, as one narrow interface. The real
// implementation (LinuxFileService) maps DOS paths onto the host's directory
// tree; tests use it on temporary directories or wrap it to inject faults.
//
// Every operation returns a DOS I/O result code: 0 for success, otherwise one
// of the codes below. Paths are DOS paths ("C:\BBS\DATA\SUBBOARD.SL2",
// "SLIMPORT.BAT"); the service resolves them.
#pragma once

#include <cstdint>
#include <string_view>

namespace torvex {

namespace io {
constexpr int kOk = 0;
constexpr int kFileNotFound = 2;
constexpr int kPathNotFound = 3;
constexpr int kTooManyOpenFiles = 4;
constexpr int kAccessDenied = 5;
constexpr int kInvalidHandle = 6;
constexpr int kLockViolation = 33;
constexpr int kReadPastEnd = 100;  // a read that returned fewer bytes
constexpr int kDiskFull = 101;     // a write that wrote fewer bytes
}  // namespace io

// The program's open mode for existing files: read/write, deny none.
constexpr int kOpenReadWriteDenyNone = 0x42;

using FileHandle = int;
constexpr FileHandle kNoHandle = -1;

// Who a regular file is and how it stood when asked: the same device and
// inode, size and both times mean nothing has written to it since. Times are
// nanoseconds since the Unix epoch. The status-change time moves with every
// write and no program can set it back, unlike the modification time.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t modifiedNs = 0;
  int64_t changedNs = 0;
  bool operator==(const FileIdentity&) const = default;
};

// What a directory search reports of the file it found.
struct FoundFile {
  int64_t size = 0;
  int32_t time = 0;  // packed DOS date (high word) and time (low word)
};

class FileService {
 public:
  virtual ~FileService() = default;

  // Opens an existing file under a DOS open mode (0x42: read/write, deny
  // none; 0x40: read only, deny none).
  virtual int Open(std::string_view dosPath, int mode, FileHandle* h) = 0;
  // Creates a file, or truncates an existing one, for reading and writing.
  virtual int Create(std::string_view dosPath, FileHandle* h) = 0;
  // Creates or truncates a private scratch file: never through a symbolic
  // link, readable by the owner only.
  virtual int CreateScratch(std::string_view dosPath, FileHandle* h) = 0;
  // Creates a new file for reading and writing, only if no file, directory
  // or link of that name exists (then code 5): never through a link.
  virtual int CreateNew(std::string_view dosPath, FileHandle* h) = 0;
  virtual int Close(FileHandle h) = 0;

  // Positioned transfers. A read or write that moves fewer bytes than asked
  // still returns 0; *done tells how many moved.
  virtual int ReadAt(FileHandle h, int64_t pos, void* buf, uint32_t count,
                     uint32_t* done) = 0;
  virtual int WriteAt(FileHandle h, int64_t pos, const void* buf,
                      uint32_t count, uint32_t* done) = 0;
  virtual int Size(FileHandle h, int64_t* size) = 0;
  virtual int Truncate(FileHandle h, int64_t size) = 0;

  // The file's modification time as a packed DOS date and time (local time,
  // seconds halved), read and set through the handle.
  virtual int GetTime(FileHandle h, int32_t* dosTime) = 0;
  virtual int SetTime(FileHandle h, int32_t dosTime) = 0;

  // Writes the handle's data and directory entry to disk.
  virtual int Commit(FileHandle h) = 0;
  // Duplicates the handle and closes the duplicate (the old way to flush).
  virtual int DupClose(FileHandle h) = 0;

  // Tests whether another program holds a region lock over any byte of
  // [pos, pos + count): 0 when free, kLockViolation when held.
  virtual int TestRegion(FileHandle h, int64_t pos, uint32_t count) = 0;

  // Directory search: the named regular file, matched against an attribute
  // mask (ordinary files always match).
  virtual int Find(std::string_view dosPath, int attrMask, FoundFile* out) = 0;
  virtual int Delete(std::string_view dosPath) = 0;

  // The identity of the named regular file (anything else: code 2), or of
  // the file behind a handle.
  virtual int Identify(std::string_view dosPath, FileIdentity* out) = 0;
  virtual int IdentifyHandle(FileHandle h, FileIdentity* out) = 0;
  // The host clock that file times are stamped from, in nanoseconds since
  // the Unix epoch.
  virtual int64_t FileClockNs() = 0;
  // Replaces `to` with `from` in one step (both in the same directory).
  virtual int Rename(std::string_view from, std::string_view to) = 0;
};

}  // namespace torvex
