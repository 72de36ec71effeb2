// The DOS file services the program needs, as one narrow interface. The real
// implementation (LinuxFileService) maps DOS paths onto the host's directory
// tree; tests use it on temporary directories or wrap it to inject faults.
//
// Every operation returns a DOS I/O result code: 0 for success, otherwise one
// of the codes below. Paths are DOS paths ("C:\BBS\DATA\SUBBOARD.SL2",
// "SLIMPORT.BAT"); the service resolves them.
#pragma once

#include <cstdint>
#include <string>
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
constexpr int kFileExists = 80;
constexpr int kReadPastEnd = 100;  // a read that returned fewer bytes
constexpr int kDiskFull = 101;     // a write that wrote fewer bytes
constexpr int kFileNotOpen = 103;  // a transfer on a file that is not open
}  // namespace io

// A DOS open mode: the access in the low three bits, the sharing mode
// above them.
constexpr int kOpenAccessMask = 0x07;
constexpr int kOpenAccessRead = 0;
constexpr int kOpenAccessWrite = 1;
constexpr int kOpenAccessReadWrite = 2;
constexpr int kShareDenyNone = 0x40;
// The program's open mode for existing files: read/write, deny none (42h).
constexpr int kOpenReadWriteDenyNone = kShareDenyNone | kOpenAccessReadWrite;
// Read only, deny none (40h): for files the program only reads.
constexpr int kOpenReadOnlyDenyNone = kShareDenyNone | kOpenAccessRead;
// Added to a mode, above its DOS byte: a symbolic link of that name is not
// followed, and the open fails (code 5) instead of reaching what it names.
constexpr int kOpenNoLink = 0x100;

// File attributes in a directory search's mask. Ordinary files always match.
constexpr int kAttrReadOnly = 0x01;
constexpr int kAttrArchive = 0x20;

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

// What the host said about a failed operation, for the reports that name
// the file: the one record of a failure that the service keeps and that
// every report takes its host path and the host's words from.
struct HostFailure {
  std::string hostPath;  // the host path concerned; "" when none
  std::string cause;     // the host's text for the failure, or ""
  int code = 0;          // the DOS result code that failure gave; 0: unknown
};

class FileService {
 public:
  virtual ~FileService() = default;

  // Opens an existing file under a DOS open mode (0x42: read/write, deny
  // none; 0x40: read only, deny none). Only a regular file opens, and the
  // open never waits: a FIFO, device or directory of that name is
  // kAccessDenied at once.
  virtual int Open(std::string_view dosPath, int mode, FileHandle* h) = 0;
  // Creates a file, or truncates an existing one, for reading and writing;
  // never through a link of that name.
  virtual int Create(std::string_view dosPath, FileHandle* h) = 0;
  // Creates a private scratch file in the directory of dosPath: readable by
  // the owner only, never through a link, and without a name that another
  // program could open, so that it is gone once closed or once the process
  // ends, however it ends. (Where the host has no unnamed files, a name of
  // its own is made exclusively and removed at once.)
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
  // The size the file had when Open opened it (the open looks at the file
  // anyway), without asking the host again. False for a handle that Open
  // did not give, or a service that does not keep it. The file may have
  // grown or shrunk since: a read sized by it reads no more than was there.
  // It is the size of IdentityAtOpen.
  bool SizeAtOpen(FileHandle h, int64_t* size) const {
    FileIdentity id;
    if (!IdentityAtOpen(h, &id)) return false;
    *size = id.size;
    return true;
  }
  virtual int Truncate(FileHandle h, int64_t size) = 0;

  // The file's modification time as a packed DOS date and time (local time,
  // seconds halved), read and set through the handle.
  virtual int GetTime(FileHandle h, int32_t* dosTime) = 0;
  virtual int SetTime(FileHandle h, int32_t dosTime) = 0;
  // The file's status-change time in the same form: the file system's own
  // clock as it last wrote the file, set its time or renamed it. No program
  // can set it, so it is a reading of that clock.
  virtual int GetChangeTime(FileHandle h, int32_t* dosTime) = 0;

  // Writes the handle's data and directory entry to disk.
  virtual int Commit(FileHandle h) = 0;
  // Duplicates the handle and closes the duplicate (the old way to flush).
  virtual int DupClose(FileHandle h) = 0;

  // Tests whether another program holds a region lock over any byte of
  // [pos, pos + count): 0 when free, kLockViolation when held.
  virtual int TestRegion(FileHandle h, int64_t pos, uint32_t count) = 0;

  // A hint that [pos, pos + len) of the file (len 0: to its end) will be
  // read soon, so that the host may fetch it from the disk ahead of the
  // reads. Reads nothing into the program; a service that cannot take the
  // hint ignores it.
  virtual int AdviseWillNeed(FileHandle h, int64_t pos, int64_t len) {
    (void)h;
    (void)pos;
    (void)len;
    return 0;
  }
  // The same hint for a whole file not opened yet, by name. Nothing is
  // reported: a name that cannot be opened now is no error.
  virtual void AdviseWillNeedFile(std::string_view dosPath) { (void)dosPath; }
  // Whether every byte of the open file is in the host's cache now (true
  // when the host cannot tell).
  virtual bool IsCached(FileHandle h) {
    (void)h;
    return true;
  }

  // Directory search: the named regular file, matched against an attribute
  // mask (ordinary files always match).
  virtual int Find(std::string_view dosPath, int attrMask, FoundFile* out) = 0;
  virtual int Delete(std::string_view dosPath) = 0;

  // The identity of the named regular file (anything else: code 2), or of
  // the file behind a handle.
  virtual int Identify(std::string_view dosPath, FileIdentity* out) = 0;
  virtual int IdentifyHandle(FileHandle h, FileIdentity* out) = 0;
  // The identity the file had when Open opened it, from the open's own look
  // at it; false for a handle that Open did not give, or a service that does
  // not keep it.
  virtual bool IdentityAtOpen(FileHandle h, FileIdentity* id) const {
    (void)h;
    (void)id;
    return false;
  }
  // The host clock that file times are stamped from, in nanoseconds since
  // the Unix epoch.
  virtual int64_t FileClockNs() = 0;
  // Replaces `to` with `from` in one step (both in the same directory).
  virtual int Rename(std::string_view from, std::string_view to) = 0;

  // --- Files replaced whole -------------------------------------------------
  // A new file, readable and writable by the owner only, that stands for
  // `target` until it is installed: private to this process (no other
  // program can open it by name), in the target's directory, never created
  // through a link. Where the host has unnamed files it has no name at all,
  // so that it vanishes with the process however the process ends.
  virtual int CreateTemp(std::string_view target, FileHandle* h) = 0;
  // CreateTemp, or where the target's directory refuses a new file but the
  // target is a regular file this process may rewrite, the target itself,
  // emptied (*inPlace true): what is written goes straight into it, as DOS
  // rewrote a file in place. Only a file no link reaches (no symbolic link,
  // no second name) and that no other user could have put there (this
  // user's own, or in a directory that only its owner may write to).
  // InstallTemp then syncs and closes it, DiscardTemp leaves it empty and
  // dated at the earliest time a file can have. Explain(target) tells why
  // it could not be replaced whole. ownFileOnly: only a file of this
  // user's own (or any, for root), whose time this process may set: a file
  // whose time must be set after its rewrite (the subboard index, trusted by
  // its time) is not rewritten where that would fail.
  virtual int CreateTempOrInPlace(std::string_view target, FileHandle* h,
                                  bool* inPlace, bool ownFileOnly = false) {
    (void)ownFileOnly;
    *inPlace = false;
    return CreateTemp(target, h);
  }
  // What a report of such a rewrite says it did (FailureLine's "what").
  static constexpr std::string_view kRewrittenInPlace =
      "cannot replace whole, so rewrites in place";
  // Puts the temporary file h in place as `target`, in one step, and closes
  // h. replace: an existing target (or a link of that name) is replaced, and
  // the new file takes the mode of the file it replaces; otherwise an
  // existing target is left alone and the result is kFileExists. A failure
  // leaves the target as it was and the temporary file gone.
  virtual int InstallTemp(FileHandle h, std::string_view target,
                          bool replace) = 0;
  // Closes a temporary file without installing it; it is gone afterwards.
  virtual int DiscardTemp(FileHandle h) = 0;
  // Removes what a process that died between its install steps left of its
  // temporary files for `target`. Only a caller that holds the directory's
  // pass lock may call it.
  virtual void RemoveStrayTemps(std::string_view target) = 0;

  // --- Whether a file could be written ---------------------------------------
  // Checks, changing nothing (no file created, renamed, removed or given a
  // time), whether this process could replace `target` whole, as CreateTemp
  // and InstallTemp(replace) do: a new file can be made in its directory and
  // renamed over whatever regular file stands there. inPlace: where the
  // directory refuses a new file, a target that is a regular file (no link),
  // with one hard link, this user's own and writable by it, counts too, since
  // it can be rewritten where it is. 0 when it could; otherwise the code the
  // write would fail with, and the host's reason kept for Explain. A service
  // that cannot tell says 0. ownFileOnly as for CreateTempOrInPlace.
  virtual int ProbeReplace(std::string_view target, bool inPlace,
                           bool ownFileOnly = false) {
    (void)target;
    (void)inPlace;
    (void)ownFileOnly;
    return 0;
  }

  // --- What another writer meets --------------------------------------------
  // Takes the guard that keeps one fast-export pass at a time in the current
  // directory: an exclusive lock on the guard file `guardName` there, made
  // (owner-only) when missing and create is true; a missing file with create
  // false is no guard needed (0). Only a user who may write the file can take
  // it, and it is the process's own until it ends, however it ends. 0;
  // kLockViolation when another process holds it; any other code when no
  // guard can be had (the reason kept for Explain()). Where the directory
  // refuses the guard file but inPlaceTarget (the file the pass rewrites in
  // place there) may be rewritten, the guard is a lock on a byte of that
  // file past every DOS position instead.
  virtual int LockPassDirectory(std::string_view guardName, bool create,
                                std::string_view inPlaceTarget = {}) = 0;
  // Lets the guard go; one taken with create true is removed first, while
  // still held (one taken without it may be the file a killed pass left,
  // which only a pass that writes removes).
  virtual void ReleasePassDirectory() {}
  // Keeps other programs' writers of this one file out for as long as h is
  // open, as DOS compatibility-mode sharing did: 0, or kAccessDenied when
  // another holds it. The lock lies past any position a DOS program can
  // reach, so no node of the BBS ever meets it.
  virtual int LockWriter(FileHandle h) = 0;
  // One region test and the transfer after it as one step against the
  // nodes of a DOS emulator that hold the whole file exclusively around each
  // of their transfers (dosemu2 does, with flock): BeginTransfer holds the
  // file shared, waiting a moment while a node holds it, and gives 0, or
  // kLockViolation while a node still holds it; EndTransfer lets it go. A
  // service without such a lock always gives 0.
  virtual int BeginTransfer(FileHandle h) {
    (void)h;
    return 0;
  }
  virtual void EndTransfer(FileHandle h) { (void)h; }
  // Who holds the lock that refused a transfer over [pos, pos + count) of
  // h, in words ("a flock by process 812 (dosemu2.bin)"), as far as the host
  // can tell; "" when it cannot.
  virtual std::string LockHolder(FileHandle h, int64_t pos,
                                 uint32_t count) const {
    (void)h;
    (void)pos;
    (void)count;
    return {};
  }
  // Whether two handles reach the same file (device and inode).
  virtual int SameFile(FileHandle a, FileHandle b, bool* same) = 0;

  // --- What the host said ---------------------------------------------------
  // The service keeps one record: its last failed operation that the host
  // gave a reason for. Explain asks for it about one file: the host path of
  // a DOS path (as far as it could be mapped) or of an open handle, with the
  // host's cause and the DOS code when the last failure was on that file (a
  // DOS path that cannot be mapped gives the reason it cannot). Explain()
  // is the last failure itself, wherever it was (the directory a temporary
  // file could not be made in). A service that knows no host returns
  // nothing.
  virtual HostFailure Explain(std::string_view dosPath) const {
    (void)dosPath;
    return {};
  }
  virtual HostFailure Explain(FileHandle h) const {
    (void)h;
    return {};
  }
  virtual HostFailure Explain() const { return {}; }

  // --- The file system's own clock ------------------------------------------
  // Why a directory gave no stamp.
  enum class StampRefusal {
    kNone,
    // Its file system may answer a look at a file from a stale copy of its
    // status (a network or user-space file system, or one of a kind the
    // service does not know), or keeps no change time of its own.
    kStatusMayBeStale,
    // No file could be made there (read only for this user, say).
    kNoScratchFile,
  };
  // A moment on the clock that stamps the times of the files in a directory,
  // in nanoseconds since the Unix epoch, and the device those files are on.
  struct DirectoryStamp {
    int64_t ns = 0;
    uint64_t device = 0;
    StampRefusal refused = StampRefusal::kStatusMayBeStale;
  };
  // A stamp taken now in the directory of dosPath: the change time that a
  // byte written there gets, on a private scratch file made for it and gone
  // at once. A file of that directory (on that device) whose change and
  // modification times are both older than the stamp was last written before
  // it; a write to it after the stamp gives it a change time no older than
  // the stamp, on whatever tick that file system's clock counts. A service
  // that cannot tell refuses.
  virtual DirectoryStamp StampDirectoryOf(std::string_view dosPath) {
    (void)dosPath;
    return {};
  }
};

}  // namespace torvex
