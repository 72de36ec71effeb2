#include "app/textreader.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/report.h"
#include "platform/runtime.h"

namespace torvex {
namespace {

constexpr uint32_t kReadBlock = 65536;

void Reset(TextReader& f) { f = TextReader{}; }

// Loads the block that holds f.pos; false at the end of the file.
bool Fill(TextReader& f, std::string_view place) {
  if (f.pos >= f.size) return false;
  if (f.pos >= f.bufStart &&
      f.pos < f.bufStart + static_cast<int64_t>(f.buf.size()))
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

char At(const TextReader& f) {
  return f.buf[static_cast<size_t>(f.pos - f.bufStart)];
}

}  // namespace

int OpenTextForReading(FileService& fs, std::string_view dosName,
                       TextReader& f) {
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

void RewindText(TextReader& f) {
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
void IndexHeldLines(TextReader& f) {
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

bool HoldTextWhole(TextReader& f, int64_t limit, std::string_view place) {
  if (!f.isOpen || f.pos != 0 || !f.buf.empty() || f.size > limit) return false;
  const uint32_t want = static_cast<uint32_t>(f.size);
  f.buf.resize(want);
  uint32_t done = 0;
  int code =
      want > 0 ? f.files->ReadAt(f.handle, 0, f.buf.data(), want, &done) : 0;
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

void RereadHeldText(TextReader& f) {
  f.pos = 0;
  // Whatever an end-of-file mark cut it to is cut again at the same place.
  f.size = f.heldSize;
}

bool TextEof(TextReader& f, std::string_view place) {
  if (!f.isOpen || !Fill(f, place)) return true;
  if (At(f) == kEofMark) {
    f.size = f.pos;  // nothing after the mark counts
    return true;
  }
  return false;
}

bool ReadTextLine(TextReader& f, PString& line, std::string_view place) {
  line.len = 0;
  if (TextEof(f, place)) return false;
  bool cr = false;  // a CR ended the last block and may yet belong to CR LF
  while (Fill(f, place)) {
    // Take the rest of the buffered block up to the next LF or mark at once.
    const char* base = f.buf.data() + (f.pos - f.bufStart);
    size_t avail = static_cast<size_t>(
        f.bufStart + static_cast<int64_t>(f.buf.size()) - f.pos);
    const void* lf = std::memchr(base, '\n', avail);
    size_t i =
        lf ? static_cast<size_t>(static_cast<const char*>(lf) - base) : avail;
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
         needle.find_first_of(std::string_view("\r\n\x1A", 3)) ==
             std::string_view::npos;
}

// The buffered text from f.pos (which starts a line and lies in the block)
// up to a mark, if any: text past a mark is not in the file.
struct BufferedText {
  std::string_view text;
  bool toEnd;  // nothing of the file comes after it
};

BufferedText UnreadBufferedText(const TextReader& f) {
  const char* base = f.buf.data() + (f.pos - f.bufStart);
  // A file held whole knows where its mark is.
  if (f.heldSize >= 0)
    return {std::string_view(base, static_cast<size_t>(std::max<int64_t>(
                                       f.heldEnd - f.pos, 0))),
            true};
  const int64_t blockEnd = f.bufStart + static_cast<int64_t>(f.buf.size());
  const size_t avail = static_cast<size_t>(blockEnd - f.pos);
  const void* m = std::memchr(base, kEofMark, avail);
  const size_t limit =
      m ? static_cast<size_t>(static_cast<const char*>(m) - base) : avail;
  return {std::string_view(base, limit), m != nullptr || blockEnd >= f.size};
}

enum class BufferedSearch {
  kFound,       // the line that holds the needle is read into `line`
  kMovedOn,     // f.pos moved to the first line that may hold it
  kLineAcross,  // the next line runs past the buffered block
};

// Looks for the needle in the lines the buffered block holds whole.
BufferedSearch SearchBufferedLines(TextReader& f, std::string_view needle,
                                   PString& line, std::string_view place) {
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
bool SearchHeldLines(TextReader& f, std::string_view needle, PString& line,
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

bool ReadTextLineHolding(TextReader& f, std::string_view needle, PString& line,
                         std::string_view place) {
  const bool searchable = SearchableNeedle(needle);
  if (bool found = false;
      searchable && SearchHeldLines(f, needle, line, place, &found))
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

int PeekTextLines(const TextReader& f, PString* lines, int max) {
  if (!f.isOpen || f.pos < f.bufStart) return 0;
  const int64_t end = std::min<int64_t>(
      f.bufStart + static_cast<int64_t>(f.buf.size()), f.size);
  int64_t p = f.pos;
  int n = 0;
  while (n < max && p < end) {
    const char* base = f.buf.data() + (p - f.bufStart);
    const size_t avail = static_cast<size_t>(end - p);
    const char* nl = static_cast<const char*>(std::memchr(base, '\n', avail));
    if (nl == nullptr) break;
    size_t len = static_cast<size_t>(nl - base);
    const char* mark =
        static_cast<const char*>(std::memchr(base, kEofMark, len));
    if (mark != nullptr) break;
    if (len > 0 && base[len - 1] == '\r') --len;
    lines[n++] = PString(std::string_view(base, std::min(len, kMaxTextLine)));
    p += static_cast<int64_t>(nl - base) + 1;
  }
  return n;
}

void CloseText(TextReader& f, std::string_view place) {
  if (!f.isOpen) return;
  int code = f.files->Close(f.handle);
  std::string detail;
  if (code != 0)
    detail = FailureLine(*f.files, "cannot close", f.handle, f.name, code);
  Reset(f);
  if (code != 0) RunError(code, place, detail);
}

}  // namespace torvex
