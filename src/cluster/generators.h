// What to run for one host or one content id, as supplied by the caller of
// the command-list operations, and the message functions of the error report.
// Each kind is its own type so that a per-host generator can never be taken
// for a per-content one; std::monostate stands for any other value.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

namespace orvel::cluster {

// Host name -> command words (program first). For GenerateCommandList.
struct PerHostWords {
  std::function<std::vector<std::string>(const std::string& host)> Fn;
};
// Content id -> command words. For GenerateCommandList.
struct PerContentWords {
  std::function<std::vector<std::string>(std::int64_t content)> Fn;
};
// Host name -> one shell text. For GenerateSSHCommandList.
struct PerHostText {
  std::function<std::string(const std::string& host)> Fn;
};
// Content id -> one shell text. For GenerateSSHCommandList.
struct PerContentText {
  std::function<std::string(std::int64_t content)> Fn;
};

using CommandGenerator = std::variant<std::monostate, PerHostWords, PerContentWords, PerHostText, PerContentText>;

// Content id -> message, for CheckClusterError.
struct PerContentMessage {
  std::function<std::string(std::int64_t content)> Fn;
};
// Host name -> message, for CheckClusterError.
struct PerHostMessage {
  std::function<std::string(const std::string& host)> Fn;
};

using MessageFunc = std::variant<std::monostate, PerContentMessage, PerHostMessage>;

}  // namespace orvel::cluster
