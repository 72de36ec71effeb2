// Files fetched from the disk ahead of their reads, on a thread of the
// service's own: the host's share of a hint (room in its cache for every
// page of the file, the disk asked for them) is done beside the program's
// own work instead of inside it, as a disk controller fetches while the
// processor goes on.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <string>

namespace torvex {

class FetchAhead {
 public:
  FetchAhead() = default;
  FetchAhead(const FetchAhead&) = delete;
  FetchAhead& operator=(const FetchAhead&) = delete;
  // Stops the thread; files asked for and not fetched yet are let go.
  ~FetchAhead();

  // Asks for the regular file at hostPath to be fetched into the host's
  // cache, in the order asked; never waits for the fetch. Where no thread
  // can be had (or the queue is full), and in a child made by fork, which
  // has no thread of the parent's, the fetch is asked for here and now.
  // Anything but a regular file, or a name that does not open, is let pass.
  void Fetch(const std::string& hostPath);

  // Whether the fetches go to the thread (it was started in this process).
  bool Threaded() const;

 private:
  bool Start();
  void Stop();

  // The queue: a pipe whose messages are a host path's length (two bytes)
  // and its bytes, each written in one piece.
  int queue_[2] = {-1, -1};
  pthread_t thread_{};
  // The process the thread runs in: a child made by fork has none.
  pid_t owner_ = 0;
  bool running_ = false;
};

// The fetch itself: the file opened only when it is a regular file (its
// type known before the open), and asked for whole (POSIX_FADV_WILLNEED).
void FetchFileNow(const char* hostPath);

}  // namespace torvex
