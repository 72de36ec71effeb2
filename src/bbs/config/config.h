// The BBS's main configuration record, CONFIG.SL2: found in the current
// directory or in the directory named by VUVUV, tested for its size and
// version, and read whole. Other modules take DataPath and WaitMethod from it.
#pragma once

#include <cstdint>

#include "platform/pstring.h"

namespace torvex {

class FileService;
class Environment;

constexpr int kConfigRecordSize = 6858;
constexpr int kConfigVersionOffset = 61;
constexpr int kConfigDataPathOffset = 155;
constexpr int kConfigWaitMethodOffset = 816;

// Start-up of the module: ConfigOpen := false, open mode := 0x42, BbsPath
// empty, the record zeroed.
void ConfigStartup(FileService& files, Environment& env);

// Finds, tests, opens and reads CONFIG.SL2; false when it cannot be found or
// opened. A configuration of another version ends the program (exit code 1).
bool OpenConfig();
void CloseConfig();
void ReadConfig();

// The program's open mode for existing files (0x42).
int FileOpenMode();
const PString& BbsPath();
// DataPath of the record: the directory of the BBS's shared data files, a
// prefix to which file names are appended directly.
PString DataPath();
const uint8_t* ConfigRecordBytes();

}  // namespace torvex
