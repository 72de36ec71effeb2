// lockhold FILE OFFSET LENGTH SECONDS [ofd|posix] [read|write]
//
// Stands in for a BBS node that holds a region of a data file locked: takes
// a byte-range lock over [OFFSET, OFFSET + LENGTH) of the host file FILE,
// prints "locked" on stdout once it holds it, holds it for SECONDS (a decimal
// fraction is allowed) and exits 0. "ofd" (the default) takes an
// open-file-description lock, as dosemu2 does for a DOS region lock; "posix"
// a classic process lock. "write" (the default) locks exclusively, "read"
// shared. Exit code 1 on bad arguments, 2 when the file cannot be opened or
// the region locked.

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc == 2 &&
      (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::printf(
        "usage: lockhold FILE OFFSET LENGTH SECONDS [ofd|posix] [read|write]\n"
        "Holds a byte-range lock over [OFFSET, OFFSET + LENGTH) of FILE for\n"
        "SECONDS, as a BBS node does; prints \"locked\" once it holds it.\n");
    return 0;
  }
  if (argc < 5 || argc > 7) {
    std::fprintf(stderr,
                 "usage: lockhold FILE OFFSET LENGTH SECONDS [ofd|posix] "
                 "[read|write]\n");
    return 1;
  }
  bool ofd = true;
  bool shared = false;
  for (int i = 5; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "ofd")
      ofd = true;
    else if (a == "posix")
      ofd = false;
    else if (a == "read")
      shared = true;
    else if (a == "write")
      shared = false;
    else {
      std::fprintf(stderr, "lockhold: unknown word %s\n", argv[i]);
      return 1;
    }
  }
  char* end = nullptr;
  long long offset = std::strtoll(argv[2], &end, 10);
  if (*end != '\0' || offset < 0) return 1;
  long long length = std::strtoll(argv[3], &end, 10);
  if (*end != '\0' || length < 0) return 1;
  double seconds = std::strtod(argv[4], &end);
  if (*end != '\0' || seconds < 0) return 1;

  int fd = open(argv[1], shared ? O_RDONLY : O_RDWR);
  if (fd < 0) {
    std::fprintf(stderr, "lockhold: %s: %s\n", argv[1], std::strerror(errno));
    return 2;
  }
  struct flock fl {};
  fl.l_type = shared ? F_RDLCK : F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = offset;
  fl.l_len = length;
  fl.l_pid = 0;  // must be 0 for open-file-description locks
  int cmd = F_SETLKW;
#ifdef F_OFD_SETLKW
  if (ofd) cmd = F_OFD_SETLKW;
#else
  if (ofd) {
    std::fprintf(stderr, "lockhold: no open-file-description locks here\n");
    return 2;
  }
#endif
  while (fcntl(fd, cmd, &fl) != 0) {
    if (errno == EINTR) continue;
    std::fprintf(stderr, "lockhold: lock: %s\n", std::strerror(errno));
    return 2;
  }
  std::printf("locked\n");
  std::fflush(stdout);

  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(seconds);
  ts.tv_nsec =
      static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
  close(fd);
  return 0;
}
