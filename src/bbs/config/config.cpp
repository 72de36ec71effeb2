#include "bbs/config/config.h"

#include <cstring>

#include "bbs/layout/config_layout.h"
#include "env/env.h"
#include "platform/byteorder.h"
#include "platform/environment.h"
#include "platform/exact_io.h"
#include "platform/files.h"
#include "platform/report.h"
#include "platform/runtime.h"

namespace torvex {
namespace {

namespace layout = config_layout;

constexpr char kConfigName[] = "CONFIG.SL2";
// Read-only plus archive: ordinary files always match.
constexpr int kConfigSearchAttr = kAttrReadOnly | kAttrArchive;
constexpr size_t kVuvuvMax = 60;
constexpr int kMinConfigVersion = 200;

FileService* g_files = nullptr;
Environment* g_env = nullptr;
bool g_configOpen = false;
FileHandle g_handle = kNoHandle;
int g_openMode = kOpenReadWriteDenyNone;
PString g_bbsPath;
uint8_t g_record[layout::kRecordSize];

// A directory name gets a closing backslash so that a file name can be
// appended; one that ends with a drive colon keeps none and so names that
// drive's current directory.
// A directory path gets a separator at its end before a file name is put
// after it. A path written with '/' alone (VUVUV=/srv/bbs) gets '/', so that
// the names shown in reports keep one kind of separator; one that already
// ends in either separator keeps its end.
void ApplyBackslashRule(PString& p) {
  if (p.Empty() || p.Last() == ':' || p.Last() == '\\' || p.Last() == '/')
    return;
  const std::string_view v = p.View();
  const bool slashesOnly = v.find('/') != std::string_view::npos &&
                           v.find('\\') == std::string_view::npos;
  p.Append(slashesOnly ? '/' : '\\');
}

PString ConfigPath() { return Concat(g_bbsPath, kConfigName); }

bool SearchConfig(FoundFile* found) {
  return g_files->Find(ConfigPath().View(), kConfigSearchAttr, found) == 0;
}

int16_t RecordVersion() {
  return static_cast<int16_t>(
      LoadU16LE(g_record + layout::ConfigVersion.offset));
}

// The report, and on the line after it the file and what is wrong with it.
[[noreturn]] void VersionMismatch(const std::string& cause) {
  FatalLine("Version mismatch -- Please run CONFIG program");
  HostFailure f = g_files->Explain(ConfigPath().View());
  f.cause = cause;
  FatalLine(FailureLine("cannot use", ConfigPath().View(), f, 0));
  CloseConfig();
  Halt(1);
}

}  // namespace

void ConfigStartup(FileService& files, Environment& env) {
  g_files = &files;
  g_env = &env;
  g_configOpen = false;
  g_handle = kNoHandle;
  g_openMode = kOpenReadWriteDenyNone;
  g_bbsPath = PString();
  std::memset(g_record, 0, sizeof g_record);
}

void ForgetConfig() {
  CloseConfig();
  g_openMode = kOpenReadWriteDenyNone;
  g_bbsPath = PString();
  std::memset(g_record, 0, sizeof g_record);
}

bool OpenConfig() {
  FoundFile found;
  ApplyBackslashRule(g_bbsPath);
  bool present = SearchConfig(&found);
  if (!present && g_bbsPath.Empty()) {
    std::optional<std::string> v = g_env->Get("VUVUV");
    g_bbsPath = v ? PString(*v) : PString();
    g_bbsPath.Cut(kVuvuvMax);
    ApplyBackslashRule(g_bbsPath);
    present = SearchConfig(&found);
  }
  bool result = false;
  if (present) {
    // Another size is another layout of the record: refused like an old
    // version.
    if (found.size != layout::kRecordSize)
      VersionMismatch("its size is " + std::to_string(found.size) +
                      " bytes, not the " + std::to_string(layout::kRecordSize) +
                      " of this version");
    FileHandle h = kNoHandle;
    // Only read: where the host refuses write access (mode 444, a
    // read-only mount) it is opened read only.
    int r = g_files->Open(ConfigPath().View(), g_openMode, &h);
    if (r == io::kAccessDenied && (g_openMode & kOpenAccessMask) != 0)
      r = g_files->Open(ConfigPath().View(), g_openMode & ~kOpenAccessMask, &h);
    if (r == 0) {
      g_handle = h;
      g_configOpen = true;
      ReadConfig();
      SetWaitMethod(g_record[layout::WaitMethod.offset]);
      if (RecordVersion() < kMinConfigVersion)
        VersionMismatch("it is of version " + std::to_string(RecordVersion()) +
                        ", older than " + std::to_string(kMinConfigVersion));
      result = true;
    }
  }
  if (!result) CloseConfig();
  return result;
}

void CloseConfig() {
  if (!g_configOpen) return;
  g_files->Close(g_handle);  // the result does not matter any more
  g_handle = kNoHandle;
  g_configOpen = false;
}

void ReadConfig() {
  std::memset(g_record, 0, sizeof g_record);
  // Reading a file that is not open is the run-time error "file not open".
  if (!g_configOpen) RunError(io::kFileNotOpen, "ReadConfig");
  int rc = ReadExactly(*g_files, g_handle, 0, g_record, layout::kRecordSize);
  if (rc != 0)
    RunError(rc, "ReadConfig",
             FailureLine(*g_files, "cannot read", g_handle, ConfigPath().View(),
                         rc));
}

int FileOpenMode() { return g_openMode; }
const PString& BbsPath() { return g_bbsPath; }
bool ConfigIsOpen() { return g_configOpen; }

PString DataPath() {
  return PStringFromBytes(g_record + layout::DataPath.offset,
                          layout::kDataPathMax);
}

int16_t ConfigVersion() { return RecordVersion(); }

const uint8_t* ConfigRecordBytes() { return g_record; }

}  // namespace torvex
