/*
 * Checks the order of the exit handlers and the code that reaches the trap. The trap throws, so
 * control comes back from calls that never return, and g_ran keeps the order in which the handlers
 * ran.
 */
#include "platform/runtime.h"

#include <gtest/gtest.h>

#include <string>

namespace torvex {
namespace {

std::string g_ran;
void First() { g_ran += "first "; }
void Second() { g_ran += "second "; }
// A handler that stops the program itself, as a fatal error during clean-up.
void StopsAgain() {
  g_ran += "stops ";
  // In the last case First is still on the chain: this inner Halt runs it and traps with 7, and
  // the throw unwinds the outer Halt(2) before it can finish.
  Halt(7);
}

struct Trapped {
  int code;
};
[[noreturn]] void Trap(int code) { throw Trapped{code}; }

template <typename End>
int EndTrapped(End end) {
  SetHaltTrap(Trap);
  // Stays -1 if the trap is never reached; a trapped code is 0 to 255.
  int code = -1;
  try {
    end();
  } catch (const Trapped& t) {
    code = t.code;
  }
  SetHaltTrap(nullptr);
  return code;
}

TEST(HaltTrapTest, EveryEndRunsTheHandlersLastFirstThenReachesTheTrap) {
  struct Case {
    const char* name;
    ExitHandler handlers[3];
    void (*end)();
    int code;
    const char* ran;
  } cases[] = {
      {"halt", {First, Second}, [] { Halt(3); }, 3, "second first "},
      {"exit code as the process would see it", {First}, [] { Halt(0x1CB); }, 0xCB,
       "first "},
      {"run-time error", {First, Second}, [] { RunError(203, "0000:0000"); }, 203,
       "second first "},
      {"halt inside a handler: the rest of the chain, its code", {First, StopsAgain, Second},
       [] { Halt(2); }, 7, "second stops first "},
  };
  for (const Case& c : cases) {
    ResetRuntimeForTests();
    g_ran.clear();
    for (ExitHandler h : c.handlers)
      if (h != nullptr) InstallExitHandler(h);
    EXPECT_EQ(EndTrapped(c.end), c.code) << c.name;
    EXPECT_EQ(g_ran, c.ran) << c.name;
  }
  ResetRuntimeForTests();
}

}  // namespace
}  // namespace torvex
