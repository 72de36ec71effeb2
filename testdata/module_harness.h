// The program's modules started and stopped inside a test process, in the
// program's order of start-up, on services the test chooses (fakes, or the
// Linux ones on a temporary tree).
#pragma once

#include "platform/platform.h"
#include "platform/runtime.h"

namespace torvex::testdata {

// Forgets the exit handlers and the state of the subboard directory and of
// the fast-export pass left by an earlier test, installs `first` (when
// given) so that it runs last at a halt, then runs the program's start-up
// (StartModules, app/startup.h) on p's services.
void StartModulesInTest(const Platform& p, ExitHandler first = nullptr);

// Does what the modules' exit handlers do at a program's end, without ending
// the process, and forgets their state (and the host) for the next test.
void StopModulesInTest();

}  // namespace torvex::testdata
