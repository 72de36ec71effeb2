// The run-time layer: the exit-handler chain, the halt routine, the run-time
// error stop, fatal reports and interrupt signals.
//
// Every module that holds files or memory installs an exit handler at its
// start-up. At every end of the program, normal or fatal, the handlers run in
// reverse order of installation: the last installed first. A handler is taken
// off the chain before it runs, so the previous handler is "put back in place"
// and runs after it; a handler that stops the program itself (a fatal error
// during clean-up) lets the rest of the chain run all the same.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string_view>

namespace torvex {

using ExitHandler = void (*)();

// Chains h in front of the handlers installed before it.
void InstallExitHandler(ExitHandler h);

// Ends the program with the given exit code after running the exit handlers.
[[noreturn]] void Halt(int code);

// The run-time error of an allocation the heap cannot give.
constexpr int kHeapOverflow = 203;

// The run-time error stop: runs the exit handlers, then reports
// "Runtime error N at PLACE." on stderr and ends with exit code N.
[[noreturn]] void RunError(int code, std::string_view place);
// The same, with one more line after the report that says which file and
// what the host said (a FailureLine); nothing more when detail is empty.
[[noreturn]] void RunError(int code, std::string_view place,
                           std::string_view detail);

// Writes one line of a fatal report on stderr, after flushing stdout.
// In a log that takes both streams, the line must not run on from a line of
// the screen that is still open: the console hands in, with
// SetOpenLineCloser, what ends such a line, and this calls it first.
void FatalLine(std::string_view line);
void SetOpenLineCloser(void (*closer)());

// Interrupt signals (SIGINT, SIGTERM, SIGHUP, SIGQUIT) are only noted when
// they arrive and acted on at the next safe point: waits, console reads and
// file transfers call PollSignals, which halts with 128 + the signal number.
// A Halt(0) with a signal pending ends with 128 + the signal as well.
// SIGPIPE and SIGXFSZ are ignored: a write to a pipe nobody reads any more,
// or past the file-size limit, fails as a write to a full disk does.
void InstallSignalHandlers();

// Installs a handler of another signal (job control) with SA_RESTART: a
// read or write the signal lands in goes on after it.
void InstallRestartingHandler(int sig, void (*handler)(int));

// Whether an interrupt signal has arrived in this run, acted on or not.
bool InterruptArrived();

// Once an interrupt has arrived, the way out must not wait on an output that
// nobody reads (stdout a full pipe, a terminal held by flow control): true
// when the stream's descriptor cannot take a byte now, and its buffered
// bytes are then dropped. Always false before an interrupt: output waits
// for a slow reader as it should.
bool OutputBlockedAfterInterrupt(std::FILE* stream);

// Points each of the descriptors 0, 1 and 2 that is closed at /dev/null, so
// that no file the program opens takes one of their numbers. Called first of
// all, before anything is opened.
void OpenStandardDescriptors();
void PollSignals();
int PendingSignal();  // 0 when none

// For a harness that runs the program many times in one process (the fuzz
// targets): while a trap is set, the end of the program, once the exit
// handlers have run, calls the trap with the exit code instead of ending the
// process. The trap must not return. nullptr: the process ends again.
using HaltTrap = void (*)(int code);
void SetHaltTrap(HaltTrap trap);

// For tests: forgets every handler and pending signal.
void ResetRuntimeForTests();

}  // namespace torvex
