// The fast-export pass of the real program with every lookup walking its
// chain from the bucket, as the plain lookup does: the "before" of the
// benchmark's table (bench/run --plain).
#include "app/program.h"
#include "bbs/msgbase/msgbase.h"

int main() {
  torvex::SetChainMemoryMode(torvex::ChainMemoryMode::kNever);
  char name[] = "torvex";
  char word[] = "EXPORT";
  char full[] = "--full";  // every file read, as the table's passes
  char* args[] = {name, word, full, nullptr};
  return torvex::RunProgram(3, args);
}
