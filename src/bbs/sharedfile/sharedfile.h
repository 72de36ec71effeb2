// BBS data files opened beside running BBS nodes: deny-none opens, positioned
// reads that wait and try again while another program holds the data, a
// repair of the handle's idea of the file size, fatal reports.
#pragma once

#include <cstdint>

#include "platform/files.h"
#include "platform/pstring.h"

namespace torvex {

class HostServices;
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
  uint8_t Header[12] = {};
};

enum class FileOp { kRead, kWrite };

// Start-up of the layer: LastIoError := 0, the DOS version read, the exit
// handler chained.
void SharedStartup(FileService& files, HostServices& host, Heap& heap);

int16_t LastIoError();

void InitShared(SharedFile& f);
void AssignName(SharedFile& f, const PString& name);
bool OpenShared(SharedFile& f);
void CloseShared(SharedFile& f);

// Transfers count bytes at a byte position, with the retries on access
// conflicts; a failure that remains ends the program (exit code 2).
void ReadAt(FileRecord& f, void* buffer, int32_t position, uint16_t count);
void WriteAt(FileRecord& f, const void* buffer, int32_t position,
             uint16_t count);

int32_t RecordPosition(const SharedFile& f, int32_t n);
int32_t RecordCount(SharedFile& f);
void ReadRecord(SharedFile& f, int32_t n, void* buffer);
void CommitFile(FileRecord& f);
void ReadSecondHeader(SharedFile& f, uint8_t block[12]);
int32_t SecondHeaderFirst(SharedFile& f);
int32_t SecondHeaderThird(SharedFile& f);
PString FileNameOf(const FileRecord& f);
// Prints "READ Error N on file NAME" (or WRITE) and ends with exit code 2.
[[noreturn]] void ReportFileError(const FileRecord& f, FileOp op,
                                  uint16_t code);

}  // namespace torvex
