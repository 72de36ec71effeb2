// FSTEXPRT.MEM, the fast-export pass's memory, as a pass loads it, asks it
// for an echo and writes it again.
//
// Input: the file's bytes.
//
// Nothing here ends the program. Checked: whatever the file holds, the pass
// that asked for an echo whose file it has not read (the input cannot hold
// the work directory's inode numbers) leaves FSTEXPRT.MEM as the empty
// memory, a whole file with no entry, and no temporary file.
#include <cstdint>
#include <string>

#include "app/passmemory.h"
#include "harness.h"

using namespace torvex;
using namespace torvex::fuzz;

namespace {

void Child(const uint8_t* data, size_t size) {
  Services& s = StartProgramModules(StartOptions());
  PutFile(kPassMemoryName,
          std::string(reinterpret_cast<const char*>(data), size));
  PutFile("GAMES.HDR", std::string(300, '\0'));
  PassMemory memory(s.files, true, true);
  memory.Load();
  RecalledEcho r;
  for (const char* name : {"GAMES", "games", ""})
    memory.RecallEcho(name, "GAMES.HDR", &r);
  memory.Save();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  StartInProcess(Child);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ClearWorkDir();
  RunInChild(data, size, {0});
  std::optional<std::string> memory = GetFile(kPassMemoryName);
  Check(memory.has_value() && memory->size() == 24,
        "FSTEXPRT.MEM is not the empty memory");
  Check(!FileStartingWith(std::string(kPassMemoryName) + ".~"),
        "the temporary file was left");
  return 0;
}
