/*
 * Sends command lines through Dispatch on the tree from NewRootCommand and checks which run hook
 * is reached, or that none is. SetUp swaps the hooks for recorders, so no cluster command is
 * carried out; a recorder fills call_ with its arguments and the two switches as they stand on
 * entry. The switches are global and outlive the tree, so they are cleared around each test and
 * before each table row.
 */
#include "cmd/root/root.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "cmd/orvel/cli_flags.h"
#include "cmd/root/dispatch.h"

namespace orvel::cmd::root {
namespace {

using cmd::orvel::DeleteOnSync;
using cmd::orvel::SkipRegisterOnInit;

// The real tree with every run hook replaced by one that records which
// command ran, with which words, and what the process-wide switches held at
// that moment.
class OrvelTreeTest : public ::testing::Test {
 protected:
  struct Call {
    std::string Word;
    std::vector<std::string> Args;
    bool SkipRegister;
    bool Delete;
  };

  void SetUp() override {
    SkipRegisterOnInit = false;
    DeleteOnSync = false;
    root_ = NewRootCommand();
    Command* cluster = root_->FindChild("cluster");
    ASSERT_NE(cluster, nullptr);
    for (const auto& sub : cluster->Children()) {
      // This has to come before the assignment below, which would give a command without a hook
      // one and hide the gap.
      ASSERT_TRUE(static_cast<bool>(sub->Run)) << sub->Word << " has no run hook";
      std::string word = sub->Word;
      // The word is captured by value because the local string is gone by the time the hook runs.
      sub->Run = [this, word](const std::vector<std::string>& args) {
        call_ = Call{word, args, SkipRegisterOnInit, DeleteOnSync};
      };
    }
    devNull_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(devNull_, 0);
  }

  void TearDown() override {
    SkipRegisterOnInit = false;
    DeleteOnSync = false;
    // TearDown also runs after a failed assertion in SetUp, when the descriptor may still be -1.
    if (devNull_ >= 0) ::close(devNull_);
  }

  int DispatchWords(const std::vector<std::string>& words) { return Dispatch(*root_, words, devNull_, devNull_); }

  std::unique_ptr<Command> root_;
  std::optional<Call> call_;
  int devNull_ = -1;
};

TEST_F(OrvelTreeTest, RunHooksGetLeftoverWordsAndTheSwitchesAlreadySet) {
  struct Case {
    std::vector<std::string> Words;
    std::string Ran;
    std::vector<std::string> Args;
    bool SkipRegister;
    bool Delete;
  };
  // The rows cover flags before and after the command words, and explicit values. In "-d
  // --delete=0" the later value wins, so Delete ends up false; after "--" the text "-d" is a plain
  // argument and leaves the switch alone.
  const Case cases[] = {
      {{"cluster", "start", "now"}, "start", {"now"}, false, false},
      {{"cluster", "restart"}, "restart", {}, false, false},
      {{"cluster", "init"}, "init", {}, false, false},
      {{"cluster", "init", "-s"}, "init", {}, true, false},
      {{"--skip-register", "cluster", "init", "x"}, "init", {"x"}, true, false},
      {{"cluster", "init", "--skip-register=false"}, "init", {}, false, false},
      {{"cluster", "sync", "--delete"}, "sync", {}, false, true},
      {{"cluster", "sync", "-d", "--delete=0"}, "sync", {}, false, false},
      {{"cluster", "sync", "--", "-d"}, "sync", {"-d"}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Words.size() > 1 ? c.Words[1] + " " + c.Words.back() : c.Words[0]);
    // The same tree serves all rows, so a switch set by one row would still be set in a later row
    // that does not name its flag.
    SkipRegisterOnInit = false;
    DeleteOnSync = false;
    call_.reset();
    EXPECT_EQ(DispatchWords(c.Words), 0);
    // Stops here when no hook ran, since the lines below dereference call_.
    ASSERT_TRUE(call_.has_value());
    EXPECT_EQ(call_->Word, c.Ran);
    EXPECT_EQ(call_->Args, c.Args);
    EXPECT_EQ(call_->SkipRegister, c.SkipRegister);
    EXPECT_EQ(call_->Delete, c.Delete);
  }
}

TEST_F(OrvelTreeTest, NothingRunsOnHelpOrParserErrors) {
  // "--delete" belongs to sync and "-v" to the root, so start and stop reject them. In "-dh" and
  // "-dx" a valid letter comes first, and the second one must still keep the hook from running.
  const std::vector<std::vector<std::string>> invocations = {
      {"cluster", "init", "--help"},
      {"cluster", "sync", "-dh"},
      {"cluster", "start", "--delete"},
      {"cluster", "sync", "-dx"},
      {"start"},
      {"cluster", "stop", "-v"},
      {"no-help", "cluster", "start"},
  };
  for (const auto& words : invocations) {
    SCOPED_TRACE(words.back());
    call_.reset();
    (void)DispatchWords(words);
    EXPECT_FALSE(call_.has_value());
  }
}

}  // namespace
}  // namespace orvel::cmd::root
