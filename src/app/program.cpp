#include "app/program.h"

namespace torvex {

int RunProgram(int, char**) { return 0; }

}  // namespace torvex
