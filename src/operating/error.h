// The project-wide error value: the text shown to users, plus the stack of
// call sites captured where the error was made.
#pragma once

#include <boost/stacktrace/stacktrace_fwd.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orvel {

using Stacktrace = boost::stacktrace::stacktrace;

class Error {
 public:
  // Captures the caller's stack. `sysErrno` keeps the operating system's
  // error number for errors that come from a system call (0 otherwise), so
  // that tests such as "does not exist" need not parse the text.
  explicit Error(std::string text, int sysErrno = 0);

  const std::string& Text() const { return text_; }
  int Errno() const { return errno_; }
  // The call sites recorded where the error (or, for a wrapped error, its
  // innermost cause) was made; never null.
  const Stacktrace& Stack() const { return *stack_; }

  // "message: cause", keeping the cause's stack and error number.
  friend Error Wrap(const Error& cause, std::string_view message);

  bool operator==(const Error& other) const { return text_ == other.text_; }

 private:
  Error(std::string text, int sysErrno, std::shared_ptr<const Stacktrace> stack);

  std::string text_;
  int errno_ = 0;
  std::shared_ptr<const Stacktrace> stack_;
};

Error Wrap(const Error& cause, std::string_view message);

// An error made from a failed system call on a path, in the form
// "<op> <path>: <reason>", where the reason is the system's description of
// `err` with a lower-case first letter ("open /x: permission denied").
Error PathError(std::string_view op, std::string_view path, int err);

// The system's description of an error number, first letter lower-cased
// ("no such file or directory"), the form in which error texts show it.
std::string ErrnoText(int err);

template <class T>
using Expected = std::expected<T, Error>;

// The result of an operation that gives no value: empty on success.
using MaybeError = std::optional<Error>;

inline std::unexpected<Error> Unexpected(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace orvel
