#include "app/textwriter.h"

#include <cstdint>

#include "bbs/sharedfile/sharedfile.h"
#include "env/env.h"
#include "platform/report.h"
#include "platform/runtime.h"

namespace torvex {
namespace {

constexpr int64_t kMarkWindow = 128;

void Reset(TextWriter& f) { f = TextWriter{}; }

bool IsAccessConflict(int code) {
  return code == io::kAccessDenied || code == io::kLockViolation;
}

// Runs step, a transfer over [pos, pos + count) of a file the BBS's nodes
// may have open, as one step against them: under the file held shared (a
// node under dosemu2 holds it whole around each of its own transfers) and
// with no node's region lock over those bytes. A hold or a lock is
// momentary: waited for as a shared data file's read waits for it; the
// code that stands after the last attempt, or the step's own, is returned.
template <class Step>
int NodeSafeStep(FileService& fs, FileHandle h, int64_t pos, int64_t count,
                 Step step) {
  for (int attempt = 1;; ++attempt) {
    int code = fs.BeginTransfer(h);
    if (code == 0) {
      code =
          count > 0 ? fs.TestRegion(h, pos, static_cast<uint32_t>(count)) : 0;
      if (code == 0) code = step();
      fs.EndTransfer(h);
    }
    if (!IsAccessConflict(code) || attempt == kConflictAttempts) return code;
    WaitTicks(kConflictWaitTicks);
  }
}

// Where a DOS editor's end-of-file mark cuts the file: the first character
// 26 among the last 128 bytes, or the size when there is none.
int64_t AppendPoint(FileService& fs, FileHandle h, int64_t size, int* code) {
  int64_t start = size > kMarkWindow ? size - kMarkWindow : 0;
  char tail[kMarkWindow];
  uint32_t want = static_cast<uint32_t>(size - start);
  uint32_t done = 0;
  *code = fs.ReadAt(h, start, tail, want, &done);
  if (*code == 0 && done != want) *code = io::kReadPastEnd;
  if (*code != 0) return size;
  for (uint32_t i = 0; i < want; ++i)
    if (tail[i] == kEofMark) return start + i;
  return size;
}

// A temporary file for dosName could not be made: the host's reason is
// that of its directory, when the host gave this failure one (a name that
// cannot be mapped has its own).
std::string CreateFailure(const FileService& fs, std::string_view dosName,
                          int code) {
  HostFailure h = fs.Explain(dosName);
  if (HostFailure there = fs.Explain(); h.code != code && there.code == code) {
    h.cause = there.cause;
    h.code = code;
  }
  return FailureLine("cannot create", dosName, h, code);
}

}  // namespace

bool OpenTextForAppend(FileService& fs, std::string_view dosName,
                       std::string_view place, TextWriter& f) {
  Reset(f);
  FileHandle h = kNoHandle;
  int code = fs.Open(dosName, kOpenReadWriteDenyNone, &h);
  if (code == io::kFileNotFound) return false;
  if (code != 0)
    RunError(code, place, FailureLine(fs, "cannot open", dosName, code));
  code = fs.LockWriter(h);
  if (code != 0) {
    std::string detail = FailureLine(fs, "cannot open", h, dosName, code);
    fs.Close(h);
    RunError(code, place, detail);
  }
  int64_t size = 0;
  code = fs.Size(h, &size);
  int64_t at = size;
  // The tail that may hold a mark is read, and the file cut there, in one
  // step against the nodes.
  const int64_t tail = size > kMarkWindow ? size - kMarkWindow : 0;
  if (code == 0)
    code = NodeSafeStep(fs, h, tail, size - tail, [&] {
      int r = 0;
      at = AppendPoint(fs, h, size, &r);
      if (r == 0 && at < size) r = fs.Truncate(h, at);
      return r;
    });
  if (code != 0) {
    std::string detail = FailureLine(fs, "cannot append to", h, dosName, code);
    fs.Close(h);
    RunError(code, place, detail);
  }
  f.files = &fs;
  f.handle = h;
  f.isOpen = true;
  f.pos = at;
  f.name.assign(dosName);
  f.shared = true;
  return true;
}

void CreateTextFile(FileService& fs, std::string_view dosName,
                    std::string_view place, TextWriter& f) {
  Reset(f);
  FileHandle h = kNoHandle;
  int code = fs.Create(dosName, &h);
  if (code != 0)
    RunError(code, place, FailureLine(fs, "cannot create", dosName, code));
  f.files = &fs;
  f.handle = h;
  f.isOpen = true;
  f.name.assign(dosName);
}

void OpenTextInMemory(std::string_view dosName, TextWriter& f) {
  Reset(f);
  f.isOpen = true;
  f.inMemory = true;
  f.name.assign(dosName);
}

void OpenOrCreateForAppend(FileService& fs, std::string_view dosName,
                           std::string_view header, std::string_view place,
                           TextWriter& f) {
  if (OpenTextForAppend(fs, dosName, place, f)) return;
  // The new file is made aside with its header and linked in under its
  // name only if no file of that name has appeared meanwhile: another run
  // appending to a file that has no header yet, or one header written over
  // another's entry, cannot happen. A file whose header could not be
  // written never appears: left empty, later runs would append entries to
  // it without its header.
  Reset(f);
  FileHandle h = kNoHandle;
  int code = fs.CreateTemp(dosName, &h);
  if (code != 0) RunError(code, place, CreateFailure(fs, dosName, code));
  if (!header.empty()) {
    std::string line = std::string(header) + "\r\n";
    uint32_t want = static_cast<uint32_t>(line.size());
    uint32_t done = 0;
    code = fs.WriteAt(h, 0, line.data(), want, &done);
    if (code == 0 && done != want) code = io::kDiskFull;
    if (code != 0) {
      std::string detail = FailureLine(fs, "cannot write", h, dosName, code);
      fs.DiscardTemp(h);
      RunError(code, place, detail);
    }
  }
  code = fs.InstallTemp(h, dosName, false);
  if (code != 0 && code != io::kFileExists)
    RunError(code, place,
             FailureLine(fs, "cannot put in place", dosName, code));
  // A file that vanished between the create and this open is a failure to
  // open, not a reason to loop.
  if (!OpenTextForAppend(fs, dosName, place, f))
    RunError(io::kFileNotFound, place,
             FailureLine(fs, "cannot open", dosName, io::kFileNotFound));
}

void CreateReplacement(FileService& fs, std::string_view dosName,
                       std::string_view place, TextWriter& f) {
  Reset(f);
  FileHandle h = kNoHandle;
  bool inPlace = false;
  int code = fs.CreateTempOrInPlace(dosName, &h, &inPlace);
  if (code != 0) RunError(code, place, CreateFailure(fs, dosName, code));
  // Where the directory refuses a new file, the file is rewritten in place,
  // as DOS rewrote it; said, since a reader may then see it half written.
  if (inPlace)
    FatalLine(FailureLine(fs, FileService::kRewrittenInPlace, dosName,
                          fs.Explain(dosName).code));
  f.files = &fs;
  f.handle = h;
  f.isOpen = true;
  f.installAs = std::string(dosName);
  f.name.assign(dosName);
}

void InstallText(TextWriter& f, std::string_view place) {
  if (!f.isOpen) return;
  if (f.inMemory) {
    Reset(f);
    return;
  }
  int code = f.installAs.empty()
                 ? f.files->Close(f.handle)
                 : f.files->InstallTemp(f.handle, f.installAs, true);
  std::string detail;
  if (code != 0)
    detail =
        f.installAs.empty()
            ? FailureLine(*f.files, "cannot close", f.handle, f.name, code)
            : FailureLine(*f.files, "cannot put in place", f.installAs, code);
  Reset(f);
  if (code != 0) RunError(code, place, detail);
}

void WriteText(TextWriter& f, std::string_view text) { f.pending.append(text); }

void WriteTextLine(TextWriter& f, std::string_view line) {
  f.pending.append(line);
  f.pending.append("\r\n");
}

void FlushText(TextWriter& f, std::string_view place) {
  if (!f.isOpen || f.pending.empty()) return;
  if (f.inMemory) {
    f.kept += f.pending;
    f.pending.clear();
    return;
  }
  uint32_t want = static_cast<uint32_t>(f.pending.size());
  uint32_t done = 0;
  auto write = [&] {
    int r = f.files->WriteAt(f.handle, f.pos, f.pending.data(), want, &done);
    return r == 0 && done != want ? io::kDiskFull : r;
  };
  int code =
      f.shared ? NodeSafeStep(*f.files, f.handle, f.pos, want, write) : write();
  if (code != 0) {
    std::string detail =
        FailureLine(*f.files, "cannot write", f.handle, f.name, code);
    // Never leave part of an entry behind: cut back to before this flush.
    // A replacement is put in place with what it held before.
    f.files->Truncate(f.handle, f.pos);
    if (f.installAs.empty())
      f.files->Close(f.handle);
    else
      f.files->InstallTemp(f.handle, f.installAs, true);
    Reset(f);
    RunError(code, place, detail);
  }
  f.pos += want;
  f.pending.clear();
}

void CloseText(TextWriter& f, std::string_view place) {
  if (!f.isOpen) return;
  FlushText(f, place);
  InstallText(f, place);
}

}  // namespace torvex
