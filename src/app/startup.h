// The program's start-up in its fixed order, the choice of mode by the
// command line, and the interactive part: title screen, main menu, closing.
#pragma once

#include <span>
#include <string_view>

namespace torvex {

struct Platform;

// One step of the program's start-up: a module started on its services.
struct ModuleStart {
  std::string_view module;
  void (*start)(const Platform& p);
};

// The program's start-up, in its one order, used by the program and by the
// harnesses of the tests and fuzzers alike:
//   1. the console: keyboard, screen and colours;
//   2. host detection: which multitasker hosts the program, the default
//      wait method;
//   3. the configuration state: the shared open mode, an empty BBS path;
//   4. the shared data files: last I/O error cleared, DOS version, exit
//      handler;
//   5. expanded memory; its exit handler releases what the program holds;
//   6. the block store; its exit handler deletes TEMPF.$$$;
//   7. the message base: CurrentBase closed, exit handler chained;
//   8. the subboard directory, only told which services to use: it resets
//      itself on its first open.
// Exit handlers run in reverse order of installation, so the console's
// (which puts the terminal back) is the last to run.
std::span<const ModuleStart> StartupOrder();

// Runs every step of StartupOrder.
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
