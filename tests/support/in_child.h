// A test body run in a forked child process, for settings that must not
// leak into the test process (resource limits, another user, an address
// space limit).
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace orvel::testing {

// Runs `body` in a forked child and returns its report: the empty text for
// success, else what the body returned, or why the child failed. A child
// that runs over `timeout` is killed.
std::string InChild(const std::function<std::string()>& body,
                    std::chrono::seconds timeout = std::chrono::seconds(300));

}  // namespace orvel::testing
