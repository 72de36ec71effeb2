/*
 * Builds a configuration record as filler bytes with a few fields laid over them, then cuts or
 * extends it to the wanted size.
 */
#include "config_builder.h"

#include "bbs/layout/config_layout.h"

namespace torvex::testdata {

namespace layout = config_layout;

Bytes BuildConfig(const ConfigSpec& settings) {
  Bytes b(layout::kRecordSize, settings.filler);
  PutWord(b, layout::ConfigVersion.offset,
          static_cast<uint16_t>(settings.version));
  // Cut to the field's maximum so that a long path cannot overwrite what follows.
  PutPString(b, layout::DataPath.offset,
             settings.dataPath.substr(0, layout::kDataPathMax));
  b[layout::WaitMethod.offset] = settings.waitMethod;
  b.resize(settings.size, settings.filler);
  return b;
}

void WriteConfig(const std::string& hostPath, const ConfigSpec& settings) {
  WriteFile(hostPath, BuildConfig(settings));
}

}  // namespace torvex::testdata
