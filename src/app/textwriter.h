// Writing the program's text files: the batch files it writes
// (SLIMPORT.BAT, SLEXPORT.BAT, KILLMSG.BAT, FSTEXPRT.BAT) and ECHOES.LST
// (textfile.h has what reading and writing share). A file is appended to,
// created, or replaced whole, or written into memory only for a dry run.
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

#include "app/textfile.h"
#include "platform/files.h"

namespace torvex {

struct TextWriter {
  FileService* files = nullptr;
  FileHandle handle = kNoHandle;
  bool isOpen = false;
  int64_t pos = 0;      // where the pending text goes
  std::string pending;  // text collected since the last flush
  // Writing a replacement: the name the file is put in place as when it is
  // closed (empty for files written in place).
  std::string installAs;
  std::string name;  // the DOS name it was opened under, for reports
  // Appending to a file others may have open: each transfer waits for the
  // nodes' momentary holds on it (NodeSafeStep in textwriter.cpp).
  bool shared = false;
  // Writing into memory only: flushes collect the text in `kept` and no
  // file is touched.
  bool inMemory = false;
  std::string kept;
};

// Opens f for writing into memory only: what would be written to the
// file named dosName collects in f.kept instead.
void OpenTextInMemory(std::string_view dosName, TextWriter& f);

// Opens an existing file for appending, as its only writer: while it is
// open, another program's open for appending is refused with code 5, as DOS
// refused a second open of a file in compatibility mode; the lock that says
// so is one no BBS node ever meets. Every read and write of the file waits
// for a node's momentary hold on it (a whole-file flock as dosemu2 takes
// around each transfer, or a region lock over the bytes concerned) as the
// shared data files' reads wait, 121 attempts 9 ticks apart, and then fails
// with code 33 or 5, the stderr line naming what holds it. Appending starts
// at its end; when the last 128 bytes of the file hold a character 26, the
// file is cut at the first such mark there and appending starts at the cut.
// Returns false, with f left closed, when the file does not exist (code 2);
// any other failure is RunError(code, place) and the file is left as it
// was.
bool OpenTextForAppend(FileService& fs, std::string_view dosName,
                       std::string_view place, TextWriter& f);

// Creates the file (an existing one is replaced) and opens it for writing at
// its start. A failure is RunError(code, place).
void CreateTextFile(FileService& fs, std::string_view dosName,
                    std::string_view place, TextWriter& f);

// Starts a file that replaces dosName whole: written under a private
// temporary file and put in place of dosName when closed (CloseText,
// InstallText, or the failure of a flush), so that a reader of dosName sees
// the old file or a whole new one. Where the directory refuses a new file,
// dosName itself is rewritten in place when it may be, and a line on
// stderr says so. A failure is RunError(code, place).
void CreateReplacement(FileService& fs, std::string_view dosName,
                       std::string_view place, TextWriter& f);

// Puts what has been flushed of a replacement in place and closes it; text
// not yet flushed is dropped. Harmless on a closed file; a failure is
// RunError(code, place).
void InstallText(TextWriter& f, std::string_view place);

// Opens for appending and, when the file does not exist, creates it first
// with `header` as its first line (no line at all when header is empty), and
// opens it again. The new file appears with its header line in one step, and
// never through a link; when another program makes it meanwhile, that file
// is the one opened. The file is left open for appending at its end.
void OpenOrCreateForAppend(FileService& fs, std::string_view dosName,
                           std::string_view header, std::string_view place,
                           TextWriter& f);

// Collects text, or one line followed by CR LF, for the next flush.
void WriteText(TextWriter& f, std::string_view text);
void WriteTextLine(TextWriter& f, std::string_view line);

// Writes the collected text. On failure the file is cut back to its length
// before this flush, then RunError(code, place).
void FlushText(TextWriter& f, std::string_view place);

// Flushes and closes (a replacement: puts it in place); harmless on a
// closed file. A failure is RunError(code, place).
void CloseText(TextWriter& f, std::string_view place);

}  // namespace torvex
