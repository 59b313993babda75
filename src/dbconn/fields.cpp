/*
 * Turns the text the server sends for a column into an integer, boolean or floating-point value,
 * and words the reason when that cannot be done. The parsers share one contract: they return
 * std::nullopt after writing `out`, or a message with `out` untouched, so a caller tests the
 * returned optional for failure. Text that is no value of the wanted kind is a syntax error; a
 * well-formed number that does not fit is out of range. The templates in fields.h pick the parser
 * and its limits from the field's type.
 */
#include "dbconn/fields.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace orvel::dbconn::detail {

namespace {

std::string SyntaxReason(std::string_view text, std::string_view typeName) {
  return mzlog::Sprintf("converting %q to %s: invalid syntax", text, typeName);
}

std::string RangeReason(std::string_view text, std::string_view typeName) {
  return mzlog::Sprintf("converting %q to %s: value out of range", text, typeName);
}

}  // namespace

std::optional<std::string> ParseSigned(std::string_view text, std::int64_t min, std::int64_t max,
                                       std::string_view typeName, std::int64_t& out) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // from_chars takes a leading "-" but no "+", and nothing after a sign.
  if (digits.empty() || (digits.front() == '-' && text.front() == '+')) return SyntaxReason(text, typeName);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc::result_out_of_range) return RangeReason(text, typeName);
  // from_chars stops at the first character it cannot use and still reports success, so `end` is
  // checked as well: "12abc" parses as 12 with `end` at the "a" and is refused.
  if (ec != std::errc() || end != digits.data() + digits.size()) return SyntaxReason(text, typeName);
  // For an int8 field "300" parses well as 64 bits and is caught here against 127; the caller's
  // narrowing cast would otherwise store 44.
  if (v < min || v > max) return RangeReason(text, typeName);
  out = v;
  return std::nullopt;
}

std::optional<std::string> ParseUnsigned(std::string_view text, std::uint64_t max, std::string_view typeName,
                                         std::uint64_t& out) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') {
    // A negative number is a valid number that does not fit.
    if (digits.size() > 1 && digits.front() == '-' && text.front() != '+') {
      // Parsed as signed only to tell the two errors apart: "-5" and "-99999999999999999999" are
      // out of range, while "-5x" is a syntax error.
      std::int64_t ignored = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), ignored);
      if ((ec == std::errc() || ec == std::errc::result_out_of_range) && end == digits.data() + digits.size())
        return RangeReason(text, typeName);
    }
    return SyntaxReason(text, typeName);
  }
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc::result_out_of_range) return RangeReason(text, typeName);
  if (ec != std::errc() || end != digits.data() + digits.size()) return SyntaxReason(text, typeName);
  if (v > max) return RangeReason(text, typeName);
  out = v;
  return std::nullopt;
}

std::optional<std::string> ParseBool(std::string_view text, bool& out) {
  // The server writes booleans as "t" and "f"; the longer spellings come
  // from text columns.
  static constexpr std::string_view kTrue[] = {"t", "true", "TRUE", "True", "1"};
  static constexpr std::string_view kFalse[] = {"f", "false", "FALSE", "False", "0"};
  for (auto t : kTrue) {
    if (text == t) {
      out = true;
      return std::nullopt;
    }
  }
  for (auto f : kFalse) {
    if (text == f) {
      out = false;
      return std::nullopt;
    }
  }
  // Spellings are matched whole, so "yes", "tRUE" and an empty text end up here.
  return SyntaxReason(text, "bool");
}

std::optional<std::string> ParseDouble(std::string_view text, std::string_view typeName, double& out) {
  // The server's spellings of the special values.
  if (text == "NaN") {
    out = std::nan("");
    return std::nullopt;
  }
  if (text == "Infinity" || text == "-Infinity") {
    out = text.front() == '-' ? -HUGE_VAL : HUGE_VAL;
    return std::nullopt;
  }
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || (digits.front() == '-' && text.front() == '+')) return SyntaxReason(text, typeName);
  double v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc::result_out_of_range) return RangeReason(text, typeName);
  if (ec != std::errc() || end != digits.data() + digits.size()) return SyntaxReason(text, typeName);
  out = v;
  return std::nullopt;
}

std::string NullReason(std::string_view typeName) {
  return mzlog::Sprintf("converting NULL to %s is unsupported", typeName);
}

// Lowers only A to Z, whatever the locale, and leaves other bytes, such as UTF-8 sequences, alone:
// "DbID" gives "dbid".
std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace orvel::dbconn::detail
