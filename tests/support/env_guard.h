// Changes variables of the test process's own environment and puts every
// one back when the guard goes. For code that reads the environment
// directly rather than through the system table. Only while no other
// thread reads the environment.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace orvel::testing {

class EnvGuard {
 public:
  EnvGuard() = default;
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  // Sets `name` to `value`, or removes it for std::nullopt.
  void Set(const std::string& name, const std::optional<std::string>& value) {
    Save(name);
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  void Unset(const std::string& name) { Set(name, std::nullopt); }
  void SetAll(const std::map<std::string, std::optional<std::string>>& changes) {
    for (const auto& [name, value] : changes) Set(name, value);
  }

 private:
  void Save(const std::string& name) {
    if (saved_.contains(name)) return;
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }

  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace orvel::testing
