#include "platform/runtime.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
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
      {"exit code as the process would see it",
       {First},
       [] { Halt(0x1CB); },
       0xCB,
       "first "},
      {"run-time error",
       {First, Second},
       [] { RunError(203, "0000:0000"); },
       203,
       "second first "},
      {"halt inside a handler: the rest of the chain, its code",
       {First, StopsAgain, Second},
       [] { Halt(2); },
       7,
       "second stops first "},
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

void SaysItRan() { std::fputs("handlers ran\n", stderr); }

// stdout a pipe that is full and never read, and output still buffered for
// it: an interrupt ends the program at once, with the handlers run and
// 128 + the signal, instead of waiting for a reader in the last flush.
TEST(InterruptTest, EndsAtOnceWhenStdoutIsAFullPipe) {
  EXPECT_EXIT(
      {
        ResetRuntimeForTests();
        alarm(10);  // a flush that waits is killed by SIGALRM, not passed
        int fds[2];
        if (pipe(fds) != 0) _exit(97);
        fcntl(fds[1], F_SETFL, O_NONBLOCK);
        char block[4096] = {};
        while (write(fds[1], block, sizeof block) > 0) {
        }
        fcntl(fds[1], F_SETFL, 0);
        dup2(fds[1], 1);
        InstallSignalHandlers();
        InstallExitHandler(SaysItRan);
        std::fputs("a line nobody reads", stdout);
        raise(SIGTERM);
        FatalLine("a fatal line still reaches stderr");
        PollSignals();
        _exit(98);
      },
      ::testing::ExitedWithCode(128 + SIGTERM),
      "a fatal line still reaches stderr\nhandlers ran\n");
}

// Past the file-size limit a write fails with EFBIG, as on a full disk; the
// program is not killed before its handlers can run.
TEST(InterruptTest, WritePastTheFileSizeLimitFails) {
  EXPECT_EXIT(
      {
        InstallSignalHandlers();
        struct rlimit lim {};
        lim.rlim_cur = lim.rlim_max = 8;
        if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(97);
        std::FILE* f = std::tmpfile();
        if (f == nullptr) _exit(96);
        char bytes[16] = {};
        ssize_t n = write(fileno(f), bytes, sizeof bytes);
        ssize_t again = write(fileno(f), bytes, sizeof bytes);
        _exit(n == 8 && again == -1 && errno == EFBIG ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace torvex
