// Environment variables, behind an interface so tests can set their own.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace torvex {

class Environment {
 public:
  virtual ~Environment() = default;
  virtual std::optional<std::string> Get(std::string_view name) const = 0;
};

// The process environment.
class ProcessEnvironment : public Environment {
 public:
  std::optional<std::string> Get(std::string_view name) const override;
};

// A fixed set of variables, for tests.
class MapEnvironment : public Environment {
 public:
  std::map<std::string, std::string, std::less<>> vars;
  std::optional<std::string> Get(std::string_view name) const override {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  }
};

}  // namespace torvex
