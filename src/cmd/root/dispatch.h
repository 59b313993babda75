// One invocation from parse to outcome: the parser's texts go straight to
// the given descriptors (not through the logger), a runnable command gets
// its run hook.
#pragma once

#include <span>
#include <string>

#include "cmd/root/parser.h"

namespace orvel::cmd::root {

inline constexpr int kParserErrorStatus = 1;

// Parses `words` against `root`, then: help or version text to `outFd`,
// status 0; unknown-command or flag-error output to `errFd`, status
// kParserErrorStatus; or the run hook of the command reached, with the words
// left over. A run hook is expected to end the process itself; if one
// returns, so does Dispatch, with status 0.
int Dispatch(const Command& root, std::span<const std::string> words, int outFd, int errFd);

// Writes all of `text` to `fd`, retrying short writes and EINTR; a failure
// is ignored (there is nowhere left to report it).
void WriteAll(int fd, std::string_view text);

}  // namespace orvel::cmd::root
