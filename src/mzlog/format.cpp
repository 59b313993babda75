/*
 * Expands a printf-like format into a string. Format walks the text once, copies the literal
 * stretches, reads each directive into a Conversion and passes it with the next argument to
 * FormatOne, which chooses a layout from the verb and the kind of the argument. Helpers build the
 * bare text, and Pad then brings it to the width, except where fmt lays out a float by itself.
 * Mismatches between format and arguments leave a "%!" marker in the output instead of an error,
 * so a faulty message still gets written. Widths and text precisions count UTF-8 characters rather
 * than bytes.
 */
#include "mzlog/format.h"

#include <fmt/printf.h>

#include <charconv>
#include <cmath>
#include <cstdio>

#include "mzlog/stacktrace.h"

namespace orvel::mzlog {
namespace {

// For width and precision, -1 means not given. That differs from 0: a precision of 0 rounds a
// float to no decimals, while -1 leaves the choice to the verb.
struct Conversion {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  int width = -1;
  int precision = -1;
  char verb = 0;
};

// The alternatives of FormatArg::Value, by index.
enum Kind : std::size_t { kString, kInt, kUint, kFloat, kBool, kRune, kError, kNil };

// These names appear in the markers for wrong and surplus arguments. An alternative added to the
// variant needs its place in Kind, in the same order, and a case here; otherwise it reads as
// "<nil>".
const char* TypeName(const FormatArg::Value& v) {
  switch (v.index()) {
    case kString:
      return "string";
    case kInt:
      return "int";
    case kUint:
      return "uint";
    case kFloat:
      return "float64";
    case kBool:
      return "bool";
    case kRune:
      return "int32";
    case kError:
      return "*errors.errorString";
    default:
      return "<nil>";
  }
}

void AppendUtf8(std::string& out, char32_t c) {
  // Surrogates and values above 0x10FFFF have no UTF-8 form, so U+FFFD is written in their place.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // For example, U+20AC splits into 0x2, 0x02 and 0x2C and becomes the bytes E2 82 AC.
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length,
// or (0xFFFD, 1) for a byte that starts no valid sequence.
std::pair<char32_t, std::size_t> DecodeUtf8(std::string_view s, std::size_t i) {
  // The index must lie inside the text; there is no check for the end here.
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  std::size_t len = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
  // Continuation bytes and the leads C0 and C1 have length 0. They, and a sequence cut off by the
  // end of the text, count as one bad byte, so a caller's loop moves on by at least one.
  if (len == 0 || i + len > s.size()) return {0xFFFD, 1};
  // Keeps the payload bits of the lead byte; each later byte adds six. E2 82 AC gives 0x2, then
  // 0x82, then 0x20AC.
  char32_t c = len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    // Only the lead byte is given up, so the byte that broke the sequence is decoded again on its
    // own. In E2 followed by "AB", the "A" survives.
    if ((cb & 0xC0) != 0x80) return {0xFFFD, 1};
    c = (c << 6) | (cb & 0x3F);
  }
  // Reject overlong forms and surrogates.
  if ((len == 3 && c < 0x800) || (len == 4 && (c < 0x10000 || c > 0x10FFFF)) || (c >= 0xD800 && c <= 0xDFFF))
    return {0xFFFD, 1};
  return {c, len};
}

// Close to Unicode's "graphic or ASCII space": controls, format characters,
// separators other than U+0020, private use and non-characters are
// escaped; every other code point is written as itself.
bool IsPrintable(char32_t c) {
  if (c < 0x20 || c == 0x7F) return false;
  if (c >= 0x80 && c <= 0xA0) return false;
  if (c == 0xAD || c == 0x061C || c == 0x1680 || c == 0x180E || c == 0x3000 || c == 0xFEFF) return false;
  if ((c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F) || (c >= 0x205F && c <= 0x206F)) return false;
  if ((c >= 0xE000 && c <= 0xF8FF) || (c >= 0xFDD0 && c <= 0xFDEF) || (c >= 0xFFF9 && c <= 0xFFFB)) return false;
  // The mask finds the last two code points of each plane, such as U+FFFE and U+1FFFF, which are
  // non-characters. U+FFFD is not caught and prints as itself.
  if ((c & 0xFFFE) == 0xFFFE || c >= 0xF0000) return false;
  return true;
}

void AppendEscaped(std::string& out, char32_t c, char quote) {
  auto hex = [&](unsigned v, int digits, const char* lead) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%s%0*x", lead, digits, v);
    out += buf;
  };
  // Comes before the printable test, because quotes and the backslash are printable and would
  // otherwise be written bare. Only the quote in use is escaped: an apostrophe inside double
  // quotes stays as it is.
  if (c == static_cast<char32_t>(quote) || c == '\\') {
    out += '\\';
    out += static_cast<char>(c);
    return;
  }
  if (IsPrintable(c)) {
    AppendUtf8(out, c);
    return;
  }
  switch (c) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (c < 0x80)
    hex(static_cast<unsigned>(c), 2, "\\x");
  else if (c < 0x10000)
    hex(static_cast<unsigned>(c), 4, "\\u");
  else
    hex(static_cast<unsigned>(c), 8, "\\U");
}

std::string QuoteRune(char32_t c) {
  std::string out = "'";
  // Without this, a value above 0x10FFFF would come out as a \U escape rather than as U+FFFD.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  AppendEscaped(out, c, '\'');
  out += '\'';
  return out;
}

// A byte that is not valid UTF-8 counts as one character, in step with DecodeUtf8.
std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += DecodeUtf8(s, i).second) ++n;
  return n;
}

// The width is a minimum, so longer text is never cut. It counts characters: a two-byte letter in
// a width of 3 gets two spaces.
void Pad(std::string& out, const std::string& body, const Conversion& conv, bool numeric) {
  std::size_t width = conv.width > 0 ? static_cast<std::size_t>(conv.width) : 0;
  std::size_t length = RuneCount(body);
  if (length >= width) {
    out += body;
    return;
  }
  std::size_t fill = width - length;
  // Tested before the zero flag, so "-" wins when both are given; zeros on the right would change
  // a number's value.
  if (conv.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (conv.zero && numeric) {
    // Zeros go after the sign.
    std::size_t sign = !body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ') ? 1 : 0;
    // Splits the body after its sign: "-5" in a width of 4 becomes "-005", not "00-5".
    out.append(body, 0, sign);
    out.append(fill, '0');
    out.append(body, sign);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

// Takes sign and magnitude apart so that the lowest 64-bit integer needs no negation. The parts
// are added from the inside out, digits, precision zeros, base prefix, sign: -255 with "%#.4x"
// gives "ff", "00ff", "0x00ff" and "-0x00ff".
std::string Integer(bool negative, std::uint64_t mag, const Conversion& conv) {
  std::string digits;
  int base = conv.verb == 'x' || conv.verb == 'X' ? 16 : conv.verb == 'o' ? 8 : conv.verb == 'b' ? 2 : 10;
  const char* alphabet = conv.verb == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  // The body runs once before the test, so zero yields "0" and not an empty text.
  do {
    digits.insert(digits.begin(), alphabet[mag % static_cast<std::uint64_t>(base)]);
    mag /= static_cast<std::uint64_t>(base);
  } while (mag != 0);
  if (conv.precision >= 0 && digits.size() < static_cast<std::size_t>(conv.precision))
    digits.insert(0, static_cast<std::size_t>(conv.precision) - digits.size(), '0');
  if (conv.sharp && base == 16) digits.insert(0, conv.verb == 'X' ? "0X" : "0x");
  if (negative)
    digits.insert(digits.begin(), '-');
  else if (conv.plus)
    digits.insert(digits.begin(), '+');
  else if (conv.space)
    digits.insert(digits.begin(), ' ');
  return digits;
}

// The shortest text that reads back as `d`, in the %g layout: the exponent
// form when the exponent is below -4 or at least 6, else the plain form.
std::string ShortestG(double d, bool upper) {
  char buf[64];
  // Without a precision argument, to_chars gives the fewest digits that still read back as the
  // same double. The input must be finite, since the code below relies on an exponent being there;
  // FormatFloat deals with NaN and infinities first.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  bool negative = !sci.empty() && sci[0] == '-';
  if (negative) sci.remove_prefix(1);
  auto e = sci.find('e');
  std::string digits;
  // Collects the digits without the point: 1234.5 arrives as "1.2345e+03" and leaves "12345" with
  // exponent 3.
  for (char ch : sci.substr(0, e))
    if (ch != '.') digits += ch;
  int exp = std::stoi(std::string(sci.substr(e + 1)));
  int nd = static_cast<int>(digits.size());
  std::string out = negative ? "-" : "";
  // 100000 has exponent 5 and stays plain, while 1234567 has exponent 6 and becomes
  // "1.234567e+06". The exponent is written with at least two digits.
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (nd > 1) out += "." + digits.substr(1);
    out += upper ? 'E' : 'e';
    out += exp < 0 ? '-' : '+';
    int mag = exp < 0 ? -exp : exp;
    if (mag < 10) out += '0';
    out += std::to_string(mag);
    return out;
  }
  // Number of digits before the point. "12345" with exponent 3 has 4 and gives "1234.5"; "12" with
  // exponent 3 is filled up to "1200"; "12" with exponent -4 has -3 and gives "0.00012".
  int dp = exp + 1;
  if (dp <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-dp), '0') + digits;
  } else if (dp >= nd) {
    out += digits + std::string(static_cast<std::size_t>(dp - nd), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(dp)) + "." + digits.substr(static_cast<std::size_t>(dp));
  }
  return out;
}

void FormatFloat(std::string& out, const Conversion& conv, double d) {
  if (std::isnan(d) || std::isinf(d)) {
    // No zero padding for these; NaN has a sign only when one is asked for.
    std::string text = std::isnan(d) ? "NaN" : d < 0 ? "-Inf" : "+Inf";
    if (std::isnan(d) && (conv.plus || conv.space)) text.insert(0, conv.plus ? "+" : " ");
    // Positive infinity keeps its plus sign even when none is asked for; only the space flag,
    // without "+", replaces it.
    if (!std::isnan(d) && d > 0 && !conv.plus) text[0] = conv.space ? ' ' : '+';
    Pad(out, text, conv, false);
    return;
  }
  // %v takes the shortest form, and %g does so only when no precision is given; a %g with a
  // precision goes on to fmt below.
  if (conv.verb == 'v' || ((conv.verb == 'g' || conv.verb == 'G') && conv.precision < 0)) {
    std::string text = ShortestG(d, conv.verb == 'G');
    if (text[0] != '-' && conv.plus)
      text.insert(0, "+");
    else if (text[0] != '-' && conv.space)
      text.insert(0, " ");
    Pad(out, text, conv, true);
    return;
  }
  // Rebuilds the directive for fmt, which then applies width, sign and zeros itself, so Pad must
  // not run again. "%+08.2f" with 3.14159 gives "+0003.14".
  std::string directive = "%";
  if (conv.minus) directive += '-';
  if (conv.plus) directive += '+';
  if (conv.space) directive += ' ';
  if (conv.zero) directive += '0';
  if (conv.sharp) directive += '#';
  if (conv.width >= 0) directive += std::to_string(conv.width);
  if (conv.precision >= 0) directive += "." + std::to_string(conv.precision);
  directive += conv.verb;
  out += fmt::sprintf(directive, d);
}

// For example, %d with the text "hi" gives "%!d(string=hi)". Width and flags are not applied to
// the marker.
std::string BadVerb(const Conversion& conv, const FormatArg::Value& v, const std::string& valueText) {
  return std::string("%!") + conv.verb + "(" + TypeName(v) + "=" + valueText + ")";
}

// The plain text of a value, without flags or width. It serves the text verbs as well as the
// markers, where the directive's own settings must not change what is shown.
std::string DefaultText(const FormatArg::Value& v) {
  struct Visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(std::uint64_t u) const { return std::to_string(u); }
    std::string operator()(double d) const {
      std::string text;
      Conversion conv;
      conv.verb = 'v';
      FormatFloat(text, conv, d);
      return text;
    }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    // A rune shows as its number, so 'A' gives "65"; only %c and %q show the character.
    std::string operator()(Rune r) const { return std::to_string(static_cast<std::int64_t>(r.Value)); }
    std::string operator()(const ::orvel::Error& e) const { return e.Text(); }
    std::string operator()(Nil) const { return "<nil>"; }
  };
  return std::visit(Visitor{}, v);
}

void FormatOne(std::string& out, const Conversion& conv, const FormatArg::Value& v) {
  // Runes count as integers, so %d prints the code of a rune and %c takes an ordinary integer.
  const bool isInt = v.index() == kInt || v.index() == kUint || v.index() == kRune;
  // Errors are formatted as their text by the verbs that take a text.
  const bool isText = v.index() == kString || v.index() == kError;
  // Handled ahead of the verbs, so the cases below need not expect an absent value.
  if (v.index() == kNil) {
    // As for an absent error value: only %v has a form for it.
    out += conv.verb == 'v' ? "<nil>" : std::string("%!") + conv.verb + "(<nil>)";
    return;
  }
  auto intParts = [&](bool& negative, std::uint64_t& mag) {
    if (v.index() == kInt) {
      auto i = std::get<std::int64_t>(v);
      negative = i < 0;
      // Subtracts in unsigned arithmetic, because negating the lowest signed value would overflow.
      // For -9223372036854775808 the magnitude comes out as 9223372036854775808.
      mag = negative ? static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i);
    } else if (v.index() == kUint) {
      negative = false;
      mag = std::get<std::uint64_t>(v);
    } else {
      negative = false;
      mag = std::get<Rune>(v).Value;
    }
  };
  switch (conv.verb) {
    case 'v':
      if (v.index() == kError && conv.plus) {
        const auto& e = std::get<::orvel::Error>(v);
        // Skips no frame, so the place where the error was made is shown as well, with at most 64
        // call sites. The fatal trace, by contrast, drops its first.
        Pad(out, e.Text() + FormatFrames(e.Stack(), 0, 64), conv, false);
        return;
      }
      if (isInt) {
        bool negative;
        std::uint64_t mag;
        intParts(negative, mag);
        Conversion d = conv;
        d.verb = 'd';
        Pad(out, Integer(negative, mag, d), conv, true);
        return;
      }
      if (v.index() == kFloat) {
        FormatFloat(out, conv, std::get<double>(v));
        return;
      }
      Pad(out, DefaultText(v), conv, false);
      return;
    case 's':
      if (isText) {
        std::string s = DefaultText(v);
        // The size in bytes is at least the number of characters, so text that passes this test on
        // bytes alone needs no cutting and no decoding.
        if (conv.precision >= 0 && s.size() > static_cast<std::size_t>(conv.precision)) {
          // Precision counts characters, not bytes.
          std::size_t i = 0;
          // Moves by whole sequences, so a character is never split: "%.2s" keeps three bytes when
          // the second character has two.
          for (int n = 0; n < conv.precision && i < s.size(); ++n) i += DecodeUtf8(s, i).second;
          s.resize(i);
        }
        Pad(out, s, conv, false);
        return;
      }
      out += BadVerb(conv, v, DefaultText(v));
      return;
    case 'q':
      if (isText) {
        Pad(out, Quote(DefaultText(v)), conv, false);
        return;
      }
      if (isInt) {
        bool negative;
        std::uint64_t mag;
        intParts(negative, mag);
        // The range is checked on the 64-bit value before narrowing; otherwise 0x100000041 would
        // lose its upper bits and be quoted as 'A'.
        Pad(out, QuoteRune(negative || mag > 0x10FFFF ? 0xFFFD : static_cast<char32_t>(mag)), conv, false);
        return;
      }
      out += BadVerb(conv, v, DefaultText(v));
      return;
    case 'c':
      if (isInt) {
        bool negative;
        std::uint64_t mag;
        intParts(negative, mag);
        std::string s;
        AppendUtf8(s, negative || mag > 0x10FFFF ? 0xFFFD : static_cast<char32_t>(mag));
        Pad(out, s, conv, false);
        return;
      }
      out += BadVerb(conv, v, DefaultText(v));
      return;
    case 'd':
    case 'x':
    case 'X':
    case 'o':
    case 'b':
      if (isInt) {
        bool negative;
        std::uint64_t mag;
        intParts(negative, mag);
        // A precision already sets the number of digits, so it turns zero padding off: "%08.3d"
        // with 5 gives five spaces and "005".
        Pad(out, Integer(negative, mag, conv), conv, conv.precision < 0);
        return;
      }
      if ((conv.verb == 'x' || conv.verb == 'X') && isText) {
        std::string hexText;
        // Works on bytes, not characters, with two digits each: "hi" becomes "6869".
        for (unsigned char ch : DefaultText(v)) hexText += fmt::sprintf(conv.verb == 'x' ? "%02x" : "%02X", ch);
        Pad(out, hexText, conv, false);
        return;
      }
      out += BadVerb(conv, v, DefaultText(v));
      return;
    case 't':
      if (v.index() == kBool) {
        Pad(out, DefaultText(v), conv, false);
        return;
      }
      out += BadVerb(conv, v, DefaultText(v));
      return;
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
      if (v.index() == kFloat) {
        FormatFloat(out, conv, std::get<double>(v));
        return;
      }
      out += BadVerb(conv, v, DefaultText(v));
      return;
    default:
      // An unknown verb still uses up its argument, so the directives after it stay matched to
      // theirs.
      out += BadVerb(conv, v, DefaultText(v));
      return;
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    auto [c, len] = DecodeUtf8(s, i);
    // The length tells a malformed byte from a real U+FFFD, which takes three bytes in the text.
    // The malformed byte is shown by its value, such as \x80, so it is not lost; the real one is
    // written as itself.
    if (c == 0xFFFD && len == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
    } else {
      AppendEscaped(out, c, '"');
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string Format(std::string_view format, std::span<const FormatArg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  // Index of the next unused argument. "%%" and directives without an argument leave it alone, and
  // whatever remains at the end is reported as surplus.
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size();) {
    char ch = format[i];
    if (ch != '%') {
      std::size_t j = format.find('%', i);
      if (j == std::string_view::npos) j = format.size();
      out.append(format.substr(i, j - i));
      i = j;
      continue;
    }
    ++i;
    Conversion conv;
    // Flags may come in any order and may repeat. A leading 0 is taken here, so "%05d" means the
    // zero flag with a width of 5.
    for (; i < format.size(); ++i) {
      char f = format[i];
      if (f == '-')
        conv.minus = true;
      else if (f == '+')
        conv.plus = true;
      else if (f == '#')
        conv.sharp = true;
      else if (f == ' ')
        conv.space = true;
      else if (f == '0')
        conv.zero = true;
      else
        break;
    }
    // Reads digits at the current position and gives -1 when there are none, which keeps "not
    // given" apart from 0.
    auto number = [&]() {
      int n = -1;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        n = (n < 0 ? 0 : n) * 10 + (format[i] - '0');
        // Capping after each digit keeps the next multiplication within int and limits how much
        // padding a format can ask for.
        if (n > 1000000) n = 1000000;
        ++i;
      }
      return n;
    };
    conv.width = number();
    if (i < format.size() && format[i] == '.') {
      ++i;
      conv.precision = number();
      // A point without digits means precision 0, so "%.f" equals "%.0f".
      if (conv.precision < 0) conv.precision = 0;
    }
    // The text ended inside a directive: "50%" gives "50%!(NOVERB)". Leaving the loop still lets
    // unused arguments be listed below.
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    conv.verb = format[i++];
    // Checked after flags and width, so "%5%" also gives a single "%" and uses no argument.
    if (conv.verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += conv.verb;
      out += "(MISSING)";
      continue;
    }
    FormatOne(out, conv, args[next++].Get());
  }
  // Surplus arguments are shown with type and value: the format "a" with 1 and "x" gives
  // "a%!(EXTRA int=1, string=x)".
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += TypeName(args[k].Get());
      out += '=';
      out += DefaultText(args[k].Get());
    }
    out += ')';
  }
  return out;
}

}  // namespace orvel::mzlog
