/*
 * Turns a failed file operation into one line of text for the operator. The overloads taking a
 * FileService ask it to explain the failure, then pass the result to the one that builds the line,
 * which falls back on the DOS code's wording.
 */
#include "platform/report.h"

namespace torvex {

std::string DosErrorText(int code) {
  switch (code) {
    case io::kFileNotFound:
      return "file not found";
    case io::kPathNotFound:
      return "path not found";
    case io::kTooManyOpenFiles:
      return "too many open files";
    case io::kAccessDenied:
      return "access denied";
    case io::kInvalidHandle:
      return "invalid handle";
    case io::kLockViolation:
      return "locked by another program";
    case io::kReadPastEnd:
      return "the file ends before the data asked for";
    case io::kDiskFull:
      return "fewer bytes written than asked for (disk full)";
    case io::kFileNotOpen:
      return "file not open";
    default:
      // An unlisted code still shows its number.
      return "DOS error " + std::to_string(code);
  }
}

std::string FailureLine(std::string_view what, std::string_view dosName,
                        const HostFailure& f, int code) {
  std::string line = "torvex: ";
  line += what;
  line += ' ';
  line += dosName;
  if (!f.hostPath.empty() && f.hostPath != dosName)
    line += " (" + f.hostPath + ")";
  line += ": ";
  // A nonzero f.code that differs from a nonzero code belongs to another failure, so its text
  // would mislead: kReadPastEnd after a recorded kInvalidHandle gives the short-read wording.
  if (!f.cause.empty() && (code == 0 || f.code == 0 || f.code == code))
    line += f.cause;
  else if (code != 0)
    line += DosErrorText(code);
  else if (f.code != 0)
    line += DosErrorText(f.code);
  else
    line += "cause unknown";
  return line;
}

std::string FailureLine(const FileService& files, std::string_view what,
                        std::string_view dosName, int code) {
  return FailureLine(what, dosName, files.Explain(dosName), code);
}

// The lookup goes by h; dosName is only printed.
std::string FailureLine(const FileService& files, std::string_view what,
                        FileHandle h, std::string_view dosName, int code) {
  return FailureLine(what, dosName, files.Explain(h), code);
}

}  // namespace torvex
