#include "platform/fetch_ahead.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "platform/regular_open.h"

namespace torvex {
namespace {

using Length = uint16_t;
// A message is written in one piece, which a pipe keeps whole.
constexpr size_t kLongestPath = PIPE_BUF - sizeof(Length);

bool ReadFull(int fd, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// The thread: fetches every file named in the queue until its writing end
// is closed.
void* FetchLoop(void* arg) {
  const int fd = *static_cast<const int*>(arg);
  char path[PIPE_BUF + 1];
  Length len = 0;
  while (ReadFull(fd, &len, sizeof len) && len <= kLongestPath &&
         ReadFull(fd, path, len)) {
    path[len] = '\0';
    FetchFileNow(path);
  }
  return nullptr;
}

}  // namespace

void FetchFileNow(const char* hostPath) {
  // A regular file only, known before the open: a FIFO or device named here
  // is never opened.
  struct stat st {};
  int err = 0;
  int fd = OpenRegular(hostPath, O_RDONLY, 0, &st, &err);
  if (fd < 0) return;
  posix_fadvise(fd, 0, 0, POSIX_FADV_WILLNEED);
  ::close(fd);
}

FetchAhead::~FetchAhead() { Stop(); }

bool FetchAhead::Threaded() const { return running_ && owner_ == getpid(); }

bool FetchAhead::Start() {
  if (pipe2(queue_, O_CLOEXEC) != 0) {
    queue_[0] = queue_[1] = -1;
    return false;
  }
  // The program never waits on the queue: a full one is told at once.
  fcntl(queue_[1], F_SETFL, O_NONBLOCK);
  // Signals are the program's: the thread takes none of them.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const bool made =
      pthread_create(&thread_, nullptr, FetchLoop, &queue_[0]) == 0;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (!made) {
    ::close(queue_[0]);
    ::close(queue_[1]);
    queue_[0] = queue_[1] = -1;
    return false;
  }
  running_ = true;
  owner_ = getpid();
  return true;
}

void FetchAhead::Stop() {
  if (!running_) return;
  running_ = false;
  if (owner_ != getpid()) {
    // A child of fork: the thread is the parent's, and so is the queue;
    // this process only lets go of its copies of the descriptors.
    ::close(queue_[0]);
    ::close(queue_[1]);
    queue_[0] = queue_[1] = -1;
    return;
  }
  ::close(queue_[1]);  // the thread ends at the queue's end
  pthread_join(thread_, nullptr);
  ::close(queue_[0]);
  queue_[0] = queue_[1] = -1;
}

void FetchAhead::Fetch(const std::string& hostPath) {
  // A child made by fork has no thread of the parent's, and starts none of
  // its own (a short-lived child, as a fuzzing run's, gains nothing by it).
  const bool child = running_ && owner_ != getpid();
  if (!child && hostPath.size() <= kLongestPath && (running_ || Start())) {
    char msg[PIPE_BUF];
    const auto len = static_cast<Length>(hostPath.size());
    std::memcpy(msg, &len, sizeof len);
    // A message is its length and the path's bytes: no terminating zero.
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
    std::memcpy(msg + sizeof len, hostPath.data(), hostPath.size());
    const size_t n = sizeof len + hostPath.size();
    ssize_t w;
    do {
      w = ::write(queue_[1], msg, n);
    } while (w < 0 && errno == EINTR);
    if (w == static_cast<ssize_t>(n)) return;
  }
  FetchFileNow(hostPath.c_str());
}

}  // namespace torvex
