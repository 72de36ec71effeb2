// The program's own text files: the batch files it writes (SLIMPORT.BAT,
// SLEXPORT.BAT, KILLMSG.BAT, FSTEXPRT.BAT) and ECHOES.LST, written through
// a TextWriter (textwriter.h), and ECHOES.LST and SLEXPORT.BAT, read line
// by line through a TextReader (textreader.h). This is what the two share.
//
// 8-bit text: every line written ends in CR LF, no end-of-file mark is ever
// written, and a mark read ends the text. Built on FileService only, so
// tests may hand in a service that fails where they want.
//
// Failures: every failure to create, read, write, close or put in place,
// and to open a file for writing (other than a missing file to append to,
// which the caller is told of), ends the program with the run-time error
// stop RunError(code, place). `place`, which every call that can fail
// takes, names the operation that failed ("OpenBatchForAppend",
// "WriteFastExportBatch", ...), and the line after the report names the
// file, its host path and the host's text. An open for reading reports
// nothing: it returns its code, and the caller decides what it means.
#pragma once

#include <cstddef>

namespace torvex {

// The longest line a TextReader hands back; longer lines are cut.
constexpr size_t kMaxTextLine = 255;
// The end-of-file mark of DOS text files.
constexpr char kEofMark = 26;

}  // namespace torvex
