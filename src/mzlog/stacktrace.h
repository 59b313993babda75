// Writing out call sites: for each, a newline, the function's name, a
// newline and a tab, the source path, a colon and the line number. A call
// site whose function cannot be resolved reads "unknown", "unknown" and 0.
//
// Calls that the compiler inlined are call sites of their own, as the
// debugging information describes them: a captured frame may thus stand for
// several call sites, innermost first, each with the line of its call. The
// always-inlined wrappers of the fatal path (mzlog/fatal.h) exist only so
// that a trace begins at their caller, and are never shown.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "operating/error.h"

namespace orvel::mzlog {

struct CallSite {
  std::string Function;  // "unknown" when it cannot be resolved
  std::string File;      // "unknown" when it cannot be resolved
  int Line = 0;          // 0 when the file cannot be resolved
};

// The call sites of the captured frames of `stack` from frame index `skip`
// on, at most `limit` of them, innermost first.
std::vector<CallSite> ResolveCallSites(const Stacktrace& stack, std::size_t skip, std::size_t limit);

// The same, in the trace layout. The text begins with a newline (unless it
// is empty) and has none at its end.
std::string FormatFrames(const Stacktrace& stack, std::size_t skip, std::size_t limit);

}  // namespace orvel::mzlog
