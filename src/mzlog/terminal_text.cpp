#include "mzlog/terminal_text.h"

namespace orvel::mzlog {
namespace {

constexpr char kShown = '?';

bool InRange(unsigned char c, unsigned char low, unsigned char high) { return c >= low && c <= high; }

// The length of the well-formed UTF-8 sequence that starts at `at` (the
// table of well-formed byte sequences of the Unicode standard: no overlong
// form, no surrogate, nothing past U+10FFFF), or 0 when there is none.
// `at` holds a byte of 0x80 or more.
std::size_t SequenceLength(std::string_view bytes, std::size_t at) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[at + k]); };
  const std::size_t left = bytes.size() - at;
  const unsigned char lead = byte(0);
  if (InRange(lead, 0xc2, 0xdf)) return left >= 2 && InRange(byte(1), 0x80, 0xbf) ? 2 : 0;
  if (InRange(lead, 0xe0, 0xef)) {
    if (left < 3) return 0;
    const unsigned char low = lead == 0xe0 ? 0xa0 : 0x80;
    const unsigned char high = lead == 0xed ? 0x9f : 0xbf;
    return InRange(byte(1), low, high) && InRange(byte(2), 0x80, 0xbf) ? 3 : 0;
  }
  if (InRange(lead, 0xf0, 0xf4)) {
    if (left < 4) return 0;
    const unsigned char low = lead == 0xf0 ? 0x90 : 0x80;
    const unsigned char high = lead == 0xf4 ? 0x8f : 0xbf;
    return InRange(byte(1), low, high) && InRange(byte(2), 0x80, 0xbf) && InRange(byte(3), 0x80, 0xbf) ? 4 : 0;
  }
  return 0;  // a continuation byte with no lead (raw C1 included), C0, C1, F5-FF
}


}  // namespace

std::string ShownOnTerminal(std::string_view bytes, TerminalLayout layout) {
  const bool lines = layout == TerminalLayout::kLines;
  std::string shown;
  shown.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x20 && c < 0x7f) {
      shown += static_cast<char>(c);
      ++i;
    } else if (lines && (c == '\n' || c == '\t')) {
      shown += static_cast<char>(c);
      ++i;
    } else if (lines && c == '\r') {
      // The whole run at once (a run that ends a line is dropped whole), so
      // that a long run costs one pass.
      std::size_t end = i;
      while (end < bytes.size() && bytes[end] == '\r') ++end;
      if (end < bytes.size() && bytes[end] != '\n') shown.append(end - i, kShown);
      i = end;
    } else if (c < 0x80) {
      shown += kShown;  // C0 and DEL
      ++i;
    } else if (const std::size_t n = SequenceLength(bytes, i); n == 0) {
      shown += kShown;
      ++i;
    } else if (n == 2 && c == 0xc2 && static_cast<unsigned char>(bytes[i + 1]) < 0xa0) {
      shown += kShown;  // U+0080-U+009F: a C1 control, one character
      i += 2;
    } else {
      shown.append(bytes, i, n);
      i += n;
    }
  }
  return shown;
}

}  // namespace orvel::mzlog
