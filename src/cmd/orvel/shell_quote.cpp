#include "cmd/orvel/shell_quote.h"

namespace orvel::cmd::orvel {
namespace {

bool IsPlainByte(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '_':
    case '.':
    case '/':
    case ':':
    case '@':
    case '%':
    case '+':
    case ',':
    case '-':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string EscapeForSingleQuotes(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\'') {
      // For example, it's becomes it'\''s here, and ShellWord wraps that as 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out;
}

bool IsPlainShellWord(std::string_view value) {
  // An empty value must end up as '' since unquoted it would vanish instead of being a word.
  if (value.empty()) return false;
  for (char c : value) {
    if (!IsPlainByte(c)) return false;
  }
  return true;
}

std::string ShellWord(std::string_view value) {
  if (IsPlainShellWord(value)) return std::string(value);
  return "'" + EscapeForSingleQuotes(value) + "'";
}

}  // namespace orvel::cmd::orvel
