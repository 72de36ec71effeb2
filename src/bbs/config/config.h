// The BBS's main configuration record, CONFIG.SL2: found in the current
// directory or in the directory named by VUVUV, tested for its size and
// version, and read whole. Other modules take DataPath and WaitMethod from it.
#pragma once

#include <cstdint>

#include "bbs/layout/config_layout.h"
#include "platform/pstring.h"

namespace torvex {

class FileService;
class Environment;

// The record's size and the places of its fields, from its layout.
constexpr int kConfigRecordSize = config_layout::kRecordSize;
constexpr int kConfigVersionOffset = config_layout::ConfigVersion.offset;
constexpr int kConfigDataPathOffset = config_layout::DataPath.offset;
constexpr int kConfigWaitMethodOffset = config_layout::WaitMethod.offset;

// Start-up of the module: ConfigOpen := false, open mode := 0x42, BbsPath
// empty, the record zeroed. The module keeps both services.
void ConfigStartup(FileService& files, Environment& env);

// Finds, tests, opens and reads CONFIG.SL2 and hands WaitMethod to the wait
// logic unchanged; false, with no message and the file closed, when it
// cannot be found or opened. The search looks in BbsPath (the current
// directory while empty) and, when that fails with BbsPath still empty, in
// the directory named by VUVUV (cut to 60 characters). A path that ends with
// a drive colon names that drive's current directory, which for a mapped
// drive is its root. A file whose size is not 6858 bytes, or whose
// ConfigVersion is below 200, ends the program: "Version mismatch -- Please
// run CONFIG program" on stderr, the file closed, exit code 1.
bool OpenConfig();
// Closes CONFIG.SL2 if the module holds it open; harmless otherwise.
void CloseConfig();
// Back to the state of start-up, with the services kept: CONFIG.SL2 closed,
// BbsPath empty (so the next OpenConfig looks in the current directory
// first), the record zeroed. A pass calls it at its start.
void ForgetConfig();
// Zero-fills the record, then reads it from the start of the open file. An
// I/O error (a short read is 100; no open file is 103) is the run-time error
// stop.
void ReadConfig();

// The program's open mode for existing files (0x42).
int FileOpenMode();
// The directory where CONFIG.SL2 was found ("" is the current directory),
// ending with a backslash or a drive colon once OpenConfig has run.
const PString& BbsPath();
bool ConfigIsOpen();
// DataPath of the record: the directory of the BBS's shared data files, a
// prefix to which file names are appended directly.
PString DataPath();
// ConfigVersion of the record (signed).
int16_t ConfigVersion();
const uint8_t* ConfigRecordBytes();

}  // namespace torvex
