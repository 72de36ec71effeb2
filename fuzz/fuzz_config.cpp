// CONFIG.SL2 as the configuration module finds, tests and reads it.
//
// Input: a flags byte, then the file's bytes. Flags bit 0 puts the file in
// the directory BBS and names that directory through VUVUV (bit 1: with a
// closing backslash) instead of the current directory.
//
// Documented ends: 0, and 1 for a file of another size or a version below
// 200. Checked: a configuration that opens has the size and version the
// module tests for, hands its WaitMethod byte over unchanged, and CONFIG.SL2
// is never written.
#include <cstdint>
#include <string>

#include "bbs/config/config.h"
#include "env/env.h"
#include "harness.h"
#include "input.h"
#include "platform/runtime.h"

using namespace torvex;
using namespace torvex::fuzz;

namespace {

struct Input {
  uint8_t flags;
  std::string file;
  bool inVuvuv() const { return flags & 1; }
  std::string name() const {
    return inVuvuv() ? "BBS/CONFIG.SL2" : "CONFIG.SL2";
  }
};

Input Decode(const uint8_t* data, size_t size) {
  InputReader in(data, size);
  Input x;
  x.flags = in.Byte();
  x.file = std::string(in.Rest());
  return x;
}

void Child(const uint8_t* data, size_t size) {
  const Input x = Decode(data, size);
  Services& s = StartProgramModules({});
  if (x.inVuvuv()) s.env.vars["VUVUV"] = (x.flags & 2) ? "BBS\\" : "BBS";
  for (int round = 0; round < 2; ++round) {
    bool open = OpenConfig();
    Check(open == ConfigIsOpen(),
          "OpenConfig's result and ConfigIsOpen differ");
    if (open) {
      Check(x.file.size() == static_cast<size_t>(kConfigRecordSize),
            "a configuration of the wrong size was accepted");
      Check(ConfigVersion() >= 200, "a version below 200 was accepted");
      Check(GetWaitMethod() ==
                static_cast<uint8_t>(x.file[kConfigWaitMethodOffset]),
            "WaitMethod was not handed over unchanged");
      Check(
          DataPath().len == static_cast<uint8_t>(x.file[kConfigDataPathOffset]),
          "DataPath does not have its stored length");
    }
    CloseConfig();
    CloseConfig();
    Check(!ConfigIsOpen(), "CloseConfig left the file open");
  }
  Halt(0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  StartInProcess(Child);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Input x = Decode(data, size);
  ClearWorkDir();
  PutFile(x.name(), x.file);
  RunInChild(data, size, {0, 1});
  Check(GetFile(x.name()) == x.file, "CONFIG.SL2 was written");
  return 0;
}
