// The file services on Linux: DOS paths resolved onto the host tree, errno
// turned into DOS result codes, other programs' region locks seen through
// POSIX byte-range locks.
#pragma once

#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "platform/doserror.h"
#include "platform/fetch_ahead.h"
#include "platform/files.h"
#include "platform/linux_temp_files.h"

namespace torvex {

class Environment;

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
  int CreateTempOrInPlace(std::string_view target, FileHandle* h, bool* inPlace,
                          bool ownFileOnly = false) override;
  int InstallTemp(FileHandle h, std::string_view target, bool replace) override;
  int DiscardTemp(FileHandle h) override;
  void RemoveStrayTemps(std::string_view target) override;
  // An open-file-description write lock on the guard file, opened for
  // writing: a user who may only read the directory or the file cannot
  // take it, nor hold it against a pass.
  int LockPassDirectory(std::string_view guardName, bool create,
                        std::string_view inPlaceTarget = {}) override;
  void ReleasePassDirectory() override;
  // An open-file-description write lock on one byte above 4 GiB.
  int LockWriter(FileHandle h) override;
  // flock(LOCK_SH | LOCK_NB), tried again for a few milliseconds while a
  // node holds its LOCK_EX; nothing on NFS and SMB, whose flock is a
  // whole-file byte-range lock that the region test sees by itself.
  int BeginTransfer(FileHandle h) override;
  void EndTransfer(FileHandle h) override;
  // From /proc/locks; an open-file-description lock's process from the
  // fdinfo of the processes this user may look into.
  std::string LockHolder(FileHandle h, int64_t pos,
                         uint32_t count) const override;
  int SameFile(FileHandle a, FileHandle b, bool* same) override;
  // In linux_probe.cpp.
  int ProbeReplace(std::string_view target, bool inPlace,
                   bool ownFileOnly = false) override;
  // The host path of a DOS path or of a handle the service opened, and the
  // host's reason when the last failure was on that file.
  HostFailure Explain(std::string_view dosPath) const override;
  HostFailure Explain(FileHandle h) const override;
  HostFailure Explain() const override { return WithLockHolder(failure_); }
  // On a scratch file of the directory, where statfs names a file system
  // whose status is trusted (StatusStaysFresh); in fs_stamp.cpp.
  DirectoryStamp StampDirectoryOf(std::string_view dosPath) override;

  // For tests: temporary files are made with names, as on a host without
  // unnamed files.
  void DisableUnnamedFilesForTests() { unnamed_ = false; }
  // For tests: the host refuses every new temporary file with err, as a
  // directory this user may not write to does (for root too).
  void RefuseTempsForTests(int err) { refuseTemps_ = err; }

 private:
  // A temporary file: its directory, and its own name when it has one.
  struct Temp {
    std::string dir;
    std::string named;
    bool inPlace = false;  // the target itself, rewritten
  };
  // Keeps the host's account of a failure on path (err: its errno value, or
  // kNotRegular) that the operation reports as code; Fail takes the code
  // from err.
  int Fail(const std::string& path, int err, IoKind kind);
  int Record(const std::string& path, int err, int code);
  // Keeps the DOS name and host path of a handle just opened, for reports.
  void Remember(FileHandle h, std::string_view dosPath,
                const std::string& host);
  std::string HostPathOf(FileHandle h) const;
  int OpenTempFor(std::string_view dosPath, Temp* t, FileHandle* h);
  int OpenTempIn(const std::string& dir, const std::string& base, Temp* t,
                 int* code);
  int NameTemp(FileHandle h, Temp& t, const std::string& base);
  // InstallTemp's steps: the data synced (0 or an errno value), one way
  // each of putting the file in place (see linux_temp_files.cpp), the
  // handle closed.
  int SyncTempData(FileHandle h);
  int FinishRewriteInPlace(FileHandle h);
  int LinkUnnamedTempAsNew(FileHandle h, const std::string& host);
  int RenameNamedTempAsNew(Temp& t, const std::string& host);
  int RenameTempOverTarget(FileHandle h, Temp& t, const std::string& host);
  int CloseInstalled(FileHandle h, int code);
  // The target opened to be rewritten in place, when it may be; -1 if not.
  int OpenInPlace(const std::string& host, bool ownFileOnly);
  // The same file opened for writing under the same rules, left as it is.
  int OpenRewritable(const std::string& host, bool ownFileOnly = false);
  // The pass guard on the byte kPassGuardByte of the file a pass rewrites in
  // place, for a directory that refuses the guard file.
  int LockPassTarget(std::string_view inPlaceTarget);
  // LockPassDirectory's steps: a guard file that would not open (the
  // host's err), the one opened checked and locked (closed if that fails),
  // and the lock kept.
  int GuardNotOpened(const std::string& path, int err, bool create,
                     std::string_view inPlaceTarget);
  int LockGuardFile(int fd, const std::string& path, struct stat* st);
  void KeepPassGuard(int fd, const std::string& path, const struct stat& st,
                     bool created);
  // The host's sync of a file (fdatasync where dataOnly) or the test's.
  int Sync(int fd, bool dataOnly);
  void SyncDirectory(const std::string& dir);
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
  int refuseTemps_ = 0;
  int tempErr_ = 0;  // the host's reason of the last temporary file refused
  int passLock_ = -1;
  std::string passLockPath_;      // the guard file's host path while held
  bool passLockRemoved_ = false;  // by its release: it was taken to make
  HostFailure failure_;           // the last failure, its path made absolute
  struct Names {
    std::string dos;
    std::string host;  // as resolved (relative to the current directory)
  };
  std::vector<Names> names_;  // by descriptor, of the files it opened
  bool cachestatWorks_ = true;
  // The last failure, when it was a lock over [pos, pos + count) of a file
  // (count 0: the whole file): who holds it is looked up when a report asks
  // (WithLockHolder), not at every refused attempt.
  struct LockFailure {
    bool pending = false;
    uint64_t device = 0, inode = 0;
    int64_t pos = 0;
    uint32_t count = 0;
  };
  LockFailure lockFailure_;
  void RecordLockFailure(FileHandle h, int64_t pos, uint32_t count,
                         const char* cause);
  HostFailure WithLockHolder(HostFailure f) const;
  // The locks other programs hold on a file, in words (see LockHolder).
  static std::string LocksOn(uint64_t device, uint64_t inode, int64_t pos,
                             uint32_t count);
  // By descriptor: whether a transfer's flock is a lock of the file
  // system's own, or a byte-range lock there (see BeginTransfer).
  enum class FlockKind : uint8_t { kUnknown, kOwn, kRegion };
  std::vector<FlockKind> flockKind_;
  std::map<uint64_t, FlockKind> flockKindOfDevice_;
  bool TakesTransferFlock(FileHandle h);
  void ForgetFlockKind(FileHandle h);
  FetchAhead fetchAhead_;
};

// The byte the writers' lock covers: past every DOS file position (32 bits),
// so that no node's region lock or region test ever meets it.
constexpr int64_t kWriterLockByte = int64_t{1} << 40;
// The byte the pass guard covers in the file a pass rewrites in place, where
// no guard file can be made: past every DOS position too, and not the
// writers' byte, which the menu takes on batch files.
constexpr int64_t kPassGuardByte = kWriterLockByte + 1;

// A host path made absolute against the current directory, for reports.
std::string AbsoluteHostPath(const std::string& host);
// The directory part of a host path ("." for a bare name).
std::string DirOf(const std::string& path);

}  // namespace torvex
