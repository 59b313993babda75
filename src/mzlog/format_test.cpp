/*
 * Checks the formatter by its exact output. A table pairs small closures with the text they must
 * give, and one loop runs them and compares, so a new verb or mismatch rule needs just another
 * row. The stack form of an error can't be spelled out in such a row and has a looser test of its
 * own. Quote is held to one literal result and to what %q gives for the same text.
 */
#include "mzlog/format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>

namespace orvel::mzlog {
namespace {

// One row of the table. The call is kept as a closure because Sprintf is a template: rows differ
// in the number and types of their arguments, yet must fit one array.
struct Case {
  const char* name;
  std::function<std::string()> format;
  // Compared byte for byte, with non-ASCII characters written as their UTF-8 bytes. "\xc3\xa9" is
  // one character in two bytes, so "%4s" must put three spaces before it, not two.
  std::string want;
};

TEST(SprintfTest, VerbsFlagsAndMismatches) {
  // A minus sign counts towards the width: -42 with "%06d" gives "-00042", six characters in all.
  // A text holding a NUL needs std::string with an explicit length (7 here), since a plain literal
  // would end at the NUL.
  const Case cases[] = {
      {"text", [] { return Sprintf("[%s]", "abc"); }, "[abc]"},
      {"std::string", [] { return Sprintf("%s/%s", std::string("home"), std::string_view("x")); }, "home/x"},
      {"decimal", [] { return Sprintf("%d %d %d", 42, -7, std::int64_t{1} << 40); }, "42 -7 1099511627776"},
      {"unsigned max", [] { return Sprintf("%d", std::numeric_limits<std::uint64_t>::max()); }, "18446744073709551615"},
      {"int min", [] { return Sprintf("%d", std::numeric_limits<std::int64_t>::min()); }, "-9223372036854775808"},
      {"zero padded", [] { return Sprintf("%06d", 42); }, "000042"},
      {"zero padded, longer than the width", [] { return Sprintf("%06d", 1234567); }, "1234567"},
      {"zero padded negative", [] { return Sprintf("%06d", -42); }, "-00042"},
      {"width and left", [] { return Sprintf("%5d|%-5d|%-5s|", 7, 7, "ab"); }, "    7|7    |ab   |"},
      {"width counts characters", [] { return Sprintf("%4s|", "\xc3\xa9"); }, "   \xc3\xa9|"},
      {"precision cuts characters", [] { return Sprintf("%.2s", "\xc3\xa9\xc3\xa9\xc3\xa9"); }, "\xc3\xa9\xc3\xa9"},
      {"quoted quotes, tab, newline", [] { return Sprintf("%q", "say \"hi\"\t\n"); }, "\"say \\\"hi\\\"\\t\\n\""},
      {"quoted backslash and controls", [] { return Sprintf("%q", std::string("a\\b\x01\x7f\0z", 7)); },
       "\"a\\\\b\\x01\\x7f\\x00z\""},
      {"quoted invalid UTF-8 bytes", [] { return Sprintf("%q", "a\xff\xc3(b\xe2\x82"); },
       "\"a\\xff\\xc3(b\\xe2\\x82\""},
      {"quoted valid UTF-8 and its non-printables",
       [] { return Sprintf("%q", "\xc3\xa9\xe2\x98\xba\xc2\xa0\xe2\x80\xa8"); },
       "\"\xc3\xa9\xe2\x98\xba\\u00a0\\u2028\""},
      {"quoted empty", [] { return Sprintf("%q", ""); }, "\"\""},
      {"quoted char", [] { return Sprintf("%q %q %q", 'x', '\'', '"'); }, "'x' '\\'' '\"'"},
      {"quoted control char", [] { return Sprintf("%q", '\n'); }, "'\\n'"},
      {"quoted rune", [] { return Sprintf("%q", Rune{0x263A}); }, "'\xe2\x98\xba'"},
      {"char as %c and %d", [] { return Sprintf("%c%c %d", 'o', Rune{0x263A}, 'A'); }, "o\xe2\x98\xba 65"},
      {"error as %v %s %q", [] { return Sprintf("%v|%s|%q", Error("boom"), Error("boom"), Error("a\"b")); },
       "boom|boom|\"a\\\"b\""},
      {"engaged and empty MaybeError", [] { return Sprintf("%v %v", MaybeError(Error("bad")), MaybeError()); },
       "bad <nil>"},
      {"hex", [] { return Sprintf("%x %X %x %x", 255, 255, -42, "hi"); }, "ff FF -2a 6869"},
      {"bool", [] { return Sprintf("%v %t", true, false); }, "true false"},
      {"percent", [] { return Sprintf("100%% of %s", "it"); }, "100% of it"},
      {"floats", [] { return Sprintf("%v %v %v %v %v", 1.0e6, 0.1, 123456.0, 0.00001, -2.5); },
       "1e+06 0.1 123456 1e-05 -2.5"},
      {"fixed and shortest %g", [] { return Sprintf("%f %.2f %g", 1.5, 3.14159, 1234567.0); },
       "1.500000 3.14 1.234567e+06"},
      {"missing argument", [] { return Sprintf("%s and %d", "one"); }, "one and %!d(MISSING)"},
      {"no arguments at all", [] { return Sprintf("at %s"); }, "at %!s(MISSING)"},
      {"extra arguments", [] { return Sprintf("a", 1, "x"); }, "a%!(EXTRA int=1, string=x)"},
      {"wrong kind", [] { return Sprintf("%s|%d|%q", 5, "abc", true); }, "%!s(int=5)|%!d(string=abc)|%!q(bool=true)"},
      {"lone trailing percent", [] { return Sprintf("100%"); }, "100%!(NOVERB)"},
      {"lone trailing percent with an argument", [] { return Sprintf("%d%", 5); }, "5%!(NOVERB)"},
      {"unknown verb", [] { return Sprintf("%z", 5); }, "%!z(int=5)"},
      {"no directive", [] { return Sprintf("plain text"); }, "plain text"},
  };
  // EXPECT lets the remaining rows run after a mismatch; the name tells which row failed, as they
  // all report this same line.
  for (const auto& c : cases) EXPECT_EQ(c.format(), c.want) << c.name;
}

// Frames vary with the build, so only the message line and this file's name are looked for;
// renaming the file means changing the text searched for.
TEST(SprintfTest, PlusVShowsTheErrorsCallSites) {
  Error err("boom");
  std::string text = Sprintf("%+v", err);
  // The newline matters: plain %v gives "boom" alone and would fail here.
  ASSERT_TRUE(text.starts_with("boom\n")) << text;
  EXPECT_NE(text.find("format_test.cpp:"), std::string::npos) << text;
}

TEST(QuoteTest, IsQuotedVerbForText) {
  EXPECT_EQ(Quote("tab\there"), "\"tab\\there\"");
  // Ties the two entry points together, so that a change to the escapes of only one shows up.
  EXPECT_EQ(Quote("/home/a b"), Sprintf("%q", "/home/a b"));
}

}  // namespace
}  // namespace orvel::mzlog
