// The run hooks of the eight cluster subcommands, bound to their entries of
// the command tree at start-up.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace orvel::cmd::run {

// The run hook of the cluster subcommand `word` ("init", ..., "restart"). A run hook ends the process itself
// (through ExitRequest or the fatal stop) and never returns to the parser.
using RunHook = std::function<void(const std::vector<std::string>& args)>;
RunHook MakeRunHook(const std::string& word);

}  // namespace orvel::cmd::run
