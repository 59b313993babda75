// What a terminal may be shown of bytes that someone else wrote (a host's
// output, a host name from the database): the one rule for every piece of
// the tool that writes such bytes to a terminal. A terminal takes control
// bytes as commands (ESC and CSI start sequences that set the window title,
// clear the screen, move the cursor, and on some terminals answer with
// input), so a host could otherwise steer the administrator's terminal.
// Redirected output, and the log file, keep the exact bytes: only what goes
// to a terminal is passed through this.
#pragma once

#include <string>
#include <string_view>

namespace orvel::mzlog {

enum class TerminalLayout {
  // Lines of text: a line feed stays, and so does a tab (it only moves the
  // cursor right, within the line, to the next tab stop, and the control
  // program's tables use it). A run of carriage returns that ends a line
  // (before a line feed, or at the end of the text) is dropped: ssh ends its
  // own lines with CR LF, and a CR that returned the cursor would let the
  // next text overwrite the line's start.
  kLines,
  // One line of the tool's own (the status line): every control byte is
  // shown, line feed, tab and CR included, so the line keeps its width.
  kOneLine,
};

// `bytes` as they may be shown: valid UTF-8 stays as it is, multi-byte
// characters included, except that each control character is shown as one
// "?" (C0 controls, DEL, and the C1 controls U+0080-U+009F encoded as UTF-8)
// unless `layout` keeps it. A byte that does not begin a valid UTF-8
// sequence (a lone byte 0x80-0xff, a raw C1 control, a sequence cut short,
// an overlong form, a surrogate, a code point past U+10FFFF) is shown as one
// "?" per byte. The result is valid UTF-8 with no control byte but the ones
// `layout` keeps, and passing it through again changes nothing.
std::string ShownOnTerminal(std::string_view bytes, TerminalLayout layout);

}  // namespace orvel::mzlog
