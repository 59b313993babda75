// The confirmation that a destructive command asks for before anything runs.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <istream>
#include <string_view>

namespace orvel::cmd::orvel {

// How far an answer line that can only be declined is still read in search
// of its line feed. A line typed at a terminal is at most 4095 bytes long
// (the line discipline's buffer) and a script's answer is one short line, so
// this bound is only ever reached by input without end (`< /dev/zero`, a
// runaway producer), which it keeps from holding the tool for ever; reading
// 1 MiB through the stream's buffer takes milliseconds.
inline constexpr std::size_t kDeclinedAnswerReadLimit = std::size_t{1} << 20;

// Writes `prompt` to `outFd` as it stands (not through the logger, so it does
// not reach the log file; a failed write is ignored), reads one answer line
// from `input` (up to and including the first line feed; a read error or the
// end of the input ends the answer, whatever was read counts) and accepts
// exactly when the answer, without trailing carriage returns and line feeds
// and in lower case, is "y".
//
// The answer is decided as it is read, in constant memory: nothing of it is
// kept but whether it can still be accepted ("y" or "Y", then nothing but
// carriage returns). A line that can only be declined is read on to its line
// feed (so that the next reader of the input starts after it), but no more
// than kDeclinedAnswerReadLimit bytes past the point where it was decided.
bool promptUser(std::istream& input, std::string_view prompt, int outFd = STDOUT_FILENO);

}  // namespace orvel::cmd::orvel
