#include "cmd/orvel/prompt.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <istream>
#include <sstream>
#include <streambuf>
#include <string>

#include "cmd/orvel/command_table.h"
#include "support/run.h"

namespace orvel::cmd::orvel {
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
      {"y\ry\n", false, ""},    {"\r\n", false, ""},        {"\ry\n", false, ""},
      // Carriage returns are counted in no buffer: any number of them after
      // the "y" still accepts, and a long refusal is read to its line feed.
      {"y" + std::string(3 << 20, '\r') + "\nrest", true, "rest"},
      {std::string(5000, 'x') + "\nmore\n", false, "more\n"},
      {"Y" + std::string(5000, '\r') + "x\nmore", false, "more"},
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

// Zero bytes without end (like /dev/zero), counting what is taken; gives
// up after `bound` bytes so that a prompt that never stops reading fails the
// test instead of hanging it.
class EndlessZeros : public std::streambuf {
 public:
  explicit EndlessZeros(std::size_t bound) : bound_(bound) {}
  std::size_t Taken() const { return handedOut_ - static_cast<std::size_t>(egptr() - gptr()); }

 protected:
  int_type underflow() override {
    if (handedOut_ >= bound_) return traits_type::eof();
    setg(block_, block_, block_ + sizeof block_);
    handedOut_ += sizeof block_;
    return traits_type::to_int_type(block_[0]);
  }

 private:
  char block_[4096] = {};
  std::size_t bound_;
  std::size_t handedOut_ = 0;
};

TEST_F(PromptTest, AnswerWithoutLineFeedIsReadOnlySoFarOnceDeclined) {
  {
    EndlessZeros zeros(std::size_t{64} << 20);
    std::istream input(&zeros);
    EXPECT_FALSE(promptUser(input, "Continue?\n", fd_));
    EXPECT_GT(zeros.Taken(), kDeclinedAnswerReadLimit);
    EXPECT_LE(zeros.Taken(), kDeclinedAnswerReadLimit + 1);
  }
  {
    // Longer than the bound, then the end: declined without reaching it.
    const std::string line(3 * kDeclinedAnswerReadLimit, 'x');
    std::istringstream input(line);
    EXPECT_FALSE(promptUser(input, "Continue?\n", fd_));
    std::string rest((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
    EXPECT_EQ(rest.size(), line.size() - kDeclinedAnswerReadLimit - 1);
  }
}

TEST_F(PromptTest, WarnAsksOnlyWhenTheRecordSaysSo) {
  std::istringstream declined("no\n");
  MaybeError err = ResetCommand.Warn(declined, fd_);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), "orvel reset cancelled");
  EXPECT_EQ(Written(), ResetCommand.Message(messageType::warning));

  std::istringstream accepted("y\n");
  EXPECT_FALSE(ResetCommand.Warn(accepted, fd_).has_value());

  std::istringstream untouched("n\n");
  const std::string before = Written();
  EXPECT_FALSE(StartCommand.Warn(untouched, fd_).has_value());
  EXPECT_EQ(Written(), before);
  EXPECT_EQ(untouched.tellg(), 0) << "nothing may be read for a command that does not ask";
}

}  // namespace
}  // namespace orvel::cmd::orvel
