#include "mzlog/terminal_text.h"

#include <gtest/gtest.h>

#include <string>

namespace orvel::mzlog {
namespace {

using namespace std::string_literals;

struct Case {
  const char* name;
  std::string bytes;
  std::string lines;    // as TerminalLayout::kLines shows it
  std::string oneLine;  // as TerminalLayout::kOneLine shows it
};

const Case kCases[] = {
    {"plain text", "sdw1 ==> connection refused", "sdw1 ==> connection refused", "sdw1 ==> connection refused"},
    {"empty", "", "", ""},
    // C0: each one "?"; only line feed and tab are layout, and only in lines.
    {"every C0 but LF, TAB, CR", "\0\x01\x07\x08\x0b\x0c\x0e\x1b\x1f"s, "?????????", "?????????"},
    {"line feed and tab", "a\tb\nc\t\n", "a\tb\nc\t\n", "a?b?c??"},
    {"DEL", "a\x7f"
            "b",
     "a?b", "a?b"},
    {"a window title and a clear screen", "evil\x1b]0;pwned\x07\x1b[2J", "evil?]0;pwned??[2J", "evil?]0;pwned??[2J"},
    // Raw C1 bytes are no UTF-8: one "?" each (0x9b is CSI, 0x9d OSC).
    {"C1 raw", "a\x80\x9b"
               "2J\x9d"
               "0;t\x9c\x9f"
               "b",
     "a??2J?0;t??b", "a??2J?0;t??b"},
    // U+0080-U+009F encoded as UTF-8 are controls too: one "?" a character.
    {"C1 as UTF-8", "a\xc2\x80\xc2\x9b"
                    "2J\xc2\x9f"
                    "b",
     "a??2J?b", "a??2J?b"},
    // U+00A0 is the first character past them: kept.
    {"no-break space after C1", "a\xc2\xa0"
                                "b",
     "a\xc2\xa0"
     "b",
     "a\xc2\xa0"
     "b"},
    {"valid multi-byte UTF-8", "h\xc3\xa9te \xe2\x82\xac \xe4\xb8\xad \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf",
     "h\xc3\xa9te \xe2\x82\xac \xe4\xb8\xad \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf",
     "h\xc3\xa9te \xe2\x82\xac \xe4\xb8\xad \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf"},
    // Not UTF-8: one "?" per byte, and what follows is read afresh.
    {"truncated at the end", "ab\xe2\x82", "ab??", "ab??"},
    {"truncated before text", "\xf0\x9f\x98"
                              "x\xc3",
     "???x?", "???x?"},
    {"lone continuation and lead bytes", "\xbf\xc0\xc1\xf5\xff", "?????", "?????"},
    {"overlong NUL, overlong ESC", "\xc0\x80\xe0\x80\x9b", "?????", "?????"},
    {"surrogate", "\xed\xa0\x80", "???", "???"},
    {"past U+10FFFF", "\xf4\x90\x80\x80", "????", "????"},
    {"invalid lead then valid", "\xe2(\xc3\xa9", "?(\xc3\xa9", "?(\xc3\xa9"},
    // ssh's lines end in CR LF; a CR that ends a line is not shown.
    {"CR LF", "ssh: connect to host sdw1 port 22: Connection timed out\r\n",
     "ssh: connect to host sdw1 port 22: Connection timed out\n",
     "ssh: connect to host sdw1 port 22: Connection timed out??"},
    {"CR LF twice", "one\r\ntwo\r\n", "one\ntwo\n", "one??two??"},
    {"CRs at the end of the text", "one\r\r", "one", "one??"},
    {"a run of CRs before LF", "one\r\r\r\ntwo", "one\ntwo", "one????two"},
    {"CR alone", "\r", "", "?"},
    // A CR in the middle of a line would let the rest overwrite its start.
    {"lone CR mid-line", "secret\rpublic", "secret?public", "secret?public"},
    {"CRs mid-line", "a\r\rb\r\n", "a??b\n", "a??b??"},
    {"LF CR", "a\n\rb", "a\n?b", "a??b"},
};

TEST(ShownOnTerminal, ShowsEveryControlByteSafelyAndKeepsUtf8Text) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ShownOnTerminal(c.bytes, TerminalLayout::kLines), c.lines);
    EXPECT_EQ(ShownOnTerminal(c.bytes, TerminalLayout::kOneLine), c.oneLine);
    // What is shown is shown again unchanged.
    EXPECT_EQ(ShownOnTerminal(c.lines, TerminalLayout::kLines), c.lines);
    EXPECT_EQ(ShownOnTerminal(c.oneLine, TerminalLayout::kOneLine), c.oneLine);
  }
}

TEST(ShownOnTerminal, EveryByteValueAloneIsItselfOrOneQuestionMark) {
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    const std::string one(1, static_cast<char>(b));
    const bool printable = b >= 0x20 && b < 0x7f;
    EXPECT_EQ(ShownOnTerminal(one, TerminalLayout::kOneLine), printable ? one : "?");
    const bool layout = b == '\n' || b == '\t';
    EXPECT_EQ(ShownOnTerminal(one, TerminalLayout::kLines), printable || layout ? one : b == '\r' ? "" : "?");
  }
}

TEST(ShownOnTerminal, ALongRunOfCarriageReturnsIsOnePass) {
  // A megabyte of CRs mid-line, then at the line's end: each run is looked
  // at once (a run scanned again for each of its CRs would take hours).
  const std::string run(1 << 20, '\r');
  EXPECT_EQ(ShownOnTerminal("a" + run + "b", TerminalLayout::kLines), "a" + std::string(1 << 20, '?') + "b");
  EXPECT_EQ(ShownOnTerminal("a" + run + "\nb" + run, TerminalLayout::kLines), "a\nb");
}

}  // namespace
}  // namespace orvel::mzlog
