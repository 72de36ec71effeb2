// DOS paths onto the host's directory tree. "\" and "/" both separate; a
// drive X: (either case) maps to the directory named by TORVEX_DRIVE_X, and
// C: to ~/.dosemu/drive_c when TORVEX_DRIVE_C is unset and that directory
// exists. "X:rest" counts as "X:\rest": each mapped drive's current
// directory is its root. A path without a drive is relative to the current
// directory, or absolute when it starts with a separator. Names are found
// without regard to ASCII case, as DOS finds them: each component is tried as
// given, and only when it is missing is its directory searched for a
// case-insensitive match (the first in byte order when several match).
#pragma once

#include <string>
#include <string_view>

namespace torvex {

class Environment;

struct ResolvedPath {
  int code = 0;  // 0, or the DOS result code of a failed resolution
  // The host path when code is 0. After a missing directory component: the
  // components found, then the rest as given, for reports; empty after an
  // unmapped drive.
  std::string host;
};

// Resolves dosPath. Every directory component must exist (found ignoring
// case); the last component is matched ignoring case when such a file
// exists, and otherwise kept as given (so that a file can be created with
// the name exactly as the program gives it).
// A missing directory component, or an unmapped drive, gives code 3; an
// unmapped drive also prints, once per drive and run, on stderr:
//   torvex: drive C: is not mapped; set TORVEX_DRIVE_C to its directory
ResolvedPath ResolveDosPath(std::string_view dosPath, const Environment& env);

// The host path of dosPath with every component as given, whether or not it
// exists (the drive mapped as above, code 3 and the hint when it is not).
// When a file exists at that path, every component exists as given, so it
// is the path ResolveDosPath finds, and one look at it is enough.
ResolvedPath DosPathAsGiven(std::string_view dosPath, const Environment& env);

// For tests: lets the unmapped-drive hint show again.
void ResetDriveHintsForTests();

}  // namespace torvex
