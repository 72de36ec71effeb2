#include "platform/regular_open.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace torvex {
namespace {

// Tries of the look and the exclusive create when the name comes and goes
// between them.
constexpr int kCreateAttempts = 4;

// The directory of this process's descriptors (/proc/self/fd), kept open
// so that a reopen looks up one name instead of four; -1 where /proc is
// not mounted. A child of fork forgets its copy, which names its parent's
// descriptors (the copy itself is left alone: the child may have closed it
// and reused its number since).
constexpr int kFdDirUnopened = -2;
std::atomic<int> g_fdDir{kFdDirUnopened};
std::atomic<bool> g_forgetInChildSet{false};

void ForgetFdDirectory() {
  g_fdDir.store(kFdDirUnopened, std::memory_order_relaxed);
}

// Both the program's thread and the fetching one ask for it.
int FdDirectory() {
  int dir = g_fdDir.load(std::memory_order_acquire);
  if (dir != kFdDirUnopened) return dir;
  if (!g_forgetInChildSet.exchange(true))
    pthread_atfork(nullptr, nullptr, ForgetFdDirectory);
  const int mine = ::open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC);
  // Opened by both at once: the first kept, the other let go.
  if (g_fdDir.compare_exchange_strong(dir, mine, std::memory_order_acq_rel))
    return mine;
  if (mine >= 0) ::close(mine);
  return dir;
}

// The file behind the bare reference ref, opened with flags: through the
// process's descriptors in /proc, which reach the inode the reference
// holds; where /proc is not mounted, the path again, kept only when it
// still leads to the same file.
int Reopen(int ref, const char* path, int flags, const struct stat& seen) {
  const int dir = FdDirectory();
  if (dir >= 0) {
    char name[16];
    std::snprintf(name, sizeof name, "%d", ref);
    int fd = ::openat(dir, name, flags);
    if (fd >= 0 || errno != ENOENT) return fd;
  }
  int fd = ::open(path, flags | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat now {};
  if (fstat(fd, &now) != 0 || now.st_dev != seen.st_dev ||
      now.st_ino != seen.st_ino) {
    ::close(fd);
    errno = ENOENT;
    return -1;
  }
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// An open whose descriptor is then looked at: -1 with *err set when either
// fails.
int OpenAndStat(const char* path, int flags, mode_t perm, struct stat* st,
                int* err) {
  int fd = ::open(path, flags, perm);
  if (fd >= 0 && fstat(fd, st) == 0) return fd;
  *err = errno;
  if (fd >= 0) ::close(fd);
  return -1;
}

// The file the reference names, opened for what flags ask when it is a
// regular file.
int OpenReferenced(int ref, const char* path, int flags, struct stat* st,
                   int* err) {
  if (fstat(ref, st) != 0) {
    *err = errno;
    return -1;
  }
  if (!S_ISREG(st->st_mode)) {
    *err = S_ISDIR(st->st_mode) ? EISDIR : kNotRegularFile;
    return -1;
  }
  int fd = Reopen(ref, path, flags & ~(O_CREAT | O_EXCL | O_NOFOLLOW), *st);
  if (fd < 0) *err = errno;
  return fd;
}

}  // namespace

int OpenRegular(const char* path, int flags, mode_t perm, struct stat* st,
                int* err) {
  flags |= O_CLOEXEC | O_NOCTTY;
  *err = 0;
  // Only a new file, which is regular.
  if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL))
    return OpenAndStat(path, flags, perm, st, err);
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    int ref = ::open(path, O_PATH | O_CLOEXEC | (flags & O_NOFOLLOW));
    if (ref < 0 && errno == ENOENT && (flags & O_CREAT) != 0) {
      int fd = OpenAndStat(path, flags | O_EXCL, perm, st, err);
      if (fd >= 0 || *err != EEXIST) return fd;
      *err = 0;  // made meanwhile: look again
    }
    if (ref < 0) {
      *err = errno;
      return -1;
    }
    int fd = OpenReferenced(ref, path, flags, st, err);
    ::close(ref);
    return fd;
  }
  *err = EEXIST;
  return -1;
}

}  // namespace torvex
