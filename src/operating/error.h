// The project-wide error value: the text shown to users, plus the stack of
// call sites captured where the error was made.
#pragma once

#include <boost/stacktrace/stacktrace_fwd.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace orvel {

using Stacktrace = boost::stacktrace::stacktrace;

// Must-use by type, as are MaybeError and Expected below: a call whose
// error is left unread does not compile in the development builds (-Werror),
// whether or not its declaration says [[nodiscard]]. Where an error is
// dropped on purpose, the call is cast to void with a comment saying why.
class [[nodiscard]] Error {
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

// A value or the error that kept it from being made: std::expected, whose
// interface and comparisons it keeps, made must-use (the standard library's
// is not).
template <class T>
class [[nodiscard]] Expected : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  using Base::operator=;

  // The standard's comparisons, taking this type as it is: reached through
  // the base class they would be ambiguous with their own reversed forms.
  friend bool operator==(const Expected& a, const Expected& b) {
    return static_cast<const Base&>(a) == static_cast<const Base&>(b);
  }
  friend bool operator==(const Expected& a, const Base& b) { return static_cast<const Base&>(a) == b; }
  friend bool operator==(const Expected& a, const std::unexpected<Error>& e) { return static_cast<const Base&>(a) == e; }
  template <class U>
    requires(!std::is_void_v<T> && !std::is_base_of_v<Base, U>)
  friend bool operator==(const Expected& a, const U& value) {
    return static_cast<const Base&>(a) == value;
  }
};

// The result of an operation that gives no value: empty on success.
// std::optional<Error>, whose interface and comparisons it keeps, made
// must-use.
class [[nodiscard]] MaybeError : public std::optional<Error> {
  using Base = std::optional<Error>;

 public:
  using Base::Base;
  using Base::operator=;

  // As Expected's: the standard's comparisons, without the ambiguity.
  friend bool operator==(const MaybeError& a, const MaybeError& b) {
    return static_cast<const Base&>(a) == static_cast<const Base&>(b);
  }
  friend bool operator==(const MaybeError& a, std::nullopt_t) { return !a.has_value(); }
  friend bool operator==(const MaybeError& a, const Error& e) { return a.has_value() && *a == e; }
};

inline std::unexpected<Error> Unexpected(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace orvel
