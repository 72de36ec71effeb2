// The program's start-up in its fixed order, the choice of mode by the
// command line, and the interactive part: title screen, main menu, closing.
#pragma once

#include <string_view>

namespace torvex {

struct Platform;
// Starts the modules in their fixed order; the console comes first, so its
// exit handler (which puts the terminal back) is the last to run.
void StartModules(const Platform& p);

// True when the command word (the first argument that is no option), its
// letters a to z folded to upper case, is the whole word EXPORT.
bool IsExportMode(int argc, char** argv);

// The title screen; continues after one line of input, whatever it holds.
void ShowTitleScreen(Platform& p);

// The main menu until choice 0 or the end of input; runs the dialogs.
void RunMainMenu(Platform& p);

// The closing line beneath the menu, then the start-up attribute back.
void ShowClosing(Platform& p);

}  // namespace torvex
