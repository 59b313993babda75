// The fatal stop: the one exception type of the tool. It unwinds every scope
// between the stop and the entry point (releasing the log lock, closing the
// database connection on the way); only the entry point catches it, writes
// its text and a newline to standard error and ends the process with status 2.
#pragma once

#include <string>
#include <string_view>

#include "operating/error.h"

namespace orvel::mzlog {

// Deliberately not derived from std::exception, so that no generic handler
// can swallow it on the way out.
struct FatalStop {
  std::string Text;
};

inline constexpr int kFatalExitStatus = 2;

[[noreturn]] void abort(std::string_view text);
[[noreturn]] void abort(const ::orvel::Error& err);

}  // namespace orvel::mzlog
