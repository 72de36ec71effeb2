// The host's errno values as DOS result codes (platform/files.h's io::
// codes), for the kind of operation that met them.
#pragma once

namespace torvex {

// What the failed call was for: an error no DOS code names is the usual
// code of that kind (access denied, a short read, a full disk).
enum class IoKind { kOpen, kRead, kWrite };
int DosCodeFromErrno(int err, IoKind kind);

}  // namespace torvex
