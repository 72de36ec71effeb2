// measure [-C DIR] [-o FILE] [-t SECONDS] [-e NAME=VALUE]... -- PROGRAM ARGS...
//
// Runs PROGRAM (searched in PATH) in DIR, with its standard output sent to
// FILE (default /dev/null) and standard input from /dev/null, stopped by
// SIGALRM (exit=142) after SECONDS if given, and prints one line on stdout:
//
//   wall=SECONDS user=SECONDS sys=SECONDS maxrss_kb=N read_kb=N exit=CODE
//
// The times and the peak resident set are the child's own, from wait4, so
// nothing of this wrapper is counted; read_kb is what the child's read
// calls returned in all (rchar of /proc/PID/io, taken once it has ended).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

double Seconds(const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; }

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

[[noreturn]] void Usage() {
  std::fprintf(
      stderr,
      "usage: measure [-C DIR] [-o FILE] [-t SECONDS] [-e NAME=VALUE]... -- "
      "PROGRAM ARGS...\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir, out = "/dev/null";
  unsigned limit = 0;
  std::vector<std::string> env;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (i + 1 >= argc) Usage();
    if (a == "-C")
      dir = argv[++i];
    else if (a == "-o")
      out = argv[++i];
    else if (a == "-t")
      limit = static_cast<unsigned>(std::atoi(argv[++i]));
    else if (a == "-e")
      env.push_back(argv[++i]);
    else
      Usage();
  }
  if (i >= argc) Usage();

  double start = Now();
  pid_t pid = fork();
  if (pid < 0) {
    std::perror("measure: fork");
    return 2;
  }
  if (pid == 0) {
    if (!dir.empty() && chdir(dir.c_str()) != 0) {
      std::perror("measure: chdir");
      _exit(127);
    }
    for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
    int in = open("/dev/null", O_RDONLY);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || o < 0) _exit(127);
    dup2(in, 0);
    dup2(o, 1);
    if (limit > 0) alarm(limit);
    execvp(argv[i], argv + i);
    std::perror("measure: exec");
    _exit(127);
  }
  // The child's read bytes, while it is a zombie still.
  long long readBytes = -1;
  siginfo_t si{};
  while (waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOWAIT) < 0) {
  }
  double wall = Now() - start;
  if (FILE* io =
          std::fopen(("/proc/" + std::to_string(pid) + "/io").c_str(), "r")) {
    char line[128];
    while (std::fgets(line, sizeof line, io) != nullptr)
      if (std::sscanf(line, "rchar: %lld", &readBytes) == 1) break;
    std::fclose(io);
  }
  int status = 0;
  rusage ru{};
  while (wait4(pid, &status, 0, &ru) < 0) {
  }
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::printf(
      "wall=%.6f user=%.6f sys=%.6f maxrss_kb=%ld read_kb=%lld exit=%d\n", wall,
      Seconds(ru.ru_utime), Seconds(ru.ru_stime), ru.ru_maxrss,
      readBytes < 0 ? -1 : readBytes / 1024, code);
  return 0;
}
