#include "cmd/orvel/prompt.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "cmd/orvel/command.h"
#include "support/run.h"

namespace orvel::cmd {
namespace {

// Where the prompt goes: a file, read back afterwards.
class PromptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.Path() + "/out";
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
  }
  std::string Written() const { return testing::ReadFileOrEmpty(path_); }

  testing::TempDir dir_;
  std::string path_;
  int fd_ = -1;
};

TEST_F(PromptTest, OnlyAYAloneOnTheFirstLineAccepts) {
  struct Case {
    std::string input;
    bool accepted;
    std::string left;  // what stays unread
  };
  const Case cases[] = {
      {"y\n", true, ""},     {"Y\n", true, ""},         {"y\r\n", true, ""},
      {"y", true, ""},       {"y\r\r\n\n", true, "\n"}, {"y\nmore\n", true, "more\n"},
      {"yes\n", false, ""},  {" y\n", false, ""},       {"y \n", false, ""},
      {"\n", false, ""},     {"", false, ""},           {"n\ny\n", false, "y\n"},
      {"y\ry\n", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.input));
    std::istringstream input(c.input);
    EXPECT_EQ(promptUser(input, "Continue?\n", fd_), c.accepted);
    std::string rest((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
    EXPECT_EQ(rest, c.left);
  }
  // The prompt goes out as it stands, once per call.
  EXPECT_EQ(Written().size(), std::size(cases) * std::string("Continue?\n").size());
}

TEST_F(PromptTest, WarnAsksOnlyWhenTheRecordSaysSo) {
  std::istringstream declined("no\n");
  MaybeError err = ResetCommand().Warn(declined, fd_);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), "orvel reset cancelled");
  EXPECT_EQ(Written(), ResetCommand().Message(messageType::warning));

  std::istringstream accepted("y\n");
  EXPECT_FALSE(ResetCommand().Warn(accepted, fd_).has_value());

  std::istringstream untouched("n\n");
  const std::string before = Written();
  EXPECT_FALSE(StartCommand().Warn(untouched, fd_).has_value());
  EXPECT_EQ(Written(), before);
  EXPECT_EQ(untouched.tellg(), 0) << "nothing may be read for a command that does not ask";
}

}  // namespace
}  // namespace orvel::cmd
