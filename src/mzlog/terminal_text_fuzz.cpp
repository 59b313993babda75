// libFuzzer target: what a terminal is shown of any bytes. The shown text
// is checked against the C library's own UTF-8 decoder (not the rule's):
// it decodes whole, holds no control character but the line feeds and tabs
// of the lines layout, is shown again unchanged, keeps every line feed, and
// text that was already fit to show passes unchanged.
#include <clocale>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <string_view>

#include "mzlog/terminal_text.h"

namespace {

using orvel::mzlog::ShownOnTerminal;
using orvel::mzlog::TerminalLayout;

void Check(bool holds) {
  if (!holds) std::abort();
}

bool IsControl(wchar_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

// Whether `text` decodes whole as UTF-8 and every
// character but a line feed and a tab (when `keepLayout`) is no control.
bool FitToShow(std::string_view text, bool keepLayout) {
  std::mbstate_t state{};
  std::size_t at = 0;
  while (at < text.size()) {
    wchar_t c = 0;
    const std::size_t n = std::mbrtowc(&c, text.data() + at, text.size() - at, &state);
    if (n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2)) return false;
    if (n == 0) return false;  // NUL
    // The C library takes surrogates and code points past U+10FFFF (up to
    // six bytes); Unicode does not.
    if ((c >= 0xd800 && c <= 0xdfff) || static_cast<std::uint32_t>(c) > 0x10ffff) return false;
    if (IsControl(c) && !(keepLayout && (c == L'\n' || c == L'\t'))) return false;
    at += n;
  }
  return true;
}

std::size_t Count(std::string_view text, char c) {
  std::size_t n = 0;
  for (char x : text) n += x == c;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Check(std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string lines = ShownOnTerminal(bytes, TerminalLayout::kLines);
  const std::string oneLine = ShownOnTerminal(bytes, TerminalLayout::kOneLine);
  Check(FitToShow(lines, true));
  Check(FitToShow(oneLine, false));
  Check(ShownOnTerminal(lines, TerminalLayout::kLines) == lines);
  Check(ShownOnTerminal(oneLine, TerminalLayout::kOneLine) == oneLine);
  Check(Count(lines, '\n') == Count(bytes, '\n'));
  Check(lines.size() <= bytes.size() && oneLine.size() <= bytes.size());
  // Nothing to hide: the bytes themselves.
  if (FitToShow(bytes, true)) Check(lines == bytes);
  if (FitToShow(bytes, false)) Check(oneLine == bytes);
  return 0;
}
