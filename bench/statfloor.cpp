// statfloor FILE...: the cost of looking at every file once. Stats each file
// named (as a pass that finds its files unchanged must) and prints the wall
// time the stats took, without the start of a process.
#include <sys/stat.h>
#include <time.h>

#include <cstdio>

namespace {

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  const double start = Now();
  int missing = 0;
  for (int i = 1; i < argc; ++i) {
    struct stat st;
    if (stat(argv[i], &st) != 0) ++missing;
  }
  std::printf("wall=%.6f files=%d missing=%d\n", Now() - start, argc - 1, missing);
  return missing == 0 ? 0 : 1;
}
