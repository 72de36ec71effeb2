// The program's entry: start-up in its fixed order, mode selection by the
// first command-line argument, the title screen, the main menu and closing.
#pragma once

namespace torvex {

int RunProgram(int argc, char** argv);

}  // namespace torvex
