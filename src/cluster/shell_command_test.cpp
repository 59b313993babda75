/*
 * Checks how a program name is resolved through PATH and how the outcome ends up in a prepared
 * command. The fixture builds a small directory tree and replaces only the PATH that
 * System().Getenv reports, so the environment of the test process stays as it is. No test starts a
 * program; the files only need the right type and mode.
 */
#include "cluster/shell_command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/run.h"
#include "support/system_override.h"

namespace orvel::cluster {
namespace {

using ::testing::ElementsAre;

class PathLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    // dirA holds a plain file and a directory named like the program,
    // neither runnable; dirB holds the runnable one.
    for (const char* d : {"/dirA", "/dirB", "/dirA/prog"}) ASSERT_EQ(::mkdir((tmp_.Path() + d).c_str(), 0755), 0);
    testing::WriteFileOrDie(tmp_.Path() + "/dirA/tool", "#!/bin/sh\n", 0644);
    testing::WriteFileOrDie(tmp_.Path() + "/dirB/tool", "#!/bin/sh\n", 0755);
    testing::WriteFileOrDie(tmp_.Path() + "/dirB/prog", "#!/bin/sh\n", 0755);
  }
  void SetPath(std::string value) {
    // The value is captured by copy, as the callback outlives this call. Other variables read as
    // empty.
    system_->Getenv = [value](const std::string& name) { return name == "PATH" ? value : std::string(); };
  }
  testing::TempDir tmp_;
  testing::SystemOverride system_;
};

TEST_F(PathLookup, FindsTheFirstExecutableFile) {
  SetPath(tmp_.Path() + "/dirA:" + tmp_.Path() + "/dirB");
  // dirA/tool exists but has mode 0644, so the search must go on to dirB.
  EXPECT_EQ(LookPath("tool").value(), tmp_.Path() + "/dirB/tool");
  // dirA/prog has its execute bits set but is a directory, which must not end the search either.
  EXPECT_EQ(LookPath("prog").value(), tmp_.Path() + "/dirB/prog");
}

TEST_F(PathLookup, NotFound) {
  // Three ways to find nothing: a file that is not executable, a PATH without entries, and a
  // directory that does not exist.
  for (const std::string& path : {tmp_.Path() + "/dirA", std::string(), std::string("/nonexistent")}) {
    SetPath(path);
    Expected<std::string> got = LookPath("tool");
    ASSERT_FALSE(got.has_value()) << path;
    EXPECT_EQ(got.error().Text(), "exec: \"tool\": executable file not found in $PATH");
  }
}

TEST_F(PathLookup, EmptyEntryIsTheWorkingDirectory) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir((tmp_.Path() + "/dirB").c_str()), 0);
  // The colon at the end makes the empty entry, the last one searched.
  SetPath("/nonexistent:");
  Expected<std::string> got = LookPath("tool");
  // The working directory is shared by the whole process, so it is restored before the result is
  // checked.
  ASSERT_EQ(::chdir(cwd), 0);
  EXPECT_EQ(got.value(), "./tool");
}

TEST_F(PathLookup, NamesWithSlashAreNotLookedUp) {
  SetPath("");
  // No such file exists; the name comes back because a slash skips every check.
  EXPECT_EQ(LookPath("./missing").value(), "./missing");
  EXPECT_EQ(LookPath("/bin/true").value(), "/bin/true");
}

TEST_F(PathLookup, NewShellCommandKeepsTheLookupError) {
  SetPath(tmp_.Path() + "/dirB");
  ShellCommand found = NewShellCommand(ON_HOSTS, -2, "sdw1", {"tool", "a b", ""});
  EXPECT_EQ(found.Scope, ON_HOSTS);
  EXPECT_EQ(found.Content, -2);
  EXPECT_EQ(found.Host, "sdw1");
  EXPECT_EQ(found.Command.Path, tmp_.Path() + "/dirB/tool");
  EXPECT_THAT(found.Command.Args, ElementsAre("tool", "a b", ""));
  // The joined text ends in a space, from the separator before the empty last word, and no longer
  // shows that "a b" was one argument; Args keeps both.
  EXPECT_EQ(found.CommandString, "tool a b ");
  EXPECT_FALSE(found.Command.Err);
  EXPECT_FALSE(found.Error);

  ShellCommand missing = NewShellCommand(0, 3, "", {"no-such-program-xyz"});
  // An ASSERT, because the next line dereferences the error.
  ASSERT_TRUE(missing.Command.Err);
  EXPECT_EQ(missing.Command.Err->Text(), "exec: \"no-such-program-xyz\": executable file not found in $PATH");
  EXPECT_FALSE(missing.Error);  // only a run reports it

  ShellCommand empty = NewShellCommand(0, -2, "h", {});
  ASSERT_TRUE(empty.Command.Err);
  EXPECT_EQ(empty.Command.Err->Text(), "exec: no command");
  EXPECT_EQ(empty.CommandString, "");
}

}  // namespace
}  // namespace orvel::cluster
