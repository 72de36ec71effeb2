// The shared data-file layer.
//
// SHARING AND LOCKING MODEL
//
// The BBS's data files (SUBBOARD.SL2, a subboard's .HDR file, ...) stay open
// in every running node of the BBS while this program reads them. The nodes
// are DOS programs, on DOS under a multitasker or in a DOS emulator on the
// same directory tree, and they coordinate through DOS file sharing:
//
//  * Every data file is opened read/write with deny-none sharing (DOS open
//    mode 42h). Opening with any deny mode would lock the nodes out of their
//    own files, or be refused while they hold them open. On Linux the mode is
//    a plain O_RDWR open; nothing is denied to anybody.
//
//  * A node that updates records takes a DOS region lock over them for the
//    moment of the update. This program only looks: it takes no locks itself.
//    It never needs to exclude a node, and a lock of its own would stop the
//    nodes, which do not expect one from a reader, for as long as a slow
//    read or an interrupted run held it. (On Linux it would also be fragile:
//    closing any descriptor of a file drops all of a process's classic POSIX
//    locks on it.)
//
//  * Before every positioned read or write the region is probed
//    (FileService::TestRegion). On Linux the nodes' DOS region locks are
//    POSIX byte-range locks, open-file-description locks under dosemu2 or
//    classic ones elsewhere; the probe is F_OFD_GETLK (F_GETLK where OFD
//    locks are missing) asking about an F_WRLCK over the region. Asking about
//    a write lock makes a read lock of another program count as well: DOS
//    region locks are exclusive, so whatever another program holds over any
//    byte of the region is a lock violation, code 33. Under DOS the transfer
//    itself fails with 33; on Linux, where locks are advisory, the probe is
//    what stands in for that refusal.
//
//  * dosemu2 runs each DOS read or write of a node under a flock(LOCK_EX)
//    of the whole file, and takes a DOS region lock under it too. A test
//    and the read after it are two calls, between which a node could lock
//    and write; so the two run under a flock(LOCK_SH) of our own
//    (FileService::BeginTransfer), taken without blocking and held for
//    that one transfer only: no node waits on it longer than one transfer,
//    and none can write the region between our test and our read. A node
//    inside its flock is a conflict like a region lock (33), waited for
//    below. Emulators that do not flock are not met by it at all.
//
//  * A lock is momentary, so 33, and 5 (access denied, which DOS sharing
//    reports for the same conflict), are not errors but "not yet": the
//    transfer is tried again after a 9-tick wait (about half a second, the
//    processor given to the host meanwhile), 121 attempts in all, about a
//    minute. A pending interrupt is acted on before every transfer and
//    between attempts. A wait past 5 s is said on stderr once (the file,
//    its host path, what holds it where the host can tell), and how it
//    ended. Only when the attempts are spent is the conflict
//    fatal. Any other error is fatal at once: "READ Error N on file NAME"
//    (or WRITE), exit code 2.
//
//  * A DOS handle keeps the file size it saw, so records a node appended
//    after our open lie beyond "end of file" for our handle and a read of
//    them comes back short (100). A fresh open sees the true size; the size
//    refresh opens the file a second time and, when that open reports more
//    bytes than our handle, copies the new tail through our handle, which
//    teaches the handle the new size. The read is then tried once more.
//
//  * The refresh writes into a live BBS data file, so it writes only when
//    the two sizes really differ, and then only the tail bytes it has just
//    read from the file itself. On Linux every descriptor sees the true size
//    and the tail is normally empty: a short read there means the data is
//    truly missing (a damaged file), and nothing is ever written back.
//
// LastIoError is the one piece of state shared between handles; the exit
// handler turns a last error that nobody cleared into advice for the
// operator.

#include "bbs/sharedfile/sharedfile.h"
#include "bbs/sharedfile/readahead.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "bbs/layout/datafile_layout.h"
#include "env/env.h"
#include "platform/byteorder.h"
#include "platform/exact_io.h"
#include "platform/heap.h"
#include "platform/report.h"
#include "platform/runtime.h"

namespace torvex {
namespace {

FileService* g_files = nullptr;
Heap* g_heap = nullptr;
int16_t g_lastIoError = 0;
DosVersionNumber g_dosVersion;

constexpr int kLockRetries = kConflictAttempts - 1;  // after the first attempt
constexpr int16_t kRetryWaitTicks = kConflictWaitTicks;
constexpr int16_t kExitWaitTicks = 4;
// A wait this long (5 s) is said on stderr, once, and how it ended.
constexpr int kLongWaitTicks = 91;
// The largest heap block the program was made for: a 16-bit size, less the
// allocator's own bookkeeping.
constexpr uint32_t kMaxTailPiece = 65520;
// The first DOS version with the commit service.
constexpr DosVersionNumber kCommitService{3, 30};

bool IsAccessConflict(int code) {
  return code == io::kAccessDenied || code == io::kLockViolation;
}

// Opens a BBS data file read/write, deny none; where the host refuses the
// write access (a file of mode 444, a read-only mount), read only, since
// the program never writes one but through the size refresh, which has
// nothing to write on a host where every handle sees the true size.
int OpenDataFile(std::string_view name, FileHandle* h) {
  int r = g_files->Open(name, kOpenReadWriteDenyNone, h);
  if (r == io::kAccessDenied) r = g_files->Open(name, kOpenReadOnlyDenyNone, h);
  return r;
}

// The region test and the transfer as one step against nodes that hold
// the whole file around each of theirs (BeginTransfer): no node can lock
// and write the region between the two.
int TestedTransfer(FileRecord& f, FileOp op, void* buffer, int32_t position,
                   uint16_t count) {
  int r = g_files->BeginTransfer(f.handle);
  if (r != 0) return r;
  r = g_files->TestRegion(f.handle, position, count);
  if (r == 0)
    r = op == FileOp::kRead
            ? ReadExactly(*g_files, f.handle, position, buffer, count)
            : WriteExactly(*g_files, f.handle, position, buffer, count);
  g_files->EndTransfer(f.handle);
  return r;
}

void Transfer(FileRecord& f, FileOp op, void* buffer, int32_t position,
              uint16_t count) {
  // Every transfer is a safe point for an interrupt: a pass that reads for a
  // long time without ever waiting (thousands of echoes, no node holding a
  // lock) still stops at once, and a signal that came while no wait was
  // running is not left unanswered until the program ends normally.
  PollSignals();
  g_lastIoError = 0;
  int retries = 0;
  bool first = true;
  bool told = false;  // the long wait was said
  for (;;) {
    // A position before the file's start (a record number outside the
    // 32-bit range comes out as one) reads nothing: a read past the end.
    int r = position < 0
                ? (op == FileOp::kRead ? io::kReadPastEnd : io::kDiskFull)
                : TestedTransfer(f, op, buffer, position, count);
    g_lastIoError = static_cast<int16_t>(r);
    bool refreshed = false;
    if (g_lastIoError == io::kReadPastEnd && first) {
      RefreshSize(f);  // leaves the second open's result in LastIoError
      refreshed = true;
    }
    bool conflict = IsAccessConflict(g_lastIoError);
    if (conflict) {
      WaitTicks(kRetryWaitTicks);
      ++retries;
      if (retries * kRetryWaitTicks >= kLongWaitTicks && !told) {
        // Said once: which file, and who holds it where the host can tell.
        FatalLine(FailureLine(*g_files, "waiting for", f.handle, f.name.View(),
                              g_lastIoError));
        told = true;
      }
    }
    first = false;
    if (!refreshed && !(conflict && retries <= kLockRetries)) break;
    PollSignals();
  }
  if (told) {
    // Waited ticks in seconds (18.2 ticks a second), rounded.
    const int seconds = (retries * kRetryWaitTicks * 10 + 91) / 182;
    FatalLine("torvex: the wait for " + std::string(f.name.View()) +
              " ended after " + std::to_string(seconds) + " s: " +
              (g_lastIoError == 0                ? "the lock was let go"
               : IsAccessConflict(g_lastIoError) ? "still locked, given up"
                                                 : "another failure"));
  }
  if (g_lastIoError != 0)
    ReportFileError(f, op, static_cast<uint16_t>(g_lastIoError));
}

void SharedExit() {
  int code = g_lastIoError;
  if (code != 0) FatalLine("I/O Error Code = " + std::to_string(code));
  if (code == io::kTooManyOpenFiles) {
    FatalLine(
        "This error may be due to lack of file handles. Increase the FILES= "
        "statement");
    FatalLine("in your CONFIG.SYS file, reboot your system and try again.");
    FatalLine("");
  }
  if (code == io::kReadPastEnd) {
    FatalLine(
        "This error usually indicates that a data file is corrupt. If the "
        "error occured");
    FatalLine(
        "on a message subboard or file area, use the CONFIG program to "
        "repair the area.");
    FatalLine(
        "If it occured on the User or Alias file, run User/Balance. If you "
        "cannot");
    FatalLine(
        "resolve the problem, try restoring the affected files from your "
        "last backup.");
    FatalLine("");
  }
  if (code != 0) WaitTicks(kExitWaitTicks);
}

}  // namespace

void SharedStartup(FileService& files, HostServices& host, Heap& heap) {
  g_files = &files;
  g_heap = &heap;
  g_lastIoError = 0;
  g_dosVersion = host.DosVersion();
  InstallExitHandler(SharedExit);
}

int16_t LastIoError() { return g_lastIoError; }
void ClearLastIoError() { g_lastIoError = 0; }
DosVersionNumber DosVersion() { return g_dosVersion; }

void InitShared(SharedFile& f) {
  f.file.handle = kNoHandle;
  f.file.open = false;
  f.file.recSize = 1;
  f.IsOpen = false;
  f.RecordSize = 0;
  f.FirstRecordPos = 0;
}

void AssignName(SharedFile& f, const PString& name) { f.file.name = name; }

bool OpenSharedLeavingHeader(SharedFile& f) {
  f.IsOpen = false;
  // Opening a record that is still open closes it first, as re-opening a
  // file variable always has; the old descriptor would otherwise leak.
  if (f.file.open) g_files->Close(f.file.handle);
  f.file.open = false;
  f.file.recSize = 1;
  FileHandle h = kNoHandle;
  int r = OpenDataFile(f.file.name.View(), &h);
  g_lastIoError = static_cast<int16_t>(r);
  if (r != 0) {
    f.file.handle = kNoHandle;
    return false;
  }
  f.file.handle = h;
  f.file.open = true;
  f.IsOpen = true;
  return true;
}

bool OpenShared(SharedFile& f) {
  if (!OpenSharedLeavingHeader(f)) return false;
  ReadSharedHeader(f);
  return true;
}

void ReadSharedHeader(SharedFile& f) {
  ReadAt(f.file, f.Header, 0, sizeof f.Header);
  TakeSharedHeader(f, f.Header);
}

void TakeSharedHeader(SharedFile& f, const uint8_t* bytes) {
  if (bytes != f.Header) std::memcpy(f.Header, bytes, sizeof f.Header);
  f.RecordSize = LoadU16LE(f.Header + datafile_layout::RecordSize.offset);
  f.FirstRecordPos =
      LoadI32LE(f.Header + datafile_layout::FirstRecordPos.offset);
}

void CloseShared(SharedFile& f) {
  if (!f.IsOpen) return;
  g_files->Close(f.file.handle);
  f.file.handle = kNoHandle;
  f.file.open = false;
  f.IsOpen = false;
}

void ReadAt(FileRecord& f, void* buffer, int32_t position, uint16_t count) {
  Transfer(f, FileOp::kRead, buffer, position, count);
}

void WriteAt(FileRecord& f, const void* buffer, int32_t position,
             uint16_t count) {
  // The write direction never writes into buffer.
  Transfer(f, FileOp::kWrite, const_cast<void*>(buffer), position, count);
}

int32_t RecordPosition(const SharedFile& f, int32_t n) {
  int64_t pos = static_cast<int64_t>(f.FirstRecordPos) +
                (static_cast<int64_t>(n) - 1) * f.RecordSize;
  if (pos > std::numeric_limits<int32_t>::max() ||
      pos < std::numeric_limits<int32_t>::min())
    return kUnaddressable;
  return static_cast<int32_t>(pos);
}

int32_t RecordCount(SharedFile& f) {
  int64_t size = 0;
  int r = g_files->Size(f.file.handle, &size);
  if (r != 0)
    RunError(r, "RecordCount",
             FailureLine(*g_files, "cannot size", f.file.handle,
                         f.file.name.View(), r));
  if (f.RecordSize == 0) {
    // No record can be counted in a file whose records have no size: the
    // header is damaged. Reported as a read past the end, so the operator
    // gets the advice on damaged data files.
    g_lastIoError = io::kReadPastEnd;
    ReportFileError(f.file, FileOp::kRead, io::kReadPastEnd,
                    "its header gives its records a size of 0");
  }
  int64_t count = (size - f.FirstRecordPos) / f.RecordSize;
  if (count > std::numeric_limits<int32_t>::max())
    return std::numeric_limits<int32_t>::max();
  if (count < std::numeric_limits<int32_t>::min())
    return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(count);
}

void ReadRecord(SharedFile& f, int32_t n, void* buffer) {
  ReadAt(f.file, buffer, RecordPosition(f, n), f.RecordSize);
}

void CommitFile(FileRecord& f) {
  bool commitService = g_dosVersion.major > kCommitService.major ||
                       (g_dosVersion.major == kCommitService.major &&
                        g_dosVersion.minor >= kCommitService.minor);
  if (commitService)
    g_files->Commit(f.handle);
  else
    g_files->DupClose(f.handle);
}

void ReadSecondHeader(SharedFile& f,
                      uint8_t block[datafile_layout::SecondHeader.width]) {
  ReadAt(f.file, block, datafile_layout::SecondHeader.offset,
         datafile_layout::SecondHeader.width);
}

int32_t SecondHeaderFirst(SharedFile& f) {
  uint8_t block[datafile_layout::SecondHeader.width];
  ReadSecondHeader(f, block);
  return LoadI32LE(block + datafile_layout::SecondHeaderFirst.offset);
}

int32_t SecondHeaderThird(SharedFile& f) {
  uint8_t block[datafile_layout::SecondHeader.width];
  ReadSecondHeader(f, block);
  return LoadI32LE(block + datafile_layout::SecondHeaderThird.offset);
}

PString FileNameOf(const FileRecord& f) { return f.name; }

void ReportFileError(const FileRecord& f, FileOp op, uint16_t code,
                     std::string_view cause) {
  std::string line = op == FileOp::kRead ? "READ" : "WRITE";
  line += " Error " + std::to_string(code) + " on file " + f.name.Str();
  HostFailure h = g_files->Explain(f.handle);
  if (!cause.empty()) {
    h.cause.assign(cause);
    h.code = code;
  }
  std::string detail =
      FailureLine(op == FileOp::kRead ? "cannot read" : "cannot write",
                  f.name.View(), h, code);
  FatalLine(line);
  FatalLine(detail);
  Halt(2);
}

void RefreshSize(FileRecord& f) {
  int64_t oldSize = 0;
  int r = g_files->Size(f.handle, &oldSize);
  if (r != 0)
    RunError(r, "RefreshSize",
             FailureLine(*g_files, "cannot size", f.handle, f.name.View(), r));

  FileRecord second;
  second.name = FileNameOf(f);
  r = OpenDataFile(second.name.View(), &second.handle);
  g_lastIoError = static_cast<int16_t>(r);
  if (r != 0) return;
  second.open = true;

  // The name may lead elsewhere by now (the BBS replaced the file by a
  // rename while we waited): bytes of another file are never copied into
  // ours, and the short read stands.
  bool same = false;
  r = g_files->SameFile(f.handle, second.handle, &same);
  if (r != 0) RunError(r, "RefreshSize");
  if (!same) {
    g_files->Close(second.handle);
    return;
  }

  int64_t newSize = 0;
  r = g_files->Size(second.handle, &newSize);
  if (r != 0)
    RunError(r, "RefreshSize",
             FailureLine(*g_files, "cannot size", second.handle,
                         second.name.View(), r));
  // Positions of this layer are 32-bit, as DOS file positions are.
  if (newSize > std::numeric_limits<int32_t>::max())
    newSize = std::numeric_limits<int32_t>::max();
  if (newSize > oldSize) {
    // The heap block has a 16-bit size: a longer tail goes in pieces.
    int64_t tail = newSize - oldSize;
    uint32_t piece =
        tail < kMaxTailPiece ? static_cast<uint32_t>(tail) : kMaxTailPiece;
    void* buf = g_heap->Allocate(piece, "RefreshSize");
    for (int64_t pos = oldSize; pos < newSize; pos += piece) {
      uint16_t n =
          static_cast<uint16_t>(newSize - pos < piece ? newSize - pos : piece);
      ReadAt(second, buf, static_cast<int32_t>(pos), n);
      WriteAt(f, buf, static_cast<int32_t>(pos), n);
    }
    g_heap->Free(buf, piece);
  }

  r = g_files->Close(second.handle);
  if (r != 0)
    RunError(r, "RefreshSize",
             FailureLine(*g_files, "cannot close", second.handle,
                         second.name.View(), r));
}

bool TryReadAhead(FileRecord& f, void* buffer, int32_t position, uint32_t count,
                  uint32_t* got) {
  PollSignals();  // a safe point, as every transfer is
  *got = 0;
  if (position < 0 || g_files->BeginTransfer(f.handle) != 0) return false;
  bool read = g_files->TestRegion(f.handle, position, count) == 0 &&
              g_files->ReadAt(f.handle, position, buffer, count, got) == 0;
  g_files->EndTransfer(f.handle);
  return read;
}

bool TryReadAheadExactly(FileRecord& f, void* buffer, int32_t position,
                         uint32_t count) {
  PollSignals();
  if (position < 0 || g_files->BeginTransfer(f.handle) != 0) return false;
  bool read =
      g_files->TestRegion(f.handle, position, count) == 0 &&
      ReadExactly(*g_files, f.handle, position, buffer, count) == io::kOk;
  g_files->EndTransfer(f.handle);
  return read;
}

bool TryFileSize(FileRecord& f, int64_t* size) {
  *size = 0;
  return g_files->Size(f.handle, size) == 0;
}

bool TrySizeAtOpen(FileRecord& f, int64_t* size) {
  return g_files->SizeAtOpen(f.handle, size);
}

void AdviseFileReadSoon(const PString& dosName) {
  g_files->AdviseWillNeedFile(dosName.View());
}

bool IsInHostCache(FileRecord& f) { return g_files->IsCached(f.handle); }

void NoteReadFromCopy() {
  PollSignals();
  g_lastIoError = 0;
}

}  // namespace torvex
