// Writing out call sites: for each frame, a newline, the function's name, a
// newline and a tab, the source path, a colon and the line number. A frame
// whose function cannot be resolved reads "unknown", "unknown" and 0.
#pragma once

#include <cstddef>
#include <string>

#include "operating/error.h"

namespace orvel::mzlog {

// The frames of `stack` from index `skip` on, at most `limit` of them. The
// text begins with a newline (unless it is empty) and has none at its end.
std::string FormatFrames(const Stacktrace& stack, std::size_t skip, std::size_t limit);

}  // namespace orvel::mzlog
