// BBS data files opened beside running BBS nodes: deny-none opens, positioned
// reads that wait and try again while another program holds the data, a
// repair of the handle's idea of the file size, fatal reports.
#pragma once

#include <cstdint>
#include <string_view>

#include "bbs/layout/datafile_layout.h"
#include "platform/files.h"
#include "platform/host.h"
#include "platform/pstring.h"

namespace torvex {

class Heap;

// The platform's record for an untyped file: handle, open state, record size
// (always 1 here) and the name the caller assigned.
struct FileRecord {
  FileHandle handle = kNoHandle;
  bool open = false;
  uint16_t recSize = 1;
  PString name;
};

struct SharedFile {
  FileRecord file;
  bool IsOpen = false;
  uint16_t RecordSize = 0;
  int32_t FirstRecordPos = 0;
  uint8_t Header[datafile_layout::kHeaderSize] = {};
};

enum class FileOp { kRead, kWrite };

// How long another program's hold on data is waited for: 121 attempts in
// all, a 9-tick wait (about half a second) after each failed one.
constexpr int kConflictAttempts = 121;
constexpr int16_t kConflictWaitTicks = 9;

// Start-up of the layer: LastIoError := 0, the DOS version read, the exit
// handler chained. The layer keeps the three services for every later call.
//
// The exit handler, when LastIoError is not 0, reports "I/O Error Code = N"
// on stderr, adds the advice for codes 4 (file handles) and 100 (a damaged
// data file), and waits 4 ticks so the operator can see it.
void SharedStartup(FileService& files, HostServices& host, Heap& heap);

// The layer's last I/O result: the open's result after OpenShared, the final
// result of the last ReadAt or WriteAt, 0 for success.
int16_t LastIoError();
// LastIoError := 0, as at start-up; a pass calls it at its start.
void ClearLastIoError();
// The DOS version read at start-up; 3.30 and later commit through the commit
// service, older versions by duplicating and closing the handle.
DosVersionNumber DosVersion();

// Marks the handle closed, RecordSize and FirstRecordPos 0.
void InitShared(SharedFile& f);
void AssignName(SharedFile& f, const PString& name);
// Opens the assigned file read/write, deny none (read only where the host
// refuses write access: the program never writes a BBS data file), and
// reads its 12-byte header (a shorter file is a READ error 100 and ends the
// program). False, with the open's code in LastIoError and nothing
// printed, when it fails.
bool OpenShared(SharedFile& f);
// OpenShared in two steps, for a caller that reads the header together with
// what follows it: the open, which leaves Header, RecordSize and
// FirstRecordPos alone, then either ReadSharedHeader (the header read as
// OpenShared reads it) or TakeSharedHeader (the header from the first 12
// bytes of a read the caller made at position 0).
bool OpenSharedLeavingHeader(SharedFile& f);
void ReadSharedHeader(SharedFile& f);
void TakeSharedHeader(SharedFile& f, const uint8_t* bytes);
// Closes, ignoring the result; nothing happens on a closed handle.
void CloseShared(SharedFile& f);

// Transfers count bytes at a byte position. A region another program holds
// locked (33) or an access denied (5) is tried 121 times with a 9-tick wait
// after each failure; a short read gets one size refresh and one repeat; a
// failure that remains, or any other, ends the program (exit code 2). A
// pending interrupt signal is acted on (PollSignals) before the transfer and
// between attempts.
void ReadAt(FileRecord& f, void* buffer, int32_t position, uint16_t count);
void WriteAt(FileRecord& f, const void* buffer, int32_t position,
             uint16_t count);

// FirstRecordPos + (n - 1) * RecordSize. A position outside the 32-bit
// range (a wild record number) comes out as kUnaddressable, where every
// transfer fails as a read past the end (READ Error 100), never a read of
// other bytes.
constexpr int32_t kUnaddressable = INT32_MIN;
int32_t RecordPosition(const SharedFile& f, int32_t n);
// (file size - FirstRecordPos) div RecordSize, truncated toward zero. A
// header with record size 0 marks a damaged file: "READ Error 100 on file
// NAME", exit code 2, and the exit handler's advice on damaged data files.
// A failed size query is the run-time error stop.
int32_t RecordCount(SharedFile& f);
void ReadRecord(SharedFile& f, int32_t n, void* buffer);
// Asks for the handle's buffers and directory entry to be written to disk;
// errors are ignored.
void CommitFile(FileRecord& f);
// Bytes 12 to 23 of the file, the file kind's own header.
void ReadSecondHeader(SharedFile& f,
                      uint8_t block[datafile_layout::SecondHeader.width]);
int32_t SecondHeaderFirst(SharedFile& f);  // the int32 at byte 12
int32_t SecondHeaderThird(SharedFile& f);  // the int32 at byte 20
PString FileNameOf(const FileRecord& f);
// Prints "READ Error N on file NAME" (or WRITE), then the line that names
// the file's host path and the cause (the host's, or `cause` when given),
// and ends with exit code 2.
[[noreturn]] void ReportFileError(const FileRecord& f, FileOp op, uint16_t code,
                                  std::string_view cause = {});

// Brings the handle's idea of the file size up to what a fresh open of the
// same file reports, by copying the new tail through the handle; used by
// ReadAt and WriteAt after a short read. LastIoError := the result of the
// second open. Only when the second open reaches the same file (device and
// inode) is anything copied. Failed size queries or close: the run-time
// error stop.
void RefreshSize(FileRecord& f);

}  // namespace torvex
