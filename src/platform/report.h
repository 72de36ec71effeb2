// The line on stderr that goes with every report of a failed file
// operation, so that the operator learns which host file was meant and what
// the host said:
//   torvex: cannot open C:\SL\DATA\SUBBOARD.SL2
//   (/srv/dos/c/SL/DATA/SUBBOARD.SL2): No such file or directory
// The reports' own texts stay as they are; this line comes beside them.
#pragma once

#include <string>
#include <string_view>

#include "platform/files.h"

namespace torvex {

// "torvex: " + what + " " + the DOS name + " (" + the host path + "): " +
// the cause. The cause is the host's text when there is one and the
// failure gave `code` (or either code is 0, unknown), else the DOS code's
// meaning; without a host
// path, or when it reads as the DOS name, the parenthesis is left out.
std::string FailureLine(std::string_view what, std::string_view dosName,
                        const HostFailure& f, int code);
// The line for a DOS path, or for an open handle, from what the service
// knows of it.
std::string FailureLine(const FileService& files, std::string_view what,
                        std::string_view dosName, int code);
std::string FailureLine(const FileService& files, std::string_view what,
                        FileHandle h, std::string_view dosName, int code);

// What a DOS result code means, in words.
std::string DosErrorText(int code);

}  // namespace torvex
