// Program entry: start-up of the modules in their fixed order, then the
// fast-export pass or the interactive menu.
#include "app/program.h"

int main(int argc, char** argv) { return torvex::RunProgram(argc, argv); }
