// The confirmation that a destructive command asks for before anything runs.
#pragma once

#include <unistd.h>

#include <istream>
#include <string_view>

namespace orvel::cmd {

// Writes `prompt` to `outFd` as it stands (not through the logger, so it does
// not reach the log file), reads one answer line from `input` (up to and
// including the first line feed; a read error or the end of the input ends
// the answer, whatever was read counts) and accepts exactly when the answer,
// without trailing carriage returns and line feeds and in lower case, is "y".
bool promptUser(std::istream& input, std::string_view prompt, int outFd = STDOUT_FILENO);

}  // namespace orvel::cmd
