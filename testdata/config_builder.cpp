#include "config_builder.h"

namespace torvex::testdata {

Bytes BuildConfig(const ConfigSpec& settings) {
  Bytes b(6858, settings.filler);
  PutWord(b, 61, static_cast<uint16_t>(settings.version));
  PutPString(b, 155, settings.dataPath.substr(0, 255));
  b[816] = settings.waitMethod;
  b.resize(settings.size, settings.filler);
  return b;
}

void WriteConfig(const std::string& hostPath, const ConfigSpec& settings) {
  WriteFile(hostPath, BuildConfig(settings));
}

}  // namespace torvex::testdata
