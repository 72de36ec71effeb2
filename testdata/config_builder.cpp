#include "config_builder.h"

namespace torvex::testdata {

Bytes BuildConfig(const ConfigSpec& spec) {
  Bytes b(6858, spec.filler);
  PutWord(b, 61, static_cast<uint16_t>(spec.version));
  PutPString(b, 155, spec.dataPath.substr(0, 255));
  b[816] = spec.waitMethod;
  b.resize(spec.size, spec.filler);
  return b;
}

void WriteConfig(const std::string& hostPath, const ConfigSpec& spec) {
  WriteFile(hostPath, BuildConfig(spec));
}

}  // namespace torvex::testdata
