// The file services on Linux: DOS paths resolved onto the host tree, errno
// turned into DOS result codes, other programs' region locks seen through
// POSIX byte-range locks.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/fetch_ahead.h"
#include "platform/files.h"

namespace torvex {

class Environment;

// Maps an errno value to a DOS result code for the kind of operation.
enum class IoKind { kOpen, kRead, kWrite };
int DosCodeFromErrno(int err, IoKind kind);

// Commit writes to disk only what went through the handle: a handle that
// wrote nothing since it was opened (or last committed) has no buffers and
// no changed directory entry to write, and its commit returns at once
// instead of forcing the host to flush what other programs (the BBS nodes)
// wrote to the same file. Writes, truncations, time changes and creation
// count as changes.
class LinuxFileService : public FileService {
 public:
  // The host's file sync, replaceable so that tests see when it is called.
  using SyncCall = int (*)(int fd);
  explicit LinuxFileService(const Environment& env, SyncCall sync = nullptr)
      : env_(env), sync_(sync) {}

  int Open(std::string_view dosPath, int mode, FileHandle* h) override;
  int Create(std::string_view dosPath, FileHandle* h) override;
  int CreateScratch(std::string_view dosPath, FileHandle* h) override;
  int CreateNew(std::string_view dosPath, FileHandle* h) override;
  int Close(FileHandle h) override;
  int ReadAt(FileHandle h, int64_t pos, void* buf, uint32_t count,
             uint32_t* done) override;
  int WriteAt(FileHandle h, int64_t pos, const void* buf, uint32_t count,
              uint32_t* done) override;
  int Size(FileHandle h, int64_t* size) override;
  // Kept from the open's own look at the file.
  bool IdentityAtOpen(FileHandle h, FileIdentity* id) const override;
  int Truncate(FileHandle h, int64_t size) override;
  int GetTime(FileHandle h, int32_t* dosTime) override;
  int SetTime(FileHandle h, int32_t dosTime) override;
  int GetChangeTime(FileHandle h, int32_t* dosTime) override;
  int Commit(FileHandle h) override;
  int DupClose(FileHandle h) override;
  int TestRegion(FileHandle h, int64_t pos, uint32_t count) override;
  // posix_fadvise(POSIX_FADV_WILLNEED).
  int AdviseWillNeed(FileHandle h, int64_t pos, int64_t len) override;
  // The name resolved here, the file opened, advised and closed on the
  // service's fetching thread (FetchAhead): the caller never waits for it.
  void AdviseWillNeedFile(std::string_view dosPath) override;
  // cachestat where the kernel has it, else mincore over a mapping.
  bool IsCached(FileHandle h) override;
  int Find(std::string_view dosPath, int attrMask, FoundFile* out) override;
  int Delete(std::string_view dosPath) override;
  int Rename(std::string_view from, std::string_view to) override;
  int Identify(std::string_view dosPath, FileIdentity* out) override;
  int IdentifyHandle(FileHandle h, FileIdentity* out) override;
  int64_t FileClockNs() override;
  int CreateTemp(std::string_view target, FileHandle* h) override;
  int InstallTemp(FileHandle h, std::string_view target, bool replace) override;
  int DiscardTemp(FileHandle h) override;
  void RemoveStrayTemps(std::string_view target) override;
  int LockPassDirectory() override;
  int LockWriter(FileHandle h) override;
  int SameFile(FileHandle a, FileHandle b, bool* same) override;
  // The host path of a DOS path or of a handle the service opened, and the
  // host's reason when the last failure was on that file.
  HostFailure Explain(std::string_view dosPath) const override;
  HostFailure Explain(FileHandle h) const override;
  HostFailure Explain() const override { return failure_; }

  // For tests: temporary files are made with names, as on a host without
  // unnamed files.
  void DisableUnnamedFilesForTests() { unnamed_ = false; }

 private:
  // A temporary file: its directory, and its own name when it has one.
  struct Temp {
    std::string dir;
    std::string named;
  };
  // Keeps the host's account of a failure on path (err: its errno value, or
  // kNotRegular) that the operation reports as code; Fail takes the code
  // from err.
  int Fail(const std::string& path, int err, IoKind kind);
  int Record(const std::string& path, int err, int code);
  // Keeps the DOS name and host path of a handle just opened, for reports.
  void Remember(FileHandle h, std::string_view dosPath, const std::string& host);
  std::string HostPathOf(FileHandle h) const;
  int OpenTempFor(std::string_view dosPath, Temp* t, FileHandle* h);
  int OpenTempIn(const std::string& dir, const std::string& base, Temp* t,
                 int* code);
  int NameTemp(FileHandle h, Temp& t, const std::string& base);
  void MarkChanged(FileHandle h, bool changed);
  bool HasChanged(FileHandle h) const;

  const Environment& env_;
  SyncCall sync_;
  // By descriptor: something went through it since it was opened or last
  // committed.
  std::vector<bool> changed_;
  // By descriptor: the identity Open found the file with; a size of -1:
  // not opened by Open.
  static constexpr FileIdentity kNotOpened{.size = -1};
  std::vector<FileIdentity> openId_;
  void KeepOpenIdentity(FileHandle h, const FileIdentity* id);
  std::map<FileHandle, Temp> temps_;
  bool unnamed_ = true;
  int passLock_ = -1;
  HostFailure failure_;  // the last failure, its path made absolute
  struct Names {
    std::string dos;
    std::string host;  // as resolved (relative to the current directory)
  };
  std::vector<Names> names_;  // by descriptor, of the files it opened
  bool cachestatWorks_ = true;
  FetchAhead fetchAhead_;
};

// A host path made absolute against the current directory, for reports.
std::string AbsoluteHostPath(const std::string& host);

// The name a temporary file for `base` is given while it has one:
// base + ".~" + the process id + "-" + a counter. A later pass removes such
// names of processes that no longer run.
std::string TempNameFor(const std::string& base, long pid, unsigned counter);

// Packed DOS date and time (local time) from a Unix time and back. Years
// before 1980 clamp to 1980-01-01 00:00:00.
int32_t DosTimeFromUnix(int64_t unixSeconds);
int64_t UnixFromDosTime(int32_t dosTime);

}  // namespace torvex
