// The run hook of a cluster subcommand, bound to its entry of the command
// tree at start-up.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cmd/orvel/command.h"

namespace orvel::cmd::run {

// The run hook of the subcommand that `record` (a row of kCommands, which
// lives as long as the program) describes. A run hook ends the process
// itself (through ExitRequest or the fatal stop) and never returns to the
// parser.
using RunHook = std::function<void(const std::vector<std::string>& args)>;
RunHook MakeRunHook(const cmd::orvel::command& record);

}  // namespace orvel::cmd::run
