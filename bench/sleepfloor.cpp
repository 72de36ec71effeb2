// sleepfloor SECONDS: what waiting costs on this host at its finest. Sleeps
// 1 ms at a time, as a wait gives the processor away, for SECONDS, and prints
// the wall time and the processor time that the sleeps alone took: the floor
// under the processor time of a lock wait.
#include <sys/resource.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>

namespace {

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  const timespec ms{0, 1000 * 1000};
  const double start = Now();
  while (Now() - start < seconds) nanosleep(&ms, nullptr);
  const double wall = Now() - start;
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  const double cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 +
                     ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
  std::printf("wall=%.6f cpu=%.6f\n", wall, cpu);
  return 0;
}
