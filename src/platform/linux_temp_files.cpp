#include "platform/linux_temp_files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "platform/dospath.h"
#include "platform/linux_files.h"
#include "platform/regular_open.h"

namespace torvex {
namespace {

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

// The new file fd keeps the mode of the regular file it replaces (where
// replace: it replaces what has the name host), else gets the mode a new
// file gets.
void TakeOverModeOf(const std::string& host, bool replace, int fd) {
  mode_t mode = CreationMode();
  struct stat st {};
  if (replace && ::lstat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    // Its permissions only: never a setuid, setgid or sticky bit, which the
    // old file's owner gave it, to a file this process wrote.
    mode = st.st_mode & 0777;
    // And its owner and group where this process may give them (a pass run
    // by root in the BBS user's directory): the BBS user's later passes can
    // then still set the index's time.
    if (fchown(fd, st.st_uid, st.st_gid) != 0 && errno == EPERM)
      (void)!fchown(fd, static_cast<uid_t>(-1), st.st_gid);
  }
  fchmod(fd, mode);
}

// Takes a lock of the open file description fd over the whole file, which
// any other open of it sees (another process's, or another of this one's),
// and which goes when fd is closed: false when another holds one that
// conflicts. A host without such locks holds none.
bool LockFile(int fd, short type) {
#ifdef F_OFD_SETLK
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  if (fcntl(fd, F_OFD_SETLK, &fl) == 0) return true;
  return errno != EAGAIN && errno != EACCES;
#else
  (void)fd;
  (void)type;
  return true;
#endif
}

}  // namespace

std::string TempNameFor(const std::string& base, long pid, unsigned counter) {
  return base + ".~" + std::to_string(pid) + "-" + std::to_string(counter);
}

namespace {

// Digits of a decimal number as TempNameFor writes it: no sign, no leading
// zero, at most `most` of them. The number read, or -1.
long long NumberAt(std::string_view& s, size_t most) {
  size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  if (n == 0 || n > most || (s[0] == '0')) return -1;
  long long v = 0;
  for (size_t i = 0; i < n; ++i) v = v * 10 + (s[i] - '0');
  s.remove_prefix(n);
  return v;
}

}  // namespace

bool IsTempNameOf(std::string_view name, std::string_view base, long* pid) {
  if (name.size() <= base.size() + 2 || name.substr(0, base.size()) != base ||
      name.substr(base.size(), 2) != ".~")
    return false;
  name.remove_prefix(base.size() + 2);
  // A process id and a counter (an unsigned int) are each at most 10 digits.
  constexpr size_t kMostDigits = 10;
  const long long p = NumberAt(name, kMostDigits);
  if (p <= 0 || p > INT_MAX || name.empty() || name[0] != '-') return false;
  name.remove_prefix(1);
  const long long n = NumberAt(name, kMostDigits);
  if (n <= 0 || n > static_cast<long long>(UINT_MAX) || !name.empty())
    return false;
  *pid = static_cast<long>(p);
  return true;
}

bool MayRewriteInPlace(const struct stat& st, const std::string& dir,
                       bool ownFileOnly) {
  const uid_t me = ::geteuid();
  struct stat d {};
  return S_ISREG(st.st_mode) && st.st_nlink == 1 &&
         ::stat(dir.c_str(), &d) == 0 &&
         (st.st_uid == me || (d.st_mode & (S_IWGRP | S_IWOTH)) == 0) &&
         (!ownFileOnly || st.st_uid == me || me == 0);
}

// A new file in dir: unnamed where the host can, else under a name of its
// own, made exclusively and never through a link.
int LinuxFileService::OpenTempIn(const std::string& dir,
                                 const std::string& base, Temp* t, int* code) {
  t->dir = dir;
  t->named.clear();
  if (refuseTemps_ != 0) {
    tempErr_ = refuseTemps_;
    *code = Fail(dir, refuseTemps_, IoKind::kOpen);
    return -1;
  }
#ifdef O_TMPFILE
  if (unnamed_) {
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // Held before it can have a name (the install gives it one for a
    // moment): RemoveStrayTemps leaves alone what a live pass holds.
    if (fd >= 0) LockFile(fd, F_WRLCK);
    if (fd >= 0) return fd;
    // File systems without unnamed files say so in several ways; a
    // directory that cannot be written to fails the named create as well.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      tempErr_ = errno;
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
      LockFile(fd, F_WRLCK);
      t->named = name;
      return fd;
    }
    if (errno != EEXIST) {
      tempErr_ = errno;
      *code = Fail(dir, errno, IoKind::kOpen);
      return -1;
    }
  }
  tempErr_ = EEXIST;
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

int LinuxFileService::CreateTempOrInPlace(std::string_view target,
                                          FileHandle* h, bool* inPlace,
                                          bool ownFileOnly) {
  *inPlace = false;
  tempErr_ = 0;
  int r = CreateTemp(target, h);
  // Only a directory that refuses new files: one that is full or read-only
  // refuses the rewrite as well.
  if (r == 0 || (tempErr_ != EACCES && tempErr_ != EPERM)) return r;
  const HostFailure refused = failure_;
  ResolvedPath p = ResolveDosPath(target, env_);
  const int fd = p.code == 0 ? OpenInPlace(p.host, ownFileOnly) : -1;
  failure_ = refused;
  if (fd < 0) return r;
  // Explain(target) now gives the directory's refusal as the file's.
  failure_.hostPath = AbsoluteHostPath(p.host);
  *h = fd;
  *inPlace = true;
  temps_[fd] = Temp{DirOf(p.host), std::string(), true};
  MarkChanged(fd, true);
  Remember(fd, target, p.host);
  return 0;
}

int LinuxFileService::OpenRewritable(const std::string& host,
                                     bool ownFileOnly) {
  struct stat st {};
  int err = 0;
  // The file looked at is the file opened (OpenRegular); a symbolic link is
  // not followed.
  int fd = OpenRegular(host.c_str(), O_WRONLY | O_NOFOLLOW, 0, &st, &err);
  if (fd < 0) return -1;
  if (fstat(fd, &st) != 0 || !MayRewriteInPlace(st, DirOf(host), ownFileOnly)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int LinuxFileService::OpenInPlace(const std::string& host, bool ownFileOnly) {
  int fd = OpenRewritable(host, ownFileOnly);
  if (fd >= 0 && ftruncate(fd, 0) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Gives an unnamed temporary file a name of its own beside its target.
int LinuxFileService::NameTemp(FileHandle h, Temp& t, const std::string& base) {
  if (!t.named.empty()) return 0;
  const std::string proc = "/proc/self/fd/" + std::to_string(h);
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    std::string name =
        t.dir + "/" + TempNameFor(base, getpid(), ++g_tempCounter);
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
  if (t.inPlace) return FinishRewriteInPlace(h);
  ResolvedPath r = ResolveDosPath(target, env_);
  int code = r.code;
  if (code == 0) {
    TakeOverModeOf(r.host, replace, h);
    if (const int err = SyncTempData(h); err != 0)
      code = Fail(r.host, err, IoKind::kWrite);
  }
  if (code == 0) {
    if (replace)
      code = RenameTempOverTarget(h, t, r.host);
    else if (t.named.empty())
      code = LinkUnnamedTempAsNew(h, r.host);
    else
      code = RenameNamedTempAsNew(t, r.host);
  }
  if (!t.named.empty()) ::unlink(t.named.c_str());
  // And the new name reaches the disk: the directory's entry is synced.
  if (code == 0) SyncDirectory(DirOf(r.host));
  return CloseInstalled(h, code);
}

// The target rewritten where it stands is in place already: only its bytes
// go to the disk.
int LinuxFileService::FinishRewriteInPlace(FileHandle h) {
  const int err = SyncTempData(h);
  return CloseInstalled(
      h, err != 0 ? Fail(HostPathOf(h), err, IoKind::kWrite) : 0);
}

// Its bytes reach the disk before its name does, so that a crash leaves the
// old file or the whole new one, never an empty one: 0, or the host's errno
// value. (A file system that has nothing to sync says EINVAL.)
int LinuxFileService::SyncTempData(FileHandle h) {
  if (HasChanged(h) && Sync(h, true) != 0 && errno != EINVAL) return errno;
  return 0;
}

// Appears whole under the target's name, or not at all.
int LinuxFileService::LinkUnnamedTempAsNew(FileHandle h,
                                           const std::string& host) {
  const std::string proc = "/proc/self/fd/" + std::to_string(h);
  if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, host.c_str(),
               AT_SYMLINK_FOLLOW) == 0 ||
      ::linkat(h, "", AT_FDCWD, host.c_str(), AT_EMPTY_PATH) == 0)
    return 0;
  return errno == EEXIST ? io::kFileExists : Fail(host, errno, IoKind::kWrite);
}

// A rename that refuses to replace; a hard link where the host lacks it
// (file systems without hard links, such as FAT, have the rename).
int LinuxFileService::RenameNamedTempAsNew(Temp& t, const std::string& host) {
  int done = ::renameat2(AT_FDCWD, t.named.c_str(), AT_FDCWD, host.c_str(),
                         RENAME_NOREPLACE);
  if (done != 0 && (errno == EINVAL || errno == ENOSYS))
    done = ::link(t.named.c_str(), host.c_str());
  else if (done == 0)
    t.named.clear();  // it is the target now
  if (done == 0) return 0;
  return errno == EEXIST ? io::kFileExists : Fail(host, errno, IoKind::kWrite);
}

// Named for a moment (an unnamed file has no name to rename), then renamed
// over whatever has the target's name: a link of that name is replaced
// itself, never followed.
int LinuxFileService::RenameTempOverTarget(FileHandle h, Temp& t,
                                           const std::string& host) {
  int code = NameTemp(h, t, BaseOf(host));
  if (code != 0) return code;
  if (::rename(t.named.c_str(), host.c_str()) != 0)
    return Fail(host, errno, IoKind::kWrite);
  t.named.clear();  // it is the target now
  return 0;
}

// The handle of a temporary file installed, or given up after a failed
// step, is closed; code is the install's, or the close's when that alone
// failed.
int LinuxFileService::CloseInstalled(FileHandle h, int code) {
  MarkChanged(h, false);
  KeepOpenIdentity(h, nullptr);
  if (::close(h) != 0 && code == 0)
    code = DosCodeFromErrno(errno, IoKind::kWrite);
  return code;
}

void LinuxFileService::SyncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  // The file is in place whatever this says: a file system that cannot
  // sync a directory (some refuse) keeps its entries as it keeps them.
  (void)Sync(fd, false);
  ::close(fd);
}

int LinuxFileService::DiscardTemp(FileHandle h) {
  auto it = temps_.find(h);
  if (it != temps_.end() && it->second.inPlace) {
    // Its old bytes are gone already; what was written is no whole file:
    // it is left empty, and older than any file it might be compared with.
    const struct timespec earliest[2] = {{0, UTIME_OMIT}, {0, 0}};
    (void)!ftruncate(h, 0);
    futimens(h, earliest);
  }
  return Close(h);
}

void LinuxFileService::RemoveStrayTemps(std::string_view target) {
  ResolvedPath r = ResolveDosPath(target, env_);
  if (r.code != 0) return;
  const std::string dir = DirOf(r.host);
  const std::string base = BaseOf(r.host);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (struct dirent* e = ::readdir(d)) {
    long pid = 0;
    if (!IsTempNameOf(e->d_name, base, &pid)) continue;
    // A process of this host that still runs may be between its steps (it
    // may be a program that held no lock on its file); this process's own
    // files are its own.
    if (pid == getpid() || ::kill(static_cast<pid_t>(pid), 0) == 0 ||
        errno == EPERM)
      continue;
    // Only a regular file of this user's, looked at before it is opened,
    // and only one that no live pass holds: a pass holds a lock on each of
    // its temporary files for as long as it lives, wherever it runs (a pass
    // of another pid namespace or another host on a shared directory, whose
    // process id means nothing here).
    const std::string path = dir + "/" + e->d_name;
    struct stat st {};
    int err = 0;
    int fd = OpenRegular(path.c_str(), O_RDONLY | O_NOFOLLOW, 0, &st, &err);
    if (fd < 0) continue;
    struct stat now {};
    if (st.st_uid == ::geteuid() && LockFile(fd, F_RDLCK) &&
        ::fstatat(dirfd(d), e->d_name, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        now.st_dev == st.st_dev && now.st_ino == st.st_ino)
      ::unlinkat(dirfd(d), e->d_name, 0);
    ::close(fd);
  }
  ::closedir(d);
}

}  // namespace torvex
