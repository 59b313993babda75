#include "operating/error.h"

#include <boost/stacktrace.hpp>
#include <cctype>
#include <cstring>

namespace orvel {

Error::Error(std::string text, int sysErrno) : text_(std::move(text)), errno_(sysErrno) {
  // Captured here, in this frame, and skipping it: the stack starts where
  // the error was made. (Captured inside make_shared, an unoptimised build
  // would show make_shared's own frames first.)
  Stacktrace here(1, 64);
  stack_ = std::make_shared<const Stacktrace>(std::move(here));
}

Error::Error(std::string text, int sysErrno, std::shared_ptr<const Stacktrace> stack)
    : text_(std::move(text)), errno_(sysErrno), stack_(std::move(stack)) {}

Error Wrap(const Error& cause, std::string_view message) {
  std::string text(message);
  text += ": ";
  text += cause.text_;
  return Error(std::move(text), cause.errno_, cause.stack_);
}

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r: returns a pointer that may or may not be buf.
  std::string text = strerror_r(err, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error PathError(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += ErrnoText(err);
  return Error(std::move(text), err);
}

}  // namespace orvel
