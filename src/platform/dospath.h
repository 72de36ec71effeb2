// DOS paths onto the host's directory tree. "\" and "/" both separate; a
// drive X: maps to the directory named by TORVEX_DRIVE_X; names are found
// without regard to ASCII case, as DOS finds them.
#pragma once

#include <string>
#include <string_view>

namespace torvex {

class Environment;

struct ResolvedPath {
  int code = 0;      // 0, or the DOS result code of a failed resolution
  std::string host;  // the host path when code is 0
};

// Resolves dosPath. Every directory component must exist (found ignoring
// case); the last component is matched ignoring case when such a file
// exists, and otherwise kept as given (so that a file can be created with
// the name exactly as the program gives it).
ResolvedPath ResolveDosPath(std::string_view dosPath, const Environment& env);

}  // namespace torvex
