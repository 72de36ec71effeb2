// statfloor FILE...: the cost of looking at every file once. Stats each file
// named (as a pass that finds its files unchanged must) and prints the wall
// time the stats took, without the start of a process.
// statfloor -0 LIST: the same for the names in LIST, each ended by a NUL
// byte (find -print0), for more names than a command line holds.
#include <sys/stat.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> listed;
  std::vector<const char*> names;
  if (argc == 3 && std::strcmp(argv[1], "-0") == 0) {
    FILE* f = std::fopen(argv[2], "rb");
    if (f == nullptr) {
      std::perror(argv[2]);
      return 2;
    }
    std::string name;
    for (int c; (c = std::fgetc(f)) != EOF;) {
      if (c != '\0') {
        name.push_back(static_cast<char>(c));
      } else if (!name.empty()) {
        listed.push_back(name);
        name.clear();
      }
    }
    std::fclose(f);
    for (const std::string& n : listed) names.push_back(n.c_str());
  } else {
    for (int i = 1; i < argc; ++i) names.push_back(argv[i]);
  }
  int missing = 0;
  const double start = Now();
  for (const char* name : names) {
    struct stat st;
    if (stat(name, &st) != 0) ++missing;
  }
  std::printf("wall=%.6f files=%zu missing=%d\n", Now() - start, names.size(),
              missing);
  return missing == 0 ? 0 : 1;
}
