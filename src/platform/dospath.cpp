#include "platform/dospath.h"

#include "platform/environment.h"
#include "platform/files.h"

namespace torvex {

// Minimal form: separators only. Drives and case-insensitive lookup follow.
ResolvedPath ResolveDosPath(std::string_view dosPath, const Environment&) {
  ResolvedPath r;
  if (dosPath.size() >= 2 && dosPath[1] == ':') {
    r.code = io::kPathNotFound;
    return r;
  }
  r.host.assign(dosPath);
  for (char& c : r.host)
    if (c == '\\') c = '/';
  return r;
}

}  // namespace torvex
