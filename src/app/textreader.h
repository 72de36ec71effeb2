// Reading the program's text files line by line: ECHOES.LST, and
// SLEXPORT.BAT searched for the lines that name an echo (textfile.h has
// what reading and writing share).
//
// A file is read in blocks of 64 KiB, or held whole in memory
// (HoldTextWhole) when it is read again and again; either way its lines
// come out the same. Nothing is reported of an open that fails: the caller
// decides what a missing file means. A failure to read or close is
// RunError(code, place).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/textfile.h"
#include "platform/files.h"
#include "platform/pstring.h"

namespace torvex {

// The largest held text whose lines are listed by the pairs of characters
// they hold (four bytes of list a pair in a line).
constexpr int64_t kMaxPairedText = 2 << 20;

struct TextReader {
  FileService* files = nullptr;
  FileHandle handle = kNoHandle;
  bool isOpen = false;
  int64_t pos = 0;   // the next byte
  int64_t size = 0;  // the file's size when opened (or the mark's place)
  std::string name;  // the DOS name it was opened under, for reports
  // A block of the file starting at bufStart.
  std::string buf;
  int64_t bufStart = 0;
  // A file held whole in buf (HoldTextWhole): its size then; -1 when it is
  // not held. Its lines up to the first mark (or the end, heldEnd): where
  // each starts and, for every pair of characters, the lines that hold it
  // (pairLines[pairStart[pair]] on, in order), so that a search reads only
  // the lines that may hold what it looks for. No pairs for a text above
  // kMaxPairedText.
  int64_t heldSize = -1;
  int64_t heldEnd = 0;
  std::vector<uint32_t> lineStarts;
  std::vector<uint32_t> pairStart;
  std::vector<uint32_t> pairLines;
};

// Opens an existing file for reading from its start (read only, deny none).
// Returns the DOS result code (0 when open); nothing is reported, the caller
// decides what a missing file means.
int OpenTextForReading(FileService& fs, std::string_view dosName,
                       TextReader& f);

// Goes back to the file's start, as a reopen does.
void RewindText(TextReader& f);

// Reads the whole of a file just opened for reading into memory, in one
// transfer, when it holds at most `limit` bytes; false, with nothing read,
// when it is larger (or not open, or read from already). Lines are then
// taken from memory, and ReadTextLineHolding looks only at the lines that
// may hold the needle; a read failure is RunError(code, place).
bool HoldTextWhole(TextReader& f, int64_t limit, std::string_view place);

// Back to the start of a file held whole, reading nothing: the lines that
// follow are the ones the file held when HoldTextWhole read it.
void RereadHeldText(TextReader& f);

// True when no further line can be read: at the end of the file or at a
// character 26 (the text before a mark is the file's last text).
bool TextEof(TextReader& f, std::string_view place);

// Reads the next line. CR LF or LF ends a line (a CR not followed by LF is
// kept as a character); a line longer than 255 characters is cut to 255 and
// the rest of it dropped; a character 26 ends the file. At the end of the
// file it returns false and an empty line. A read failure is
// RunError(code, place).
bool ReadTextLine(TextReader& f, PString& line, std::string_view place);

// Reads lines as ReadTextLine does until one holds `needle`, and hands that
// line back; false, with an empty line, when the file ends first. The file
// is read, and left, exactly as a loop of ReadTextLine calls would read and
// leave it, but the lines in between are skipped by searching the buffered
// text for the needle instead of being taken one by one. An empty needle is
// found in no line.
bool ReadTextLineHolding(TextReader& f, std::string_view needle, PString& line,
                         std::string_view place);

// The next lines (up to max) that the text read so far already holds
// whole, as ReadTextLine would give them, without reading anything or
// moving on: for hints about what comes next. Returns how many.
int PeekTextLines(const TextReader& f, PString* lines, int max);

// Closes the file; harmless on a closed one. A failure is
// RunError(code, place).
void CloseText(TextReader& f, std::string_view place);

}  // namespace torvex
