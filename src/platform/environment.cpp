/*
 * Looks variables up with getenv, on a zero-terminated copy since a string_view promises no
 * terminator.
 */
#include "platform/environment.h"

#include <cstdlib>

namespace torvex {

std::optional<std::string> ProcessEnvironment::Get(
    std::string_view name) const {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace torvex
