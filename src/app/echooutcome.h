// What the fast-export pass found for one echo of ECHOES.LST.
#pragma once

#include <cstdint>

namespace torvex {

enum class EchoOutcome : uint8_t {
  // No subboard matches the name, or its header file cannot be opened.
  kNotASubboard = 1,
  // The header file holds no message that is found and not yet exported.
  kNothingToExport = 2,
  // It holds one: the echo's SLEXPORT.BAT entries are copied.
  kUnexportedMail = 3,
};

}  // namespace torvex
