// Whether a file the program replaces whole could be written, asked without
// writing anything: for a dry run, which must tell what the real pass would
// meet at its end, and for a pass, which learns before it starts that it
// could never put FSTEXPRT.BAT in place.
//
// The checks mirror how the file is written: a new file in the target's
// directory (unnamed where the host has that, so that the check leaves
// nothing behind), renamed over the target; or, where the directory refuses
// new files, the target rewritten where it stands, which is done only to a
// regular file that is no link, has one hard link and is this user's own or
// lies in a directory only its owner may write to, so that no other user can
// have planted it there.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/dospath.h"
#include "platform/linux_files.h"

namespace torvex {
namespace {

// 0 when this process can make a new file in dir, else the errno that says
// why not. An unnamed file is made and closed again, which leaves no trace;
// where the file system has no unnamed files, the directory's permissions
// are asked instead.
int CanMakeFileIn(const std::string& dir) {
#ifdef O_TMPFILE
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return 0;
  }
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
#endif
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
    return errno;
  return 0;
}

// In a sticky directory (/tmp and the like) only the owner of a file, of the
// directory, or root may rename over it.
bool StickyRefuses(const std::string& dir, const struct stat& target) {
  struct stat d {};
  if (::stat(dir.c_str(), &d) != 0 || (d.st_mode & S_ISVTX) == 0) return false;
  uid_t me = ::geteuid();
  return me != 0 && target.st_uid != me && d.st_uid != me;
}

// The rules of the rewrite itself, and that this user may write the file.
bool CanRewriteInPlace(const std::string& path, const std::string& dir,
                       const struct stat& st, bool ownFileOnly) {
  return MayRewriteInPlace(st, dir, ownFileOnly) &&
         ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
}

}  // namespace

int LinuxFileService::ProbeReplace(std::string_view target, bool inPlace,
                                   bool ownFileOnly) {
  ResolvedPath r = ResolveDosPath(target, env_);
  if (r.code != 0) return r.code;  // Explain(target) words it
  struct stat st {};
  const bool exists = ::lstat(r.host.c_str(), &st) == 0;
  // A directory of that name: the rename over it fails.
  if (exists && S_ISDIR(st.st_mode))
    return Fail(r.host, EISDIR, IoKind::kWrite);
  const std::string dir = DirOf(r.host);
  const int err = CanMakeFileIn(dir);
  if (err == 0) {
    if (exists && StickyRefuses(dir, st))
      return Fail(r.host, EPERM, IoKind::kWrite);
    return 0;
  }
  // Only a directory that refuses new files to this user: one that is full
  // or read-only refuses the rewrite as well.
  if (inPlace && exists && (err == EACCES || err == EPERM) &&
      CanRewriteInPlace(r.host, dir, st, ownFileOnly))
    return 0;
  return Fail(dir, err, IoKind::kOpen);
}

}  // namespace torvex
