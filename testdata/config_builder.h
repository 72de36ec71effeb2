// CONFIG.SL2 fixtures: the BBS's 6858-byte main configuration record with
// the fields the program reads (ConfigVersion at 61, DataPath at 155,
// WaitMethod at 816). Every other byte holds the filler.
#pragma once

#include <cstdint>
#include <string>

#include "builders.h"

namespace torvex::testdata {

struct ConfigSpec {
  int16_t version = 200;
  std::string dataPath;     // stored as a length byte and the characters
  uint8_t waitMethod = 1;
  size_t size = 6858;       // bytes written; fields beyond it are dropped
  uint8_t filler = 0;
};

Bytes BuildConfig(const ConfigSpec& settings);
// Writes BuildConfig(settings) to a host file, replacing it.
void WriteConfig(const std::string& hostPath, const ConfigSpec& settings);

}  // namespace torvex::testdata
