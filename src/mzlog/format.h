// printf-style formatting with the verbs the tool's texts use: %s, %d, %q
// (a text in double quotes with backslash escapes, or a character in single
// quotes), %v (a value's default form, an error's text), %+v (an error with
// its stack), %c, %x, %f/%g/%e and %%, with flags, width and precision.
// An error operand (or an engaged MaybeError) formats as its text with
// %s/%q/%v/%x; an empty MaybeError is "<nil>" with %v. Widths count
// characters, not bytes.
//
// A format is never trusted to match its arguments: a missing argument, an
// argument of the wrong kind or a lone "%" at the end is written into the
// text as a marker ("%!d(MISSING)", "%!d(string=abc)", "%!(NOVERB)") and
// surplus arguments are appended as "%!(EXTRA ...)", so a stray percent sign
// in a message can never crash the tool.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "operating/error.h"

namespace orvel::mzlog {

// A character, for %q ('x') and %c.
struct Rune {
  char32_t Value;
};

// An absent error (an empty MaybeError): "<nil>" for %v.
struct Nil {};

class FormatArg {
 public:
  using Value = std::variant<std::string, std::int64_t, std::uint64_t, double, bool, Rune, ::orvel::Error, Nil>;

  template <class T>
  requires std::convertible_to<const T&, std::string_view> FormatArg(const T& s)
      : value_(std::string(std::string_view(s))) {}
  FormatArg(char c) : value_(Rune{static_cast<unsigned char>(c)}) {}
  FormatArg(Rune r) : value_(r) {}
  FormatArg(bool b) : value_(b) {}
  template <std::signed_integral T>
  FormatArg(T v) : value_(static_cast<std::int64_t>(v)) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) FormatArg(T v) : value_(static_cast<std::uint64_t>(v)) {}
  template <std::floating_point T>
  FormatArg(T v) : value_(static_cast<double>(v)) {}
  FormatArg(const ::orvel::Error& e) : value_(e) {}
  FormatArg(const std::optional<::orvel::Error>& e) {
    if (e)
      value_ = *e;
    else
      value_ = Nil{};
  }

  const Value& Get() const { return value_; }

 private:
  Value value_;
};

std::string Format(std::string_view format, std::span<const FormatArg> args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return Format(format, {});
  } else {
    const FormatArg list[] = {FormatArg(args)...};
    return Format(format, list);
  }
}

// A text in double quotes with Go-style backslash escapes, as %q writes it.
std::string Quote(std::string_view s);

}  // namespace orvel::mzlog
