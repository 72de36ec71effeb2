#include "app/textfile.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "bbs/sharedfile/sharedfile.h"
#include "env/env.h"
#include "platform/report.h"
#include "platform/runtime.h"

namespace torvex {
namespace {

constexpr int64_t kMarkWindow = 128;
constexpr uint32_t kReadBlock = 65536;

void Reset(TextFile& f) {
  f = TextFile{};
}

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
      code = count > 0 ? fs.TestRegion(h, pos, static_cast<uint32_t>(count)) : 0;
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

// Loads the block that holds f.pos; false at the end of the file.
bool Fill(TextFile& f, std::string_view place) {
  if (f.pos >= f.size) return false;
  if (f.pos >= f.bufStart && f.pos < f.bufStart + static_cast<int64_t>(f.buf.size()))
    return true;
  int64_t left = f.size - f.pos;
  uint32_t want = left < kReadBlock ? static_cast<uint32_t>(left) : kReadBlock;
  f.buf.resize(want);
  uint32_t done = 0;
  int code = f.files->ReadAt(f.handle, f.pos, f.buf.data(), want, &done);
  if (code != 0)
    RunError(code, place,
             FailureLine(*f.files, "cannot read", f.handle, f.name, code));
  f.buf.resize(done);
  f.bufStart = f.pos;
  if (done == 0) {
    // The file shrank under us: what is left of it is its end.
    f.size = f.pos;
    return false;
  }
  return true;
}

char At(const TextFile& f) { return f.buf[static_cast<size_t>(f.pos - f.bufStart)]; }

}  // namespace

bool OpenTextForAppend(FileService& fs, std::string_view dosName,
                       std::string_view place, TextFile& f) {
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
                    std::string_view place, TextFile& f) {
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

void OpenTextInMemory(std::string_view dosName, TextFile& f) {
  Reset(f);
  f.isOpen = true;
  f.inMemory = true;
  f.name.assign(dosName);
}

void OpenOrCreateForAppend(FileService& fs, std::string_view dosName,
                           std::string_view header, std::string_view place,
                           TextFile& f) {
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
    RunError(code, place, FailureLine(fs, "cannot put in place", dosName, code));
  // A file that vanished between the create and this open is a failure to
  // open, not a reason to loop.
  if (!OpenTextForAppend(fs, dosName, place, f))
    RunError(io::kFileNotFound, place,
             FailureLine(fs, "cannot open", dosName, io::kFileNotFound));
}

void CreateReplacement(FileService& fs, std::string_view dosName,
                       std::string_view place, TextFile& f) {
  Reset(f);
  FileHandle h = kNoHandle;
  bool inPlace = false;
  int code = fs.CreateTempOrInPlace(dosName, &h, &inPlace);
  if (code != 0) RunError(code, place, CreateFailure(fs, dosName, code));
  // Where the directory refuses a new file, the file is rewritten in place,
  // as DOS rewrote it; said, since a reader may then see it half written.
  if (inPlace)
    FatalLine(FailureLine(fs, FileService::kRewrittenInPlace, dosName, fs.Explain(dosName).code));
  f.files = &fs;
  f.handle = h;
  f.isOpen = true;
  f.installAs = std::string(dosName);
  f.name.assign(dosName);
}

void InstallText(TextFile& f, std::string_view place) {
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
    detail = f.installAs.empty()
                 ? FailureLine(*f.files, "cannot close", f.handle, f.name, code)
                 : FailureLine(*f.files, "cannot put in place", f.installAs, code);
  Reset(f);
  if (code != 0) RunError(code, place, detail);
}

void WriteText(TextFile& f, std::string_view text) { f.pending.append(text); }

void WriteTextLine(TextFile& f, std::string_view line) {
  f.pending.append(line);
  f.pending.append("\r\n");
}

void FlushText(TextFile& f, std::string_view place) {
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
  int code = f.shared ? NodeSafeStep(*f.files, f.handle, f.pos, want, write) : write();
  if (code != 0) {
    std::string detail = FailureLine(*f.files, "cannot write", f.handle, f.name, code);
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

void CloseText(TextFile& f, std::string_view place) {
  if (!f.isOpen) return;
  FlushText(f, place);
  InstallText(f, place);
}

int OpenTextForReading(FileService& fs, std::string_view dosName, TextFile& f) {
  Reset(f);
  FileHandle h = kNoHandle;
  int code = fs.Open(dosName, kOpenReadOnlyDenyNone, &h);
  if (code != 0) return code;
  int64_t size = 0;
  code = fs.Size(h, &size);
  if (code != 0) {
    fs.Close(h);
    return code;
  }
  f.files = &fs;
  f.handle = h;
  f.isOpen = true;
  f.size = size;
  f.name.assign(dosName);
  return 0;
}

void RewindText(TextFile& f) {
  f.pos = 0;
  f.buf.clear();
  f.bufStart = 0;
  f.heldSize = -1;
  f.lineStarts.clear();
  f.pairStart.clear();
  f.pairLines.clear();
  int64_t size = 0;
  if (f.isOpen && f.files->Size(f.handle, &size) == 0) f.size = size;
}

namespace {

constexpr size_t kPairs = 65536;

uint32_t PairAt(const char* p) {
  return (uint32_t{static_cast<unsigned char>(p[0])} << 8) |
         static_cast<unsigned char>(p[1]);
}

// Where the held text's lines start, up to its first mark, and the lines
// that hold each pair of characters. A line's pairs are taken over its
// bytes up to its line feed, the ones ReadTextLine keeps and more: every
// pair of the line it gives is among them.
void IndexHeldLines(TextFile& f) {
  const std::string_view text(f.buf);
  const size_t mark = text.find(kEofMark);
  const size_t end = mark == std::string_view::npos ? text.size() : mark;
  f.heldEnd = static_cast<int64_t>(end);
  for (size_t start = 0; start < end;) {
    const size_t nl = text.find('\n', start);
    f.lineStarts.push_back(static_cast<uint32_t>(start));
    start = nl == std::string_view::npos || nl >= end ? end : nl + 1;
  }
  if (f.heldEnd > kMaxPairedText) return;
  // Each line's pairs, once a line: counted, then listed.
  const uint32_t lines = static_cast<uint32_t>(f.lineStarts.size());
  std::vector<uint32_t> lastLine(kPairs, UINT32_MAX);
  auto eachPair = [&](auto&& take) {
    for (uint32_t li = 0; li < lines; ++li) {
      const size_t from = f.lineStarts[li];
      const size_t to = li + 1 < lines ? f.lineStarts[li + 1] : end;
      for (size_t i = from; i + 1 < to; ++i) {
        const uint32_t pair = PairAt(text.data() + i);
        if (lastLine[pair] == li) continue;
        lastLine[pair] = li;
        take(pair, li);
      }
    }
  };
  f.pairStart.assign(kPairs + 1, 0);
  eachPair([&](uint32_t pair, uint32_t) { ++f.pairStart[pair + 1]; });
  for (size_t k = 0; k < kPairs; ++k) f.pairStart[k + 1] += f.pairStart[k];
  f.pairLines.resize(f.pairStart[kPairs]);
  std::vector<uint32_t> next(f.pairStart.begin(), f.pairStart.end() - 1);
  lastLine.assign(kPairs, UINT32_MAX);
  eachPair([&](uint32_t pair, uint32_t li) { f.pairLines[next[pair]++] = li; });
}

}  // namespace

bool HoldTextWhole(TextFile& f, int64_t limit, std::string_view place) {
  if (!f.isOpen || f.pos != 0 || !f.buf.empty() || f.size > limit) return false;
  const uint32_t want = static_cast<uint32_t>(f.size);
  f.buf.resize(want);
  uint32_t done = 0;
  int code = want > 0 ? f.files->ReadAt(f.handle, 0, f.buf.data(), want, &done) : 0;
  if (code != 0)
    RunError(code, place,
             FailureLine(*f.files, "cannot read", f.handle, f.name, code));
  // A file that shrank under us ends where the read did.
  f.buf.resize(done);
  f.bufStart = 0;
  f.size = done;
  f.heldSize = f.size;
  IndexHeldLines(f);
  return true;
}

void RereadHeldText(TextFile& f) {
  f.pos = 0;
  // Whatever an end-of-file mark cut it to is cut again at the same place.
  f.size = f.heldSize;
}

bool TextEof(TextFile& f, std::string_view place) {
  if (!f.isOpen || !Fill(f, place)) return true;
  if (At(f) == kEofMark) {
    f.size = f.pos;  // nothing after the mark counts
    return true;
  }
  return false;
}

bool ReadTextLine(TextFile& f, PString& line, std::string_view place) {
  line.len = 0;
  if (TextEof(f, place)) return false;
  bool cr = false;  // a CR ended the last block and may yet belong to CR LF
  while (Fill(f, place)) {
    // Take the rest of the buffered block up to the next LF or mark at once.
    const char* base = f.buf.data() + (f.pos - f.bufStart);
    size_t avail = static_cast<size_t>(f.bufStart + static_cast<int64_t>(f.buf.size()) - f.pos);
    const void* lf = std::memchr(base, '\n', avail);
    size_t i = lf ? static_cast<size_t>(static_cast<const char*>(lf) - base) : avail;
    if (const void* m = std::memchr(base, kEofMark, i))
      i = static_cast<size_t>(static_cast<const char*>(m) - base);
    std::string_view chunk(base, i);
    bool ends = i < avail && base[i] == '\n';
    bool mark = i < avail && base[i] == kEofMark;
    if (cr && !(ends && chunk.empty())) line.Append('\r');
    cr = false;
    if (ends) {
      if (!chunk.empty() && chunk.back() == '\r') chunk.remove_suffix(1);
      line.Append(chunk);  // Append drops what does not fit in 255
      f.pos += static_cast<int64_t>(i) + 1;
      return true;
    }
    if (mark) {
      line.Append(chunk);
      f.pos += static_cast<int64_t>(i);
      f.size = f.pos;  // nothing after the mark counts
      return true;
    }
    if (!chunk.empty() && chunk.back() == '\r') {
      chunk.remove_suffix(1);
      cr = true;
    }
    line.Append(chunk);
    f.pos += static_cast<int64_t>(i);
  }
  if (cr) line.Append('\r');
  return true;
}

namespace {

bool LineHolds(const PString& line, std::string_view needle) {
  return !needle.empty() && line.View().find(needle) != std::string_view::npos;
}

// A needle with a line end, a CR or a mark in it can meet what reading a
// line changes (the CR dropped before LF, the mark); such needles, and
// needles too long for a line, are not searched for in the buffered text.
bool SearchableNeedle(std::string_view needle) {
  return !needle.empty() && needle.size() <= kMaxTextLine &&
         needle.find_first_of(std::string_view("\r\n\x1A", 3)) == std::string_view::npos;
}

// The buffered text from f.pos (which starts a line and lies in the block)
// up to a mark, if any: text past a mark is not in the file.
struct BufferedText {
  std::string_view text;
  bool toEnd;  // nothing of the file comes after it
};

BufferedText UnreadBufferedText(const TextFile& f) {
  const char* base = f.buf.data() + (f.pos - f.bufStart);
  // A file held whole knows where its mark is.
  if (f.heldSize >= 0)
    return {std::string_view(base, static_cast<size_t>(std::max<int64_t>(f.heldEnd - f.pos, 0))),
            true};
  const int64_t blockEnd = f.bufStart + static_cast<int64_t>(f.buf.size());
  const size_t avail = static_cast<size_t>(blockEnd - f.pos);
  const void* m = std::memchr(base, kEofMark, avail);
  const size_t limit = m ? static_cast<size_t>(static_cast<const char*>(m) - base) : avail;
  return {std::string_view(base, limit), m != nullptr || blockEnd >= f.size};
}

enum class BufferedSearch {
  kFound,        // the line that holds the needle is read into `line`
  kMovedOn,      // f.pos moved to the first line that may hold it
  kLineAcross,   // the next line runs past the buffered block
};

// Looks for the needle in the lines the buffered block holds whole.
BufferedSearch SearchBufferedLines(TextFile& f, std::string_view needle, PString& line,
                                   std::string_view place) {
  const BufferedText buffered = UnreadBufferedText(f);
  const std::string_view text = buffered.text;
  size_t from = 0;
  while (from < text.size()) {
    size_t at = text.find(needle, from);
    if (at == std::string_view::npos) break;
    size_t start = text.rfind('\n', at);
    start = start == std::string_view::npos ? 0 : start + 1;
    if (at - start + needle.size() <= kMaxTextLine) {
      // The line that holds it, read as ReadTextLine reads it.
      f.pos += static_cast<int64_t>(start);
      ReadTextLine(f, line, place);
      return BufferedSearch::kFound;
    }
    // Only past the 255 characters a line keeps: on to the next line.
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) break;
    from = end + 1;
  }
  if (buffered.toEnd) {
    f.pos += static_cast<int64_t>(text.size());  // a mark, or the end
    return BufferedSearch::kMovedOn;
  }
  size_t last = text.rfind('\n');
  if (last == std::string_view::npos) return BufferedSearch::kLineAcross;
  f.pos += static_cast<int64_t>(last + 1);
  return BufferedSearch::kMovedOn;
}

// The search in a held file whose pairs are listed, for a needle of two
// characters or more: only the lines that hold its rarest pair are read,
// from f.pos (a line's start) on. False when f is not such a file or f.pos
// starts no line: the search is then made the ordinary way.
bool SearchHeldLines(TextFile& f, std::string_view needle, PString& line,
                     std::string_view place, bool* found) {
  if (f.heldSize < 0 || f.pairStart.empty() || needle.size() < 2 ||
      f.pos >= f.heldEnd)
    return false;
  const auto at = std::lower_bound(f.lineStarts.begin(), f.lineStarts.end(),
                                   static_cast<uint32_t>(f.pos));
  if (at == f.lineStarts.end() || *at != f.pos) return false;
  const uint32_t fromLine = static_cast<uint32_t>(at - f.lineStarts.begin());
  uint32_t rarest = PairAt(needle.data());
  for (size_t i = 1; i + 1 < needle.size(); ++i) {
    const uint32_t pair = PairAt(needle.data() + i);
    if (f.pairStart[pair + 1] - f.pairStart[pair] <
        f.pairStart[rarest + 1] - f.pairStart[rarest])
      rarest = pair;
  }
  const auto first = f.pairLines.begin() + f.pairStart[rarest];
  const auto last = f.pairLines.begin() + f.pairStart[rarest + 1];
  for (auto li = std::lower_bound(first, last, fromLine); li != last; ++li) {
    f.pos = f.lineStarts[*li];
    if (ReadTextLine(f, line, place) && LineHolds(line, needle)) {
      *found = true;
      return true;
    }
  }
  // No line holds it: on to where the lines end, as reading them all would.
  f.pos = f.heldEnd;
  TextEof(f, place);
  line.len = 0;
  *found = false;
  return true;
}

}  // namespace

bool ReadTextLineHolding(TextFile& f, std::string_view needle, PString& line,
                         std::string_view place) {
  const bool searchable = SearchableNeedle(needle);
  if (bool found = false; searchable && SearchHeldLines(f, needle, line, place, &found))
    return found;
  for (;;) {
    if (TextEof(f, place)) {
      line.len = 0;
      return false;
    }
    if (searchable) {
      switch (SearchBufferedLines(f, needle, line, place)) {
        case BufferedSearch::kFound:
          return true;
        case BufferedSearch::kMovedOn:
          continue;
        case BufferedSearch::kLineAcross:
          break;
      }
    }
    // One line the ordinary way: across the end of the buffered block, or
    // for a needle that cannot be searched for.
    if (ReadTextLine(f, line, place) && LineHolds(line, needle)) return true;
  }
}

int PeekTextLines(const TextFile& f, PString* lines, int max) {
  if (!f.isOpen || f.pos < f.bufStart) return 0;
  const int64_t end = std::min<int64_t>(f.bufStart + static_cast<int64_t>(f.buf.size()), f.size);
  int64_t p = f.pos;
  int n = 0;
  while (n < max && p < end) {
    const char* base = f.buf.data() + (p - f.bufStart);
    const size_t avail = static_cast<size_t>(end - p);
    const char* nl = static_cast<const char*>(std::memchr(base, '\n', avail));
    if (nl == nullptr) break;
    size_t len = static_cast<size_t>(nl - base);
    const char* mark = static_cast<const char*>(std::memchr(base, kEofMark, len));
    if (mark != nullptr) break;
    if (len > 0 && base[len - 1] == '\r') --len;
    lines[n++] = PString(std::string_view(base, std::min(len, kMaxTextLine)));
    p += static_cast<int64_t>(nl - base) + 1;
  }
  return n;
}

}  // namespace torvex
