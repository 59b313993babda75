#include "operating/error.h"

#include <gtest/gtest.h>

#include <boost/stacktrace.hpp>
#include <cerrno>

namespace orvel {
namespace {

TEST(ErrorTest, WrapPutsTheMessageInFrontAndKeepsTheCause) {
  Error cause = PathError("open", "/x/y", ENOENT);
  Error wrapped = Wrap(Wrap(cause, "reading config"), "start-up");
  EXPECT_EQ(wrapped.Text(), "start-up: reading config: open /x/y: no such file or directory");
  EXPECT_EQ(wrapped.Errno(), ENOENT);
  // The call sites are the ones of the innermost cause, not of the wrapping.
  EXPECT_EQ(&wrapped.Stack(), &cause.Stack());
}

TEST(ErrorTest, ReasonsAreLowerCaseSystemTexts) {
  struct Case {
    int err;
    const char* text;
  } cases[] = {
      {ENOENT, "no such file or directory"},
      {EACCES, "permission denied"},
      {ENOTDIR, "not a directory"},
      {EEXIST, "file exists"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrnoText(c.err), c.text);
    EXPECT_EQ(PathError("mkdir", "/a b", c.err).Text(), std::string("mkdir /a b: ") + c.text);
  }
  EXPECT_EQ(Error("plain").Errno(), 0);
}

[[gnu::noinline]] Error MakeErrorHere() { return Error("made here"); }

TEST(ErrorTest, StackStartsWhereTheErrorWasMade) {
  Error err = MakeErrorHere();
  ASSERT_GT(err.Stack().size(), 1u);
  // The first call site is the maker, not the Error constructor.
  EXPECT_NE(err.Stack()[0].name().find("MakeErrorHere"), std::string::npos) << err.Stack()[0].name();
}

}  // namespace
}  // namespace orvel
