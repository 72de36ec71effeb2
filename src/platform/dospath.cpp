#include "platform/dospath.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/environment.h"
#include "platform/files.h"
#include "platform/runtime.h"

namespace torvex {
namespace {

bool hintShown[26] = {};
bool missingShown[26] = {};  // a mapping whose directory is not there

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

char FoldAscii(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  return true;
}

bool IsDirectory(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The host directory of drive letter d (upper case), or empty when the
// drive is not mapped.
std::string DriveRoot(char d, const Environment& env) {
  std::string var = "TORVEX_DRIVE_";
  var += d;
  std::optional<std::string> v = env.Get(var);
  if (v && !v->empty()) return *v;
  if (d == 'C') {
    // The DOS emulator's own default C: drive.
    std::optional<std::string> home = env.Get("HOME");
    if (home && !home->empty()) {
      std::string p = *home + "/.dosemu/drive_c";
      if (IsDirectory(p)) return p;
    }
  }
  return std::string();
}

void ShowUnmappedHint(char d) {
  bool& shown = hintShown[d - 'A'];
  if (shown) return;
  shown = true;
  std::string line = "torvex: drive ";
  line += d;
  line += ": is not mapped; set TORVEX_DRIVE_";
  line += d;
  line += " to its directory";
  FatalLine(line);
}

// A path on drive d could not be resolved: when the cause is the drive's
// own directory, named by TORVEX_DRIVE_d, the operator hears it once per
// drive and run, with the variable and its value, since every path on the
// drive fails for it.
void ShowMissingDriveRoot(char d, const Environment& env) {
  if (d < 'A' || d > 'Z' || missingShown[d - 'A']) return;
  std::string var = "TORVEX_DRIVE_";
  var += d;
  std::optional<std::string> v = env.Get(var);
  if (!v || v->empty()) return;  // the emulator's default, looked at already
  struct stat st {};
  std::string cause;
  if (::stat(v->c_str(), &st) != 0)
    cause = std::strerror(errno);
  else if (!S_ISDIR(st.st_mode))
    cause = std::strerror(ENOTDIR);
  else
    return;
  missingShown[d - 'A'] = true;
  std::string line = "torvex: drive ";
  line += d;
  line +=
      ": is mapped by " + var + "=" + *v + ", which is no directory: " + cause;
  FatalLine(line);
}

// The entry of dir (a host path, "" for the current directory) that matches
// name: name itself when it exists, else the first case-insensitive match
// in byte order. Empty when there is none. The directory is read only when
// the name as given is missing, so a path whose case is right costs one
// lookup per component.
std::string FindEntry(const std::string& dir, const std::string& name) {
  std::string exact = dir.empty()         ? name
                      : dir.back() == '/' ? dir + name
                                          : dir + "/" + name;
  struct stat st {};
  if (::lstat(exact.c_str(), &st) == 0) return name;
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return std::string();
  std::string best;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    if (!SameIgnoringCase(n, name)) continue;
    if (best.empty() || n < best) best.assign(n);
  }
  ::closedir(d);
  return best;
}

}  // namespace

namespace {

// Where a path starts: for "X:" the drive's host directory (false when the
// drive has none), for a leading separator "/", else "" (the current
// directory). rest loses the drive; rooted tells a start at a root.
bool StartOfPath(std::string_view* rest, char drive, const Environment& env,
                 std::string* host, bool* rooted) {
  if (drive >= 'A' && drive <= 'Z') {
    *host = DriveRoot(drive, env);
    if (host->empty()) {
      ShowUnmappedHint(drive);
      return false;
    }
    while (host->size() > 1 && host->back() == '/') host->pop_back();
    *rooted = true;  // "X:rest" counts as "X:\rest": the drive's root
    rest->remove_prefix(2);
  } else if (!rest->empty() && IsSeparator((*rest)[0])) {
    *host = "/";
    *rooted = true;
  }
  return true;
}

void AppendComponent(std::string* host, std::string_view name) {
  if (!host->empty() && host->back() != '/') *host += '/';
  *host += name;
}

// The next component of rest from *i on, *i moved past it; false when none
// is left. Empty components (doubled or trailing separators) fall away, as
// DOS ignores them. *last tells that nothing but separators follows.
bool NextComponent(std::string_view rest, size_t* i, std::string_view* comp,
                   bool* last) {
  while (*i < rest.size() && IsSeparator(rest[*i])) ++*i;
  size_t j = *i;
  while (j < rest.size() && !IsSeparator(rest[j])) ++j;
  if (j == *i) return false;
  *comp = rest.substr(*i, j - *i);
  size_t k = j;
  while (k < rest.size() && IsSeparator(rest[k])) ++k;
  *last = k >= rest.size();
  *i = j;
  return true;
}

// A directory on the way is missing: the report names the host path it
// would have been, what was found, then the rest as given.
ResolvedPath NotFoundOnTheWay(std::string host, std::string_view restAsGiven) {
  ResolvedPath r;
  r.code = io::kPathNotFound;
  std::string asWritten(restAsGiven);
  for (char& c : asWritten)
    if (IsSeparator(c)) c = '/';
  AppendComponent(&host, asWritten);
  r.host = std::move(host);
  return r;
}

// asGiven: every component taken as it stands, without looking at the
// directories (the path a name whose case is right resolves to).
ResolvedPath Resolve(std::string_view dosPath, const Environment& env,
                     bool asGiven) {
  ResolvedPath r;
  std::string_view rest = dosPath;
  std::string host;  // the directory resolved so far; "" is the current one
  bool rooted = false;

  char d =
      dosPath.size() >= 2 && dosPath[1] == ':' ? FoldAscii(dosPath[0]) : '\0';
  if (!StartOfPath(&rest, d, env, &host, &rooted)) {
    r.code = io::kPathNotFound;
    return r;
  }
  const bool onADrive = d >= 'A' && d <= 'Z';

  bool trailingSeparator = !rest.empty() && IsSeparator(rest.back());
  size_t i = 0;
  std::string_view comp;
  bool last = false;
  while (NextComponent(rest, &i, &comp, &last)) {
    std::string found =
        asGiven ? std::string(comp) : FindEntry(host, std::string(comp));
    if (found.empty() && onADrive) ShowMissingDriveRoot(d, env);
    if (found.empty() && !last)
      return NotFoundOnTheWay(std::move(host), rest.substr(i - comp.size()));
    // A new file takes its name exactly as given.
    AppendComponent(&host, found.empty() ? comp : std::string_view(found));
  }
  if (host.empty() && rooted) host = "/";
  if (trailingSeparator && !host.empty() && host.back() != '/') host += '/';
  r.host = std::move(host);
  return r;
}

}  // namespace

ResolvedPath ResolveDosPath(std::string_view dosPath, const Environment& env) {
  return Resolve(dosPath, env, false);
}

ResolvedPath DosPathAsGiven(std::string_view dosPath, const Environment& env) {
  return Resolve(dosPath, env, true);
}

void ResetDriveHintsForTests() {
  for (bool& b : hintShown) b = false;
  for (bool& b : missingShown) b = false;
}

}  // namespace torvex
