// CONFIG.SL2 fixtures: the BBS's 6858-byte main configuration record with
// the fields the program reads (ConfigVersion, DataPath and WaitMethod, where
// bbs/layout/config_layout.h places them). Every other byte holds the filler.
#pragma once

#include <cstdint>
#include <string>

#include "bbs/layout/config_layout.h"
#include "builders.h"

namespace torvex::testdata {

struct ConfigSpec {
  int16_t version = 200;
  std::string dataPath;  // stored as a length byte and the characters
  uint8_t waitMethod = 1;
  size_t size = config_layout::kRecordSize;  // bytes written; fields beyond it
                                             // are dropped
  uint8_t filler = 0;
};

Bytes BuildConfig(const ConfigSpec& settings);
// Writes BuildConfig(settings) to a host file, replacing it.
void WriteConfig(const std::string& hostPath, const ConfigSpec& settings);

}  // namespace torvex::testdata
