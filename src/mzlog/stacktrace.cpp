#include "mzlog/stacktrace.h"

#include <boost/stacktrace.hpp>

namespace orvel::mzlog {

std::string FormatFrames(const Stacktrace& stack, std::size_t skip, std::size_t limit) {
  std::string out;
  std::size_t written = 0;
  for (std::size_t i = skip; i < stack.size() && written < limit; ++i, ++written) {
    // A captured address is where the call returns to; after a call that
    // does not return that can lie past the end of the caller, so resolve
    // the byte before it, which is inside the call instruction.
    const auto* address = static_cast<const char*>(stack[i].address());
    const boost::stacktrace::frame frame(address ? address - 1 : address);
    std::string name = frame.name();
    std::string file;
    std::size_t line = 0;
    if (name.empty()) {
      // Without a function there is no trustworthy location either.
      name = "unknown";
      file = "unknown";
    } else {
      file = frame.source_file();
      line = frame.source_line();
      if (file.empty()) {
        file = "unknown";
        line = 0;
      }
    }
    out += '\n';
    out += name;
    out += "\n\t";
    out += file;
    out += ':';
    out += std::to_string(line);
  }
  return out;
}

}  // namespace orvel::mzlog
