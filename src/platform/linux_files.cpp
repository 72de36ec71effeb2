#include "platform/linux_files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <dirent.h>
#include <signal.h>
#include <sys/file.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/dospath.h"
#include "platform/environment.h"

namespace torvex {

int DosCodeFromErrno(int err, IoKind kind) {
  switch (err) {
    case ENOENT:
      return io::kFileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
      return io::kPathNotFound;
    case EMFILE:
    case ENFILE:
      return io::kTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY:
      return io::kAccessDenied;
    case EBADF:
      return io::kInvalidHandle;
    case ENOSPC:
    case EFBIG:
      return io::kDiskFull;
    default:
      break;
  }
  switch (kind) {
    case IoKind::kOpen:
      return io::kAccessDenied;
    case IoKind::kRead:
      return io::kReadPastEnd;
    case IoKind::kWrite:
      return io::kDiskFull;
  }
  return io::kAccessDenied;
}

namespace {

// A packed DOS date and time: the date in the high word (years since 1980,
// month, day), the time of day in the low word (hours, minutes, seconds
// halved). Each field's place and width in the 32 bits.
struct DosTimeField {
  int shift;
  uint32_t mask;
  constexpr uint32_t Get(uint32_t v) const { return (v >> shift) & mask; }
  constexpr uint32_t Put(uint32_t x) const { return (x & mask) << shift; }
};
constexpr DosTimeField kDosYear{25, 0x7F};
constexpr DosTimeField kDosMonth{21, 0x0F};
constexpr DosTimeField kDosDay{16, 0x1F};
constexpr DosTimeField kDosHour{11, 0x1F};
constexpr DosTimeField kDosMinute{5, 0x3F};
constexpr DosTimeField kDosHalfSecond{0, 0x1F};
// The year field counts from 1980 (struct tm's years from 1900).
constexpr int kDosFirstYear = 80;
constexpr int kDosLastYear = kDosFirstYear + static_cast<int>(kDosYear.mask);
// 1980-01-01 00:00:00 and 2107-12-31 23:59:58.
constexpr uint32_t kDosTimeFirst = kDosMonth.Put(1) | kDosDay.Put(1);
constexpr uint32_t kDosTimeLast = kDosYear.Put(kDosYear.mask) | kDosMonth.Put(12) |
                                  kDosDay.Put(31) | kDosHour.Put(23) |
                                  kDosMinute.Put(59) | kDosHalfSecond.Put(29);
static_assert(kDosTimeFirst == 0x00210000 && kDosTimeLast == 0xFF9FBF7D);

}  // namespace

int32_t DosTimeFromUnix(int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr || tm.tm_year < kDosFirstYear)
    return static_cast<int32_t>(kDosTimeFirst);
  // The year field holds 1980 to 2107; a later time stays at the last second
  // it can hold instead of wrapping round to an early year.
  if (tm.tm_year > kDosLastYear) return static_cast<int32_t>(kDosTimeLast);
  const auto u = [](int x) { return static_cast<uint32_t>(x); };
  return static_cast<int32_t>(
      kDosYear.Put(u(tm.tm_year - kDosFirstYear)) | kDosMonth.Put(u(tm.tm_mon + 1)) |
      kDosDay.Put(u(tm.tm_mday)) | kDosHour.Put(u(tm.tm_hour)) |
      kDosMinute.Put(u(tm.tm_min)) | kDosHalfSecond.Put(u(tm.tm_sec / 2)));
}

int64_t UnixFromDosTime(int32_t dosTime) {
  uint32_t v = static_cast<uint32_t>(dosTime);
  struct tm tm {};
  tm.tm_year = static_cast<int>(kDosYear.Get(v)) + kDosFirstYear;
  tm.tm_mon = static_cast<int>(kDosMonth.Get(v)) - 1;
  tm.tm_mday = static_cast<int>(kDosDay.Get(v));
  tm.tm_hour = static_cast<int>(kDosHour.Get(v));
  tm.tm_min = static_cast<int>(kDosMinute.Get(v));
  tm.tm_sec = static_cast<int>(kDosHalfSecond.Get(v)) * 2;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&tm));
}

namespace {

// The host's reason for a file that is there but no regular file, which no
// errno value names.
constexpr int kNotRegular = -1;

int64_t Nanoseconds(const struct timespec& t) {
  constexpr int64_t kNanosPerSecond = 1000000000;
  return static_cast<int64_t>(t.tv_sec) * kNanosPerSecond + t.tv_nsec;
}

void IdentityOf(const struct stat& st, FileIdentity* out) {
  out->device = static_cast<uint64_t>(st.st_dev);
  out->inode = static_cast<uint64_t>(st.st_ino);
  out->size = st.st_size;
  out->modifiedNs = Nanoseconds(st.st_mtim);
  out->changedNs = Nanoseconds(st.st_ctim);
}

// Opens without ever waiting: O_NONBLOCK keeps the open of a FIFO or device
// from blocking, and anything but a regular file is refused at once, as the
// handled failure of that file. *err is the host's reason of a failure.
//
// An open that creates nothing first tries the path with every component as
// given: when that opens, every component exists as given, which is the
// path the case-insensitive search finds too, and the search's look at each
// component is saved. Any failure goes the whole way of the search (a name
// in another case, a directory renamed since, the error report's path).
int OpenResolved(const Environment& env, std::string_view dosPath, int flags,
                 mode_t perm, FileHandle* h, std::string* hostPath, int* err,
                 FileIdentity* found = nullptr) {
  *h = kNoHandle;
  *err = 0;
  const int openFlags = flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  int fd = -1;
  if ((flags & O_CREAT) == 0) {
    ResolvedPath given = DosPathAsGiven(dosPath, env);
    if (given.code == 0) {
      fd = ::open(given.host.c_str(), openFlags, perm);
      if (fd >= 0) *hostPath = std::move(given.host);
    }
  }
  if (fd < 0) {
    ResolvedPath r = ResolveDosPath(dosPath, env);
    *hostPath = r.host;
    if (r.code != 0) return r.code;
    fd = ::open(r.host.c_str(), openFlags, perm);
  }
  if (fd < 0) {
    *err = errno;
    return DosCodeFromErrno(errno, IoKind::kOpen);
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    // A FIFO or device: no errno says so; Fail words it (kNotRegular).
    *err = S_ISDIR(st.st_mode) ? EISDIR : kNotRegular;
    return io::kAccessDenied;
  }
  // The status flags are the ones the open was given (of those F_SETFL
  // changes, only O_NONBLOCK was): no need to ask for them first.
  fcntl(fd, F_SETFL, openFlags & ~O_NONBLOCK);
  if (found != nullptr) IdentityOf(st, found);
  *h = fd;
  return 0;
}

// The host path of a DOS path that names something there, and what a look
// at it found: the path as given when it names something (a name whose case
// is right, the usual case, costs one look), else the case-insensitive
// search. A code when the path cannot be mapped or nothing is there.
ResolvedPath ResolveExisting(std::string_view dosPath, const Environment& env,
                             struct stat* st) {
  ResolvedPath r = DosPathAsGiven(dosPath, env);
  if (r.code != 0 || ::stat(r.host.c_str(), st) == 0) return r;
  r = ResolveDosPath(dosPath, env);
  if (r.code == 0 && ::stat(r.host.c_str(), st) != 0)
    r.code = DosCodeFromErrno(errno, IoKind::kOpen);
  return r;
}

std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

mode_t CreationMode() {
  mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

unsigned g_tempCounter = 0;
// Names tried for a temporary file before the directory counts as full of
// them.
constexpr int kTempNameAttempts = 100;

}  // namespace

std::string TempNameFor(const std::string& base, long pid, unsigned counter) {
  return base + ".~" + std::to_string(pid) + "-" + std::to_string(counter);
}

namespace {

// The host's text for a failed resolution: an unmapped drive has no host
// path at all; a missing directory is missing like a missing file.
std::string ResolutionCause(std::string_view dosPath, const ResolvedPath& r) {
  if (r.host.empty() && dosPath.size() >= 2 && dosPath[1] == ':') {
    char d = dosPath[0];
    if (d >= 'a' && d <= 'z') d = static_cast<char>(d - 32);
    std::string cause = "drive ";
    cause += d;
    cause += ": is not mapped";
    return cause;
  }
  return std::strerror(ENOENT);
}

}  // namespace

std::string AbsoluteHostPath(const std::string& host) {
  if (host.empty() || host[0] == '/') return host;
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return host;
  std::string abs(cwd);
  if (abs.back() != '/') abs += '/';
  return abs + host;
}

void LinuxFileService::Remember(FileHandle h, std::string_view dosPath,
                                const std::string& host) {
  if (h < 0) return;
  const size_t i = static_cast<size_t>(h);
  if (i >= names_.size()) names_.resize(i + 1);
  names_[i].dos.assign(dosPath);
  names_[i].host = host;  // made absolute only when a report asks
}

std::string LinuxFileService::HostPathOf(FileHandle h) const {
  const size_t i = static_cast<size_t>(h);
  return h >= 0 && i < names_.size() ? AbsoluteHostPath(names_[i].host)
                                      : std::string();
}

HostFailure LinuxFileService::Explain(std::string_view dosPath) const {
  HostFailure f;
  ResolvedPath r = ResolveDosPath(dosPath, env_);
  f.hostPath = AbsoluteHostPath(r.host);
  if (r.code != 0) {
    f.cause = ResolutionCause(dosPath, r);
    f.code = r.code;
  } else if (!f.hostPath.empty() && failure_.hostPath == f.hostPath) {
    f.cause = failure_.cause;
    f.code = failure_.code;
  }
  return f;
}

HostFailure LinuxFileService::Explain(FileHandle h) const {
  HostFailure f;
  f.hostPath = HostPathOf(h);
  if (!f.hostPath.empty() && failure_.hostPath == f.hostPath) {
    f.cause = failure_.cause;
    f.code = failure_.code;
  }
  return f;
}

int LinuxFileService::Fail(const std::string& path, int err, IoKind kind) {
  return Record(path, err, DosCodeFromErrno(err, kind));
}

int LinuxFileService::Record(const std::string& path, int err, int code) {
  failure_.hostPath = path;
  if (!path.empty() && path[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) != nullptr)
      failure_.hostPath = path == "." ? cwd : std::string(cwd) + "/" + path;
  }
  failure_.cause = err == kNotRegular ? "not a regular file"
                   : err != 0          ? std::strerror(err)
                                       : "failed";
  failure_.code = code;
  return code;
}

void LinuxFileService::KeepOpenIdentity(FileHandle h, const FileIdentity* id) {
  if (h < 0) return;
  const size_t i = static_cast<size_t>(h);
  if (i >= openId_.size()) {
    if (id == nullptr) return;
    openId_.resize(i + 1, kNotOpened);
  }
  openId_[i] = id != nullptr ? *id : kNotOpened;
}

bool LinuxFileService::IdentityAtOpen(FileHandle h, FileIdentity* id) const {
  const size_t i = static_cast<size_t>(h);
  if (h < 0 || i >= openId_.size() || openId_[i].size < 0) return false;
  *id = openId_[i];
  return true;
}

void LinuxFileService::MarkChanged(FileHandle h, bool changed) {
  if (h < 0) return;
  const size_t i = static_cast<size_t>(h);
  if (i >= changed_.size()) {
    if (!changed) return;
    changed_.resize(i + 1);
  }
  changed_[i] = changed;
}

bool LinuxFileService::HasChanged(FileHandle h) const {
  const size_t i = static_cast<size_t>(h);
  return h >= 0 && i < changed_.size() && changed_[i];
}

int LinuxFileService::Open(std::string_view dosPath, int mode, FileHandle* h) {
  int access = mode & kOpenAccessMask;
  int flags = access == kOpenAccessRead    ? O_RDONLY
              : access == kOpenAccessWrite ? O_WRONLY
                                           : O_RDWR;
  if (mode & kOpenNoLink) flags |= O_NOFOLLOW;
  std::string path;
  int err = 0;
  FileIdentity found;
  int r = OpenResolved(env_, dosPath, flags, 0, h, &path, &err, &found);
  if (r == 0) MarkChanged(*h, false);
  if (r == 0) KeepOpenIdentity(*h, &found);
  if (r == 0) Remember(*h, dosPath, path);
  if (r != 0) Record(path, err, r);
  return r;
}

int LinuxFileService::Create(std::string_view dosPath, FileHandle* h) {
  std::string path;
  int err = 0;
  int r = OpenResolved(env_, dosPath, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW,
                       0666, h, &path, &err);
  if (r == 0) MarkChanged(*h, true);
  if (r == 0) Remember(*h, dosPath, path);
  if (r != 0) Record(path, err, r);
  return r;
}

// A new file in dir: unnamed where the host can, else under a name of its
// own, made exclusively and never through a link.
int LinuxFileService::OpenTempIn(const std::string& dir, const std::string& base,
                                 Temp* t, int* code) {
  t->dir = dir;
  t->named.clear();
#ifdef O_TMPFILE
  if (unnamed_) {
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    // File systems without unnamed files say so in several ways; a
    // directory that cannot be written to fails the named create as well.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      *code = Fail(dir, errno, IoKind::kOpen);
      return -1;
    }
  }
#endif
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    std::string name = dir + "/" + TempNameFor(base, getpid(), ++g_tempCounter);
    int fd = ::open(name.c_str(),
                    O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      t->named = name;
      return fd;
    }
    if (errno != EEXIST) {
      *code = Fail(dir, errno, IoKind::kOpen);
      return -1;
    }
  }
  *code = Fail(dir, EEXIST, IoKind::kOpen);
  return -1;
}

// A new temporary file beside the DOS path, remembered under that path so
// that reports name the file it stands for.
int LinuxFileService::OpenTempFor(std::string_view dosPath, Temp* t,
                                  FileHandle* h) {
  *h = kNoHandle;
  ResolvedPath r = ResolveDosPath(dosPath, env_);
  if (r.code != 0) return r.code;
  int code = 0;
  int fd = OpenTempIn(DirOf(r.host), BaseOf(r.host), t, &code);
  if (fd < 0) return code;
  *h = fd;
  MarkChanged(fd, true);
  Remember(fd, dosPath, r.host);
  return 0;
}

int LinuxFileService::CreateScratch(std::string_view dosPath, FileHandle* h) {
  Temp t;
  int r = OpenTempFor(dosPath, &t, h);
  // A name is only a moment's: the file is the process's alone from here.
  if (r == 0 && !t.named.empty()) ::unlink(t.named.c_str());
  return r;
}

int LinuxFileService::CreateTemp(std::string_view target, FileHandle* h) {
  Temp t;
  int r = OpenTempFor(target, &t, h);
  if (r == 0) temps_[*h] = t;
  return r;
}

// Gives an unnamed temporary file a name of its own beside its target.
int LinuxFileService::NameTemp(FileHandle h, Temp& t, const std::string& base) {
  if (!t.named.empty()) return 0;
  const std::string proc = "/proc/self/fd/" + std::to_string(h);
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    std::string name = t.dir + "/" + TempNameFor(base, getpid(), ++g_tempCounter);
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(),
                 AT_SYMLINK_FOLLOW) == 0 ||
        ::linkat(h, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0) {
      t.named = name;
      return 0;
    }
    if (errno != EEXIST) return Fail(t.dir, errno, IoKind::kWrite);
  }
  return Fail(t.dir, EEXIST, IoKind::kWrite);
}

int LinuxFileService::InstallTemp(FileHandle h, std::string_view target,
                                  bool replace) {
  auto it = temps_.find(h);
  if (it == temps_.end()) return io::kInvalidHandle;
  Temp t = it->second;
  temps_.erase(it);
  ResolvedPath r = ResolveDosPath(target, env_);
  int code = r.code;
  if (code == 0) {
    // The new file keeps the mode of the regular file it replaces; a link
    // of that name is replaced itself, never followed.
    mode_t mode = CreationMode();
    struct stat st {};
    if (replace && ::lstat(r.host.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      mode = st.st_mode & 07777;
      // And its owner and group where this process may give them (a pass
      // run by root in the BBS user's directory): the BBS user's later
      // passes can then still set the index's time.
      if (fchown(h, st.st_uid, st.st_gid) != 0 && errno == EPERM)
        (void)!fchown(h, static_cast<uid_t>(-1), st.st_gid);
    }
    fchmod(h, mode);
    if (!replace && t.named.empty()) {
      // Appears whole under the target's name, or not at all.
      const std::string proc = "/proc/self/fd/" + std::to_string(h);
      if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, r.host.c_str(),
                   AT_SYMLINK_FOLLOW) != 0 &&
          ::linkat(h, "", AT_FDCWD, r.host.c_str(), AT_EMPTY_PATH) != 0)
        code = errno == EEXIST ? io::kFileExists : Fail(r.host, errno, IoKind::kWrite);
    } else if (!replace) {
      // A rename that refuses to replace; a hard link where the host lacks
      // it (file systems without hard links, such as FAT, have the rename).
      int done = ::renameat2(AT_FDCWD, t.named.c_str(), AT_FDCWD, r.host.c_str(),
                             RENAME_NOREPLACE);
      if (done != 0 && (errno == EINVAL || errno == ENOSYS))
        done = ::link(t.named.c_str(), r.host.c_str());
      else if (done == 0)
        t.named.clear();  // it is the target now
      if (done != 0)
        code = errno == EEXIST ? io::kFileExists : Fail(r.host, errno, IoKind::kWrite);
    } else {
      code = NameTemp(h, t, BaseOf(r.host));
      if (code == 0 && ::rename(t.named.c_str(), r.host.c_str()) != 0)
        code = Fail(r.host, errno, IoKind::kWrite);
      else if (code == 0)
        t.named.clear();  // it is the target now
    }
  }
  if (!t.named.empty()) ::unlink(t.named.c_str());
  MarkChanged(h, false);
  KeepOpenIdentity(h, nullptr);
  if (::close(h) != 0 && code == 0) code = DosCodeFromErrno(errno, IoKind::kWrite);
  return code;
}

int LinuxFileService::DiscardTemp(FileHandle h) { return Close(h); }

void LinuxFileService::RemoveStrayTemps(std::string_view target) {
  ResolvedPath r = ResolveDosPath(target, env_);
  if (r.code != 0) return;
  const std::string dir = DirOf(r.host);
  const std::string prefix = BaseOf(r.host) + ".~";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.substr(0, prefix.size()) != prefix) continue;
    // Only the names of processes that are gone: a pass of another
    // directory may be installing its own in a shared data directory.
    long pid = std::strtol(e->d_name + prefix.size(), nullptr, 10);
    if (pid <= 0 || pid == getpid() || ::kill(static_cast<pid_t>(pid), 0) == 0 ||
        errno == EPERM)
      continue;
    ::unlinkat(dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

int LinuxFileService::LockPassDirectory() {
  if (passLock_ >= 0) return 0;
  int fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;  // nothing to lock with: the pass runs unguarded
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    return err == EWOULDBLOCK ? io::kLockViolation : 0;
  }
  passLock_ = fd;  // held until the process ends
  return 0;
}

int LinuxFileService::LockWriter(FileHandle h) {
  if (::flock(h, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
    return io::kAccessDenied;
  return 0;
}

int LinuxFileService::SameFile(FileHandle a, FileHandle b, bool* same) {
  struct stat sa {}, sb {};
  if (fstat(a, &sa) != 0 || fstat(b, &sb) != 0)
    return DosCodeFromErrno(errno, IoKind::kRead);
  *same = sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  return 0;
}

int LinuxFileService::CreateNew(std::string_view dosPath, FileHandle* h) {
  std::string path;
  int err = 0;
  int r = OpenResolved(env_, dosPath, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW,
                       0666, h, &path, &err);
  if (r == 0) MarkChanged(*h, true);
  if (r == 0) Remember(*h, dosPath, path);
  if (r != 0) Record(path, err, r);
  return r;
}

int LinuxFileService::Close(FileHandle h) {
  MarkChanged(h, false);
  KeepOpenIdentity(h, nullptr);
  // A temporary file closed without being installed is gone.
  auto it = temps_.find(h);
  if (it != temps_.end()) {
    if (!it->second.named.empty()) ::unlink(it->second.named.c_str());
    temps_.erase(it);
  }
  if (::close(h) != 0) return DosCodeFromErrno(errno, IoKind::kOpen);
  return 0;
}

int LinuxFileService::ReadAt(FileHandle h, int64_t pos, void* buf,
                             uint32_t count, uint32_t* done) {
  uint32_t total = 0;
  *done = 0;
  // A position the host cannot address is no read of other bytes.
  if (pos < 0) return io::kReadPastEnd;
  char* p = static_cast<char*>(buf);
  while (total < count) {
    ssize_t n = ::pread(h, p + total, count - total, pos + total);
    if (n < 0) {
      if (errno == EINTR) continue;
      *done = total;
      return Fail(HostPathOf(h), errno, IoKind::kRead);
    }
    if (n == 0) break;
    total += static_cast<uint32_t>(n);
  }
  *done = total;
  return 0;
}

int LinuxFileService::WriteAt(FileHandle h, int64_t pos, const void* buf,
                              uint32_t count, uint32_t* done) {
  // Counted before the write: a write that fails part way may still have
  // changed the file.
  if (count > 0) MarkChanged(h, true);
  *done = 0;
  if (pos < 0) return io::kDiskFull;
  uint32_t total = 0;
  const char* p = static_cast<const char*>(buf);
  while (total < count) {
    ssize_t n = ::pwrite(h, p + total, count - total, pos + total);
    if (n < 0) {
      if (errno == EINTR) continue;
      *done = total;
      return Fail(HostPathOf(h), errno, IoKind::kWrite);
    }
    if (n == 0) break;
    total += static_cast<uint32_t>(n);
  }
  *done = total;
  return 0;
}

int LinuxFileService::Size(FileHandle h, int64_t* size) {
  struct stat st {};
  if (fstat(h, &st) != 0) return DosCodeFromErrno(errno, IoKind::kRead);
  *size = st.st_size;
  return 0;
}

int LinuxFileService::Truncate(FileHandle h, int64_t size) {
  MarkChanged(h, true);
  if (ftruncate(h, size) != 0) return DosCodeFromErrno(errno, IoKind::kWrite);
  return 0;
}

int LinuxFileService::GetTime(FileHandle h, int32_t* dosTime) {
  struct stat st {};
  if (fstat(h, &st) != 0) return DosCodeFromErrno(errno, IoKind::kRead);
  *dosTime = DosTimeFromUnix(st.st_mtim.tv_sec);
  return 0;
}

int LinuxFileService::GetChangeTime(FileHandle h, int32_t* dosTime) {
  struct stat st {};
  if (fstat(h, &st) != 0) return DosCodeFromErrno(errno, IoKind::kRead);
  *dosTime = DosTimeFromUnix(st.st_ctim.tv_sec);
  return 0;
}

int LinuxFileService::SetTime(FileHandle h, int32_t dosTime) {
  struct timespec ts[2];
  ts[0].tv_sec = 0;
  ts[0].tv_nsec = UTIME_OMIT;
  ts[1].tv_sec = static_cast<time_t>(UnixFromDosTime(dosTime));
  ts[1].tv_nsec = 0;
  MarkChanged(h, true);
  if (futimens(h, ts) != 0) return DosCodeFromErrno(errno, IoKind::kWrite);
  return 0;
}

int LinuxFileService::Commit(FileHandle h) {
  // A bad handle goes on to the host, which reports it.
  if (h >= 0 && !HasChanged(h)) return 0;
  if ((sync_ != nullptr ? sync_(h) : fsync(h)) != 0)
    return DosCodeFromErrno(errno, IoKind::kWrite);
  MarkChanged(h, false);
  return 0;
}

int LinuxFileService::DupClose(FileHandle h) {
  int d = dup(h);
  if (d < 0) return DosCodeFromErrno(errno, IoKind::kOpen);
  ::close(d);
  return 0;
}

int LinuxFileService::AdviseWillNeed(FileHandle h, int64_t pos, int64_t len) {
  if (pos < 0 || len < 0) return 0;
  return posix_fadvise(h, pos, len, POSIX_FADV_WILLNEED) == 0 ? 0 : io::kInvalidHandle;
}

void LinuxFileService::AdviseWillNeedFile(std::string_view dosPath) {
  // Resolved as an open resolves it (the path as given when a file is
  // there, else the search), on this thread, which alone reports an
  // unmapped drive.
  struct stat st {};
  ResolvedPath p = ResolveExisting(dosPath, env_, &st);
  if (p.code != 0) return;
  fetchAhead_.Fetch(p.host);
}

bool LinuxFileService::IsCached(FileHandle h) {
#ifdef __linux__
  // cachestat(2): one call for the whole file, where the kernel has it.
  struct {
    uint64_t off, len;
  } range{0, 0};
  struct {
    uint64_t cache, dirty, writeback, evicted, recentlyEvicted;
  } cs{};
  constexpr long kCachestat = 451;
  if (cachestatWorks_) {
    if (syscall(kCachestat, h, &range, &cs, 0) == 0) {
      // The size the open found, for a file opened by Open (asked just
      // after the open, as a reader asks); otherwise the host is asked.
      int64_t size = 0;
      struct stat st {};
      if (!SizeAtOpen(h, &size)) {
        if (fstat(h, &st) != 0) return true;
        size = st.st_size;
      }
      const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
      const uint64_t pages = (static_cast<uint64_t>(size) + page - 1) / page;
      return cs.cache >= pages;
    }
    if (errno != ENOSYS) return true;
    cachestatWorks_ = false;
  }
#endif
  struct stat st {};
  if (fstat(h, &st) != 0 || st.st_size <= 0) return true;
  const size_t size = static_cast<size_t>(st.st_size);
  void* map = mmap(nullptr, size, PROT_READ, MAP_SHARED, h, 0);
  if (map == MAP_FAILED) return true;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> v((size + page - 1) / page);
  bool cached = true;
  if (mincore(map, size, v.data()) == 0)
    for (unsigned char c : v) cached = cached && (c & 1) != 0;
  munmap(map, size);
  return cached;
}

int LinuxFileService::TestRegion(FileHandle h, int64_t pos, uint32_t count) {
  if (count == 0) return 0;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = pos;
  fl.l_len = count;
  fl.l_pid = 0;
#ifdef F_OFD_GETLK
  if (fcntl(h, F_OFD_GETLK, &fl) == 0) {
    if (fl.l_type != F_UNLCK) return io::kLockViolation;
  } else
#endif
  {
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = pos;
    fl.l_len = count;
    if (fcntl(h, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK)
      return io::kLockViolation;
  }
  return 0;
}

int LinuxFileService::Find(std::string_view dosPath, int, FoundFile* out) {
  ResolvedPath r = ResolveDosPath(dosPath, env_);
  if (r.code != 0) return r.code;
  struct stat st {};
  if (::stat(r.host.c_str(), &st) != 0) return Fail(r.host, errno, IoKind::kOpen);
  if (!S_ISREG(st.st_mode)) return Record(r.host, kNotRegular, io::kFileNotFound);
  out->size = st.st_size;
  out->time = DosTimeFromUnix(st.st_mtim.tv_sec);
  return 0;
}

int LinuxFileService::Delete(std::string_view dosPath) {
  ResolvedPath r = ResolveDosPath(dosPath, env_);
  if (r.code != 0) return r.code;
  if (::unlink(r.host.c_str()) != 0)
    return DosCodeFromErrno(errno, IoKind::kOpen);
  return 0;
}

int LinuxFileService::Rename(std::string_view from, std::string_view to) {
  ResolvedPath a = ResolveDosPath(from, env_);
  if (a.code != 0) return a.code;
  ResolvedPath b = ResolveDosPath(to, env_);
  if (b.code != 0) return b.code;
  if (::rename(a.host.c_str(), b.host.c_str()) != 0)
    return DosCodeFromErrno(errno, IoKind::kWrite);
  return 0;
}

int LinuxFileService::Identify(std::string_view dosPath, FileIdentity* out) {
  struct stat st {};
  ResolvedPath r = ResolveExisting(dosPath, env_, &st);
  if (r.code != 0) return r.code;
  if (!S_ISREG(st.st_mode)) return io::kFileNotFound;
  IdentityOf(st, out);
  return 0;
}

int LinuxFileService::IdentifyHandle(FileHandle h, FileIdentity* out) {
  struct stat st {};
  if (fstat(h, &st) != 0) return DosCodeFromErrno(errno, IoKind::kRead);
  if (!S_ISREG(st.st_mode)) return io::kFileNotFound;
  IdentityOf(st, out);
  return 0;
}

int64_t LinuxFileService::FileClockNs() {
  struct timespec t {};
  clock_gettime(CLOCK_REALTIME, &t);
  return Nanoseconds(t);
}

}  // namespace torvex
