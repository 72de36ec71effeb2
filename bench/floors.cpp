// benchfloor evict FILES...        evicts every file from the page cache and
//                                  checks that none of its pages stays
//                                  resident (exit 1 if one does)
// benchfloor stat FILES...         stats every file; prints wall=SECONDS
// benchfloor cat FILES...          reads every file through once, as `read 0`
//                                  does; prints wall=SECONDS
// benchfloor read AHEAD FILES...   reads every file through once, in order, in
//                                  256 KB blocks into a page-aligned buffer,
//                                  and before each file asks the kernel to
//                                  fetch the next AHEAD files
//                                  (POSIX_FADV_WILLNEED)
//
// The cold mode of bench/run evicts the scenario's files one by one before
// each run: the machine's cache as a whole is never dropped. The read is the
// floor of a pass over many files that prefetches ahead as it goes.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Pages of the file that are resident now, or -1 when it cannot be told.
long Resident(int fd, off_t size) {
  if (size == 0) return 0;
  void* map =
      mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return -1;
  const long page = sysconf(_SC_PAGESIZE);
  const size_t pages = (static_cast<size_t>(size) + page - 1) / page;
  std::vector<unsigned char> v(pages);
  long resident = -1;
  if (mincore(map, static_cast<size_t>(size), v.data()) == 0) {
    resident = 0;
    for (unsigned char c : v) resident += c & 1;
  }
  munmap(map, static_cast<size_t>(size));
  return resident;
}

int Evict(int argc, char** argv) {
  long left = 0;
  for (int i = 0; i < argc; ++i) {
    int fd = open(argv[i], O_RDONLY);
    if (fd < 0) {
      std::perror(argv[i]);
      return 2;
    }
    struct stat st {};
    fstat(fd, &st);
    long r = -1;
    // Dirty pages cannot be dropped: write them out first.
    fdatasync(fd);
    // A page the kernel holds for a moment (under writeback, or in a read
    // just finished) is dropped on a later try.
    for (int attempt = 0; attempt < 50 && r != 0; ++attempt) {
      if (attempt > 0) usleep(attempt < 5 ? 1000 : 20000);
      posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
      r = Resident(fd, st.st_size);
    }
    close(fd);
    if (r != 0) {
      std::fprintf(stderr, "benchfloor: %s: %ld pages still resident\n",
                   argv[i], r);
      left += r < 0 ? 1 : r;
    }
  }
  return left == 0 ? 0 : 1;
}

int Stat(int argc, char** argv) {
  double t0 = Now();
  struct stat st {};
  for (int i = 0; i < argc; ++i)
    if (stat(argv[i], &st) != 0) return 2;
  std::printf("wall=%.6f\n", Now() - t0);
  return 0;
}

int Read(int ahead, int argc, char** argv) {
  constexpr size_t kBlock = 256 * 1024;
  void* buf = nullptr;
  if (posix_memalign(&buf, 4096, kBlock) != 0) return 2;
  std::vector<int> fds(static_cast<size_t>(argc), -1);
  auto openAt = [&](int i) {
    if (fds[static_cast<size_t>(i)] < 0) {
      fds[static_cast<size_t>(i)] = open(argv[i], O_RDONLY);
      if (fds[static_cast<size_t>(i)] >= 0)
        posix_fadvise(fds[static_cast<size_t>(i)], 0, 0, POSIX_FADV_WILLNEED);
    }
    return fds[static_cast<size_t>(i)];
  };
  for (int i = 0; i < argc; ++i) {
    int fd = openAt(i);
    for (int k = i + 1; k <= i + ahead && k < argc; ++k) openAt(k);
    if (fd < 0) return 2;
    while (read(fd, buf, kBlock) > 0) {
    }
    close(fd);
  }
  std::free(buf);
  return 0;
}

int Cat(int argc, char** argv) {
  double t0 = Now();
  if (int code = Read(0, argc, argv); code != 0) return code;
  std::printf("wall=%.6f\n", Now() - t0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string what = argc > 1 ? argv[1] : "";
  if (what == "evict") return Evict(argc - 2, argv + 2);
  if (what == "stat") return Stat(argc - 2, argv + 2);
  if (what == "cat") return Cat(argc - 2, argv + 2);
  if (what == "read" && argc > 2)
    return Read(std::atoi(argv[2]), argc - 3, argv + 3);
  std::fprintf(
      stderr,
      "usage: benchfloor evict|stat|cat FILES... | read AHEAD FILES...\n");
  return 2;
}
