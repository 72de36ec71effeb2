// The program's own text files: the batch files it writes (SLIMPORT.BAT,
// SLEXPORT.BAT, KILLMSG.BAT, FSTEXPRT.BAT), ECHOES.LST, and the reading of
// ECHOES.LST and SLEXPORT.BAT line by line. 8-bit text, every line written
// ends in CR LF, no end-of-file mark is ever written. Built on FileService
// only, so tests may hand in a service that fails where they want.
//
// Failures: every failure to open (other than a missing file, which the
// caller is told of), create, read or write ends the program with the
// run-time error stop RunError(code, place); `place` names the operation
// that failed ("OpenBatchForAppend", "WriteFastExportBatch", ...), and the
// line after the report names the file, its host path and the host's text.
//
// Writing is buffered: WriteText/WriteTextLine only collect text, and
// FlushText (or CloseText) writes everything collected since the last flush
// in one transfer. When that transfer fails the file is cut back to its
// length before it, so a batch entry that is flushed as a whole is either
// wholly in the file or not at all.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/pstring.h"

namespace torvex {

// The longest line ReadTextLine hands back; longer lines are cut.
constexpr size_t kMaxTextLine = 255;
// The largest held text whose lines are listed by the pairs of characters
// they hold (four bytes of list a pair in a line).
constexpr int64_t kMaxPairedText = 2 << 20;
// The end-of-file mark of DOS text files.
constexpr char kEofMark = 26;

struct TextFile {
  FileService* files = nullptr;
  FileHandle handle = kNoHandle;
  bool isOpen = false;
  int64_t pos = 0;       // writing: where the pending text goes; reading: next byte
  int64_t size = 0;      // reading: the file's size when opened (or the mark's place)
  std::string pending;   // writing: text collected since the last flush
  // Writing a replacement: the name the file is put in place as when it is
  // closed (empty for files written in place).
  std::string installAs;
  std::string name;      // the DOS name it was opened under, for reports
  // Appending to a file others may have open: each transfer waits for the
  // nodes' momentary holds on it (NodeSafeStep in textfile.cpp).
  bool shared = false;
  // Writing into memory only: flushes collect the text in `kept` and no
  // file is touched.
  bool inMemory = false;
  std::string kept;
  // Reading: a block of the file starting at bufStart.
  std::string buf;
  int64_t bufStart = 0;
  // Reading a file held whole in buf (HoldTextWhole): its size then; -1
  // when it is not held. Its lines up to the first mark (or the end,
  // heldEnd): where each starts and, for every pair of characters, the
  // lines that hold it (pairLines[pairStart[pair]] on, in order), so that a
  // search reads only the lines that may hold what it looks for. No pairs
  // for a text above kMaxPairedText.
  int64_t heldSize = -1;
  int64_t heldEnd = 0;
  std::vector<uint32_t> lineStarts;
  std::vector<uint32_t> pairStart;
  std::vector<uint32_t> pairLines;
};

// --- Writing ----------------------------------------------------------------

// Opens f for writing into memory only: what would be written to the
// file named dosName collects in f.kept instead.
void OpenTextInMemory(std::string_view dosName, TextFile& f);

// Opens an existing file for appending, as its only writer: while it is
// open, another program's open for appending is refused with code 5, as DOS
// refused a second open of a file in compatibility mode; the lock that says
// so is one no BBS node ever meets. Every read and write of the file waits
// for a node's momentary hold on it (a whole-file flock as dosemu2 takes
// around each transfer, or a region lock over the bytes concerned) as the
// shared data files' reads wait, 121 attempts 9 ticks apart, and then fails
// with code 33 or 5, the stderr line naming what holds it. Appending starts
// at its end; when
// the last 128 bytes of the file hold a character 26, the file is cut at the
// first such mark there and appending starts at the cut. Returns false, with
// f left closed, when the file does not exist (code 2); any other failure is
// RunError(code, place) and the file is left as it was.
bool OpenTextForAppend(FileService& fs, std::string_view dosName,
                       std::string_view place, TextFile& f);

// Creates the file (an existing one is replaced) and opens it for writing at
// its start. A failure is RunError(code, place).
void CreateTextFile(FileService& fs, std::string_view dosName,
                    std::string_view place, TextFile& f);

// Starts a file that replaces dosName whole: written under a private
// temporary file and put in place of dosName when closed (CloseText,
// InstallText, or the failure of a flush), so that a reader of dosName sees
// the old file or a whole new one. Where the directory refuses a new file,
// dosName itself is rewritten in place when it may be, and a line on
// stderr says so. A failure is RunError(code, place).
void CreateReplacement(FileService& fs, std::string_view dosName,
                       std::string_view place, TextFile& f);

// Puts what has been flushed of a replacement in place and closes it; text
// not yet flushed is dropped. Harmless on a closed file; a failure is
// RunError(code, place).
void InstallText(TextFile& f, std::string_view place);

// Opens for appending and, when the file does not exist, creates it first
// with `header` as its first line (no line at all when header is empty), and
// opens it again. The new file appears with its header line in one step, and
// never through a link; when another program makes it meanwhile, that file
// is the one opened. The file is left open for appending at its end.
void OpenOrCreateForAppend(FileService& fs, std::string_view dosName,
                           std::string_view header, std::string_view place,
                           TextFile& f);

// Collects text, or one line followed by CR LF, for the next flush.
void WriteText(TextFile& f, std::string_view text);
void WriteTextLine(TextFile& f, std::string_view line);

// Writes the collected text. On failure the file is cut back to its length
// before this flush, then RunError(code, place).
void FlushText(TextFile& f, std::string_view place);

// Flushes (writing files) and closes; harmless on a closed file. A failure
// is RunError(code, place).
void CloseText(TextFile& f, std::string_view place);

// --- Reading ----------------------------------------------------------------

// Opens an existing file for reading from its start (read only, deny none).
// Returns the DOS result code (0 when open); nothing is reported, the caller
// decides what a missing file means.
int OpenTextForReading(FileService& fs, std::string_view dosName, TextFile& f);

// Goes back to the file's start, as a reopen does.
void RewindText(TextFile& f);

// Reads the whole of a file just opened for reading into memory, in one
// transfer, when it holds at most `limit` bytes; false, with nothing read,
// when it is larger (or not open, or read from already). Lines are then
// taken from memory, and ReadTextLineHolding looks only at the lines that
// may hold the needle; a read failure is RunError(code, place).
bool HoldTextWhole(TextFile& f, int64_t limit, std::string_view place);

// Back to the start of a file held whole, reading nothing: the lines that
// follow are the ones the file held when HoldTextWhole read it.
void RereadHeldText(TextFile& f);

// True when no further line can be read: at the end of the file or at a
// character 26 (the text before a mark is the file's last text).
bool TextEof(TextFile& f, std::string_view place);

// Reads the next line. CR LF or LF ends a line (a CR not followed by LF is
// kept as a character); a line longer than 255 characters is cut to 255 and
// the rest of it dropped; a character 26 ends the file. At the end of the
// file it returns false and an empty line. A read failure is
// RunError(code, place).
bool ReadTextLine(TextFile& f, PString& line, std::string_view place);

// Reads lines as ReadTextLine does until one holds `needle`, and hands that
// line back; false, with an empty line, when the file ends first. The file
// is read, and left, exactly as a loop of ReadTextLine calls would read and
// leave it, but the lines in between are skipped by searching the buffered
// text for the needle instead of being taken one by one. An empty needle is
// found in no line.
bool ReadTextLineHolding(TextFile& f, std::string_view needle, PString& line,
                         std::string_view place);

// The next lines (up to max) that the text read so far already holds
// whole, as ReadTextLine would give them, without reading anything or
// moving on: for hints about what comes next. Returns how many.
int PeekTextLines(const TextFile& f, PString* lines, int max);

}  // namespace torvex
