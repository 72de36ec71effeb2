#include "platform/linux_files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <dirent.h>
#include <sys/file.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "platform/doserror.h"
#include "platform/dospath.h"
#include "platform/dostime.h"
#include "platform/environment.h"
#include "platform/regular_open.h"

namespace torvex {

namespace {

// The host's reason for a file that is there but no regular file, which no
// errno value names.
constexpr int kNotRegular = kNotRegularFile;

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

// Opens without ever waiting: the file's type is known before the open
// (OpenRegular), so a FIFO or device is refused without being opened, as
// the handled failure of that file. *err is the host's reason of a failure.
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
  struct stat st {};
  int fd = -1;
  if ((flags & O_CREAT) == 0) {
    ResolvedPath given = DosPathAsGiven(dosPath, env);
    if (given.code == 0) {
      fd = OpenRegular(given.host.c_str(), flags, perm, &st, err);
      if (fd >= 0) *hostPath = std::move(given.host);
    }
  }
  if (fd < 0) {
    ResolvedPath r = ResolveDosPath(dosPath, env);
    *hostPath = r.host;
    if (r.code != 0) return r.code;
    fd = OpenRegular(r.host.c_str(), flags, perm, &st, err);
  }
  if (fd < 0) {
    // A FIFO or device: no errno says so; Fail words it (kNotRegular).
    if (*err == kNotRegular) return io::kAccessDenied;
    return DosCodeFromErrno(*err, IoKind::kOpen);
  }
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

std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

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
  return WithLockHolder(f);
}

HostFailure LinuxFileService::Explain(FileHandle h) const {
  HostFailure f;
  f.hostPath = HostPathOf(h);
  if (!f.hostPath.empty() && failure_.hostPath == f.hostPath) {
    f.cause = failure_.cause;
    f.code = failure_.code;
  }
  return WithLockHolder(f);
}

int LinuxFileService::Fail(const std::string& path, int err, IoKind kind) {
  return Record(path, err, DosCodeFromErrno(err, kind));
}

int LinuxFileService::Record(const std::string& path, int err, int code) {
  lockFailure_.pending = false;
  failure_.hostPath = path;
  if (!path.empty() && path[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) != nullptr)
      failure_.hostPath = path == "." ? cwd : std::string(cwd) + "/" + path;
  }
  failure_.cause = err == kNotRegular ? "not a regular file"
                   : err != 0         ? std::strerror(err)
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
  if (r == 0) ForgetFlockKind(*h);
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

int LinuxFileService::Sync(int fd, bool dataOnly) {
  if (sync_ != nullptr) return sync_(fd);
  return dataOnly ? ::fdatasync(fd) : ::fsync(fd);
}

namespace {

// A lock over [start, start + len) (len 0: to the end, however far) on the
// open file description fd: an open-file-description lock, a classic
// process lock where the host has none. 0, or the host's errno value
// (EAGAIN or EACCES: another holds a lock there).
int SetLock(int fd, short type, int64_t start, int64_t len) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
#ifdef F_OFD_SETLK
  if (fcntl(fd, F_OFD_SETLK, &fl) == 0) return 0;
  if (errno != EINVAL) return errno;
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
  fl.l_pid = 0;
#endif
  return fcntl(fd, F_SETLK, &fl) == 0 ? 0 : errno;
}

bool HeldByAnother(int err) { return err == EAGAIN || err == EACCES; }

bool SameInode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Opens of the guard file that found it removed or replaced right after
// they locked it (a pass ending meanwhile) before the directory counts as
// contended.
constexpr int kGuardAttempts = 8;
// Tries of the shared flock before a transfer, a millisecond apart: a node's
// own transfer holds its flock for less.
constexpr int kTransferLockTries = 5;
constexpr long kTransferLockPauseNs = 1000000;

// The name of a process, shown as text that cannot carry a control
// character anywhere.
std::string ProcessName(long pid) {
  std::string name;
  if (FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/comm").c_str(),
                           "re")) {
    char buf[64] = {};
    if (std::fgets(buf, sizeof buf, f) != nullptr) name = buf;
    std::fclose(f);
  }
  while (!name.empty() && name.back() == '\n') name.pop_back();
  for (char& c : name)
    if (static_cast<unsigned char>(c) < 32 || c == 127) c = '?';
  return name;
}

}  // namespace

int LinuxFileService::LockPassTarget(std::string_view inPlaceTarget) {
  ResolvedPath p = ResolveDosPath(inPlaceTarget, env_);
  const int fd = p.code == 0 ? OpenRewritable(p.host) : -1;
  if (fd < 0) return -1;
  if (int err = SetLock(fd, F_WRLCK, kPassGuardByte, 1); err != 0) {
    ::close(fd);
    return HeldByAnother(err) ? io::kLockViolation : -1;
  }
  passLock_ = fd;
  passLockPath_ = p.host;
  passLockRemoved_ = false;  // the pass's own output: never removed
  return 0;
}

int LinuxFileService::LockPassDirectory(std::string_view guardName, bool create,
                                        std::string_view inPlaceTarget) {
  if (passLock_ >= 0) return 0;
  ResolvedPath r = ResolveDosPath(guardName, env_);
  if (r.code != 0) return Record(r.host, ENOENT, r.code);
  const std::string& path = r.host;
  const int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC |
                    (create ? O_CREAT : 0);
  for (int attempt = 0; attempt < kGuardAttempts; ++attempt) {
    int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0 && errno == ENOENT && !create) return 0;  // no pass holds it
    if (fd < 0) return GuardNotOpened(path, errno, create, inPlaceTarget);
    struct stat st {};
    if (int code = LockGuardFile(fd, path, &st); code != 0) return code;
    // Locked: it counts only while the name still leads to it (a pass that
    // ends removes it under its lock).
    struct stat now {};
    if (::lstat(path.c_str(), &now) == 0 && SameInode(now, st)) {
      KeepPassGuard(fd, path, st, create);
      return 0;
    }
    ::close(fd);
  }
  return io::kLockViolation;
}

int LinuxFileService::GuardNotOpened(const std::string& path, int err,
                                     bool create,
                                     std::string_view inPlaceTarget) {
  // A directory that refuses new files, where the pass will rewrite its
  // output in place: the guard is a lock on that file, which only a user
  // who may write it can take.
  if (create && (err == EACCES || err == EPERM) && !inPlaceTarget.empty()) {
    const int r = LockPassTarget(inPlaceTarget);
    if (r >= 0) return r;
  }
  return Fail(path, err, IoKind::kOpen);
}

int LinuxFileService::LockGuardFile(int fd, const std::string& path,
                                    struct stat* st) {
  if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
    ::close(fd);
    return Record(path, kNotRegular, io::kAccessDenied);
  }
  // Owner only: a user who could open it for reading could hold a read
  // lock on it against every pass.
  if (st->st_uid == geteuid() && (st->st_mode & 07777) != 0600)
    fchmod(fd, 0600);
  if (int err = SetLock(fd, F_WRLCK, 0, 0); err != 0) {
    ::close(fd);
    if (HeldByAnother(err)) return io::kLockViolation;
    return Fail(path, err, IoKind::kOpen);
  }
  return 0;
}

void LinuxFileService::KeepPassGuard(int fd, const std::string& path,
                                     const struct stat& st, bool created) {
  // A pass run by root leaves it to the directory's owner, whose own
  // passes must be able to open it.
  struct stat dir {};
  if (geteuid() == 0 && ::stat(DirOf(path).c_str(), &dir) == 0 &&
      st.st_uid != dir.st_uid)
    (void)!fchown(fd, dir.st_uid, dir.st_gid);
  passLock_ = fd;  // held until the process ends or lets it go
  passLockPath_ = path;
  passLockRemoved_ = created;
}

void LinuxFileService::ReleasePassDirectory() {
  if (passLock_ < 0) return;
  struct stat held {
  }, named{};
  if (passLockRemoved_ && fstat(passLock_, &held) == 0 &&
      ::lstat(passLockPath_.c_str(), &named) == 0 && SameInode(held, named))
    ::unlink(passLockPath_.c_str());
  ::close(passLock_);
  passLock_ = -1;
  passLockPath_.clear();
}

int LinuxFileService::LockWriter(FileHandle h) {
  int err = SetLock(h, F_WRLCK, kWriterLockByte, 1);
  if (!HeldByAnother(err)) return 0;
  Record(HostPathOf(h), err, io::kAccessDenied);
  failure_.cause = "another program is writing it";
  return io::kAccessDenied;
}

namespace {

// File systems whose flock is a byte-range lock over the whole file (NFS,
// and SMB since Linux 5.5): there a shared flock of ours would be a read
// lock that our own region tests meet, and a node's flock is a lock those
// tests see anyway.
bool FlockIsARegionLock(int fd) {
  constexpr unsigned long kNfs = 0x6969, kSmb = 0x517B, kCifs = 0xFF534D42,
                          kSmb2 = 0xFE534D42;
  struct statfs sfs {};
  if (fstatfs(fd, &sfs) != 0) return false;
  const auto type = static_cast<unsigned long>(sfs.f_type);
  return type == kNfs || type == kSmb || type == kCifs || type == kSmb2;
}

}  // namespace

bool LinuxFileService::TakesTransferFlock(FileHandle h) {
  if (h < 0) return false;
  const size_t i = static_cast<size_t>(h);
  if (i >= flockKind_.size()) flockKind_.resize(i + 1, FlockKind::kUnknown);
  if (flockKind_[i] == FlockKind::kUnknown) {
    // Asked once per file system: the device comes from the open's own
    // look at the file where it made one.
    FileIdentity id;
    const bool known = IdentityAtOpen(h, &id);
    auto it =
        known ? flockKindOfDevice_.find(id.device) : flockKindOfDevice_.end();
    if (it != flockKindOfDevice_.end()) {
      flockKind_[i] = it->second;
    } else {
      flockKind_[i] =
          FlockIsARegionLock(h) ? FlockKind::kRegion : FlockKind::kOwn;
      if (known) flockKindOfDevice_[id.device] = flockKind_[i];
    }
  }
  return flockKind_[i] == FlockKind::kOwn;
}

void LinuxFileService::ForgetFlockKind(FileHandle h) {
  const size_t i = static_cast<size_t>(h);
  if (h >= 0 && i < flockKind_.size()) flockKind_[i] = FlockKind::kUnknown;
}

int LinuxFileService::BeginTransfer(FileHandle h) {
  if (!TakesTransferFlock(h)) return 0;
  for (int tries = 1;; ++tries) {
    if (::flock(h, LOCK_SH | LOCK_NB) == 0) return 0;
    if (errno == EINTR) continue;
    // A file system without flock: there is no node's flock to meet either.
    if (errno != EWOULDBLOCK) return 0;
    if (tries == kTransferLockTries) break;
    struct timespec pause {
      0, kTransferLockPauseNs
    };
    nanosleep(&pause, nullptr);
  }
  RecordLockFailure(h, 0, 0, "another program holds it locked");
  return io::kLockViolation;
}

void LinuxFileService::EndTransfer(FileHandle h) {
  if (TakesTransferFlock(h)) ::flock(h, LOCK_UN);
}

namespace {

// One line of /proc/locks, or a "lock:" line of a descriptor's fdinfo:
// "1: FLOCK  ADVISORY  WRITE 812 fe:00:1234 0 EOF"; a waiter's line has
// "->" after the number.
struct LockLine {
  char kind[16], mode[16], file[64], end[32];
  long pid = 0;
  long long start = 0;
};

bool ParseLockLine(const char* line, LockLine* l) {
  if (std::strncmp(line, "lock:", 5) == 0) line += 5;
  return std::strstr(line, "->") == nullptr &&
         std::sscanf(line, " %*d: %15s %*s %15s %ld %63s %lld %31s", l->kind,
                     l->mode, &l->pid, l->file, &l->start, l->end) == 6;
}

bool AllDigits(const char* s) {
  if (*s == '\0') return false;
  for (; *s != '\0'; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

bool IsOfdLock(const LockLine& l) { return std::strcmp(l.kind, "OFDLCK") == 0; }

// Whether the fdinfo file at path lists an open-file-description lock of the
// same file, place and mode as lock.
bool FdinfoListsLock(const std::string& path, const LockLine& lock) {
  FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return false;
  bool found = false;
  char line[256];
  while (!found && std::fgets(line, sizeof line, f) != nullptr) {
    LockLine l;
    found = ParseLockLine(line, &l) && IsOfdLock(l) &&
            std::strcmp(l.file, lock.file) == 0 && l.start == lock.start &&
            std::strcmp(l.end, lock.end) == 0 &&
            std::strcmp(l.mode, lock.mode) == 0;
  }
  std::fclose(f);
  return found;
}

// Whether a descriptor in the fdinfo directory of a process lists lock.
bool DescriptorHoldsLock(const std::string& fdinfo, const LockLine& lock) {
  DIR* fds = ::opendir(fdinfo.c_str());
  if (fds == nullptr) return false;
  bool found = false;
  while (!found) {
    struct dirent* d = ::readdir(fds);
    if (d == nullptr) break;
    if (AllDigits(d->d_name))
      found = FdinfoListsLock(fdinfo + "/" + d->d_name, lock);
  }
  ::closedir(fds);
  return found;
}

// The process that holds an open-file-description lock, which /proc/locks
// does not tell: the one with a descriptor whose fdinfo lists that lock (of
// the processes this user may look into). 0 when none is found.
long OfdLockHolder(const LockLine& lock) {
  long found = 0;
  DIR* procs = ::opendir("/proc");
  if (procs == nullptr) return 0;
  while (found == 0) {
    struct dirent* p = ::readdir(procs);
    if (p == nullptr) break;
    if (!AllDigits(p->d_name) || std::atol(p->d_name) == getpid()) continue;
    if (DescriptorHoldsLock(std::string("/proc/") + p->d_name + "/fdinfo",
                            lock))
      found = std::atol(p->d_name);
  }
  ::closedir(procs);
  return found;
}

// Whether the lock of a /proc/locks line is one of another's that the
// question asks about: another process's flock; a region lock where it meets
// [pos, pos + count) (count 0: anywhere below the writers' lock, which is
// this program's own), an open-file-description lock of this process too.
bool LockMeets(const LockLine& l, int64_t pos, uint32_t count) {
  if (std::strcmp(l.kind, "FLOCK") == 0) return l.pid != getpid();
  const long long last =
      std::strcmp(l.end, "EOF") == 0 ? LLONG_MAX : std::atoll(l.end);
  const long long from = pos;
  const long long to = count == 0 ? kWriterLockByte - 1 : pos + count - 1;
  return l.start <= to && last >= from && (IsOfdLock(l) || l.pid != getpid());
}

// A lock in words: its kind and mode, the bytes of a region lock, and its
// process where one is known.
std::string LockInWords(const LockLine& l) {
  const bool flock = std::strcmp(l.kind, "FLOCK") == 0;
  const long pid = IsOfdLock(l) && l.pid <= 0 ? OfdLockHolder(l) : l.pid;
  std::string one = flock ? "a flock" : "a region lock";
  if (std::strcmp(l.mode, "READ") == 0) one += " (shared)";
  if (!flock) one += " over bytes " + std::to_string(l.start) + "-" + l.end;
  if (pid > 0) {
    one += " of process " + std::to_string(pid);
    std::string name = ProcessName(pid);
    if (!name.empty()) one += " (" + name + ")";
  }
  return one;
}

}  // namespace

std::string LinuxFileService::LockHolder(FileHandle h, int64_t pos,
                                         uint32_t count) const {
  struct stat st {};
  if (fstat(h, &st) != 0) return {};
  return LocksOn(static_cast<uint64_t>(st.st_dev),
                 static_cast<uint64_t>(st.st_ino), pos, count);
}

std::string LinuxFileService::LocksOn(uint64_t device, uint64_t inode,
                                      int64_t pos, uint32_t count) {
  char id[64];
  const auto dev = static_cast<dev_t>(device);
  std::snprintf(id, sizeof id, "%02x:%02x:%llu", major(dev), minor(dev),
                static_cast<unsigned long long>(inode));
  FILE* f = std::fopen("/proc/locks", "re");
  if (f == nullptr) return {};
  std::string said;
  std::vector<std::string> seen;
  char line[256];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    LockLine l;
    if (!ParseLockLine(line, &l) || std::strcmp(l.file, id) != 0 ||
        !LockMeets(l, pos, count))
      continue;
    const std::string one = LockInWords(l);
    // /proc/locks is read in pieces, and locks that others take or let go
    // between two reads shift its lines: the same lock can come twice.
    if (std::find(seen.begin(), seen.end(), one) != seen.end()) continue;
    seen.push_back(one);
    said += said.empty() ? one : ", " + one;
  }
  std::fclose(f);
  return said;
}

void LinuxFileService::RecordLockFailure(FileHandle h, int64_t pos,
                                         uint32_t count, const char* cause) {
  Record(HostPathOf(h), EAGAIN, io::kLockViolation);
  failure_.cause = cause;
  struct stat st {};
  lockFailure_ = {};
  if (fstat(h, &st) != 0) return;
  lockFailure_ = {true, static_cast<uint64_t>(st.st_dev),
                  static_cast<uint64_t>(st.st_ino), pos, count};
}

HostFailure LinuxFileService::WithLockHolder(HostFailure f) const {
  if (!lockFailure_.pending || f.code != io::kLockViolation ||
      f.hostPath != failure_.hostPath)
    return f;
  std::string holder = LocksOn(lockFailure_.device, lockFailure_.inode,
                               lockFailure_.pos, lockFailure_.count);
  if (!holder.empty()) f.cause = "held by " + holder;
  return f;
}

int LinuxFileService::SameFile(FileHandle a, FileHandle b, bool* same) {
  struct stat sa {
  }, sb{};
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
  ForgetFlockKind(h);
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
  if (Sync(h, false) != 0) return DosCodeFromErrno(errno, IoKind::kWrite);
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
  return posix_fadvise(h, pos, len, POSIX_FADV_WILLNEED) == 0
             ? 0
             : io::kInvalidHandle;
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
  bool held = false;
#ifdef F_OFD_GETLK
  if (fcntl(h, F_OFD_GETLK, &fl) == 0) {
    held = fl.l_type != F_UNLCK;
  } else
#endif
  {
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = pos;
    fl.l_len = count;
    held = fcntl(h, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
  }
  if (!held) return 0;
  RecordLockFailure(h, pos, count,
                    "another program holds a lock over the region");
  return io::kLockViolation;
}

int LinuxFileService::Find(std::string_view dosPath, int, FoundFile* out) {
  ResolvedPath r = ResolveDosPath(dosPath, env_);
  if (r.code != 0) return r.code;
  struct stat st {};
  if (::stat(r.host.c_str(), &st) != 0)
    return Fail(r.host, errno, IoKind::kOpen);
  if (!S_ISREG(st.st_mode))
    return Record(r.host, kNotRegular, io::kFileNotFound);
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
