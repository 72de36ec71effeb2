#include "platform/runtime.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/shown_text.h"

namespace torvex {
namespace {

std::vector<ExitHandler>& Chain() {
  static std::vector<ExitHandler> chain;
  return chain;
}

// A program ended by signal N exits with 128 + N, as a shell reports it.
constexpr int kSignalExitBase = 128;

volatile sig_atomic_t g_signal = 0;
// An interrupt signal has arrived in this run; unlike g_signal, it stays set
// once the signal is acted on, for the rest of the way out.
volatile sig_atomic_t g_interrupted = 0;
void (*g_lineCloser)() = nullptr;
HaltTrap g_haltTrap = nullptr;

// Runs the handlers still on the chain, last installed first. Each one is
// taken off before it runs, so a Halt from inside a handler continues with
// the rest of the chain instead of running a handler twice.
void RunChain() {
  auto& chain = Chain();
  while (!chain.empty()) {
    ExitHandler h = chain.back();
    chain.pop_back();
    h();
  }
}

[[noreturn]] void Finish(int code) {
  if (!OutputBlockedAfterInterrupt(stdout)) std::fflush(stdout);
  if (!OutputBlockedAfterInterrupt(stderr)) std::fflush(stderr);
  if (g_haltTrap != nullptr) {
    g_haltTrap(code & 0xFF);
    std::abort();  // a trap must not return
  }
  _exit(code & 0xFF);
}

extern "C" void OnSignal(int sig) {
  if (g_signal == 0) g_signal = sig;
  g_interrupted = 1;
}

// Installs `handler` for sig; with restart, a call the signal lands in goes
// on afterwards instead of failing with EINTR.
void Handle(int sig, void (*handler)(int), bool restart) {
  struct sigaction sa = {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = restart ? SA_RESTART : 0;
  sigaction(sig, &sa, nullptr);
}

}  // namespace

void InstallExitHandler(ExitHandler h) { Chain().push_back(h); }

void SetHaltTrap(HaltTrap trap) { g_haltTrap = trap; }

void Halt(int code) {
  RunChain();
  // An interrupt that arrived while the program was ending (or during an
  // open that then failed) is still the reason it ends: never exit code 0.
  if (code == 0 && g_signal != 0) code = kSignalExitBase + g_signal;
  Finish(code);
}

void RunError(int code, std::string_view place) { RunError(code, place, {}); }

void RunError(int code, std::string_view place, std::string_view detail) {
  // The detail is the caller's, made before the handlers close anything.
  std::string keep(detail);
  RunChain();
  std::string line = "Runtime error " + std::to_string(code) + " at " +
                     std::string(place) + ".";
  FatalLine(line);
  if (!keep.empty()) FatalLine(keep);
  Finish(code);
}

void SetOpenLineCloser(void (*closer)()) { g_lineCloser = closer; }

void FatalLine(std::string_view line) {
  if (g_lineCloser != nullptr) g_lineCloser();
  if (!OutputBlockedAfterInterrupt(stdout)) std::fflush(stdout);
  if (OutputBlockedAfterInterrupt(stderr)) return;
  // A name in the line may come from a file; the host path and the host's
  // words are bytes as they are, but for control characters.
  std::string shown;
  AppendShownText(line, C1Bytes::kKept, &shown);
  shown += '\n';
  std::fwrite(shown.data(), 1, shown.size(), stderr);
  std::fflush(stderr);
}

void InstallSignalHandlers() {
  // No SA_RESTART: a read, a wait or a write to stdout that blocks returns
  // EINTR at the signal, so the program ends at the first one.
  Handle(SIGINT, OnSignal, false);
  Handle(SIGTERM, OnSignal, false);
  Handle(SIGHUP, OnSignal, false);
  // Ctrl-\ at a terminal: the same orderly end as Ctrl-C, not a core dump
  // with the terminal left raw.
  Handle(SIGQUIT, OnSignal, false);
  signal(SIGPIPE, SIG_IGN);
  // A write past the file-size limit fails with EFBIG, as on a full disk,
  // instead of killing the program before its exit handlers run.
  signal(SIGXFSZ, SIG_IGN);
}

void InstallRestartingHandler(int sig, void (*handler)(int)) {
  Handle(sig, handler, true);
}

bool InterruptArrived() { return g_interrupted != 0; }

bool OutputBlockedAfterInterrupt(std::FILE* stream) {
  if (g_interrupted == 0) return false;
  struct pollfd p = {fileno(stream), POLLOUT, 0};
  if (poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0) return false;
  __fpurge(stream);
  return true;
}

void OpenStandardDescriptors() {
  // A closed 0, 1 or 2 would be the number the next open receives: a batch
  // file would then take the fatal reports meant for stderr.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int n = open("/dev/null", O_RDWR);
    if (n >= 0 && n != fd) {
      dup2(n, fd);
      close(n);
    }
  }
}

int PendingSignal() { return g_signal; }

void PollSignals() {
  int sig = g_signal;
  if (sig != 0) {
    g_signal = 0;
    Halt(kSignalExitBase + sig);
  }
}

void ResetRuntimeForTests() {
  Chain().clear();
  g_lineCloser = nullptr;
  g_signal = 0;
  g_interrupted = 0;
}

}  // namespace torvex
