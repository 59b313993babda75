// A host name that ssh or rsync would read as an option never reaches them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cluster/cluster.h"
#include "support/run.h"
#include "support/system_override.h"

namespace orvel::cluster {
namespace {

// The whole expected message, compared exactly: the first test finds it in the prepared process's
// Err, the second in both Error and Stderr after execution.
std::string RefusalText(const std::string& host) {
  return "refused host name \"" + host +
         "\": a host name must not begin with \"-\", which ssh and rsync would take for an option";
}

class HostRefusalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fixed user keeps the generated commands independent of the account that runs the tests.
    system_->CurrentUser = [] { return Expected<operating::User>(operating::User{"0", "0", "mzadmin", "", "/"}); };
  }
  testing::SystemOverride system_;
  testing::TempDir dir_;
};

TEST_F(HostRefusalTest, OnlyTheDashedHostsAreRefusedInEveryKindOfList) {
  // Taken as an option, this would make ssh run a local command instead of naming a host.
  const std::string dashed = "-oProxyCommand=touch /tmp/x";
  // "sdw-2" has its dash inside the name and must be accepted; only a leading one counts. Content
  // 1 has its primary there and its mirror on "-m", so the per-host and per-content lists differ
  // in what they refuse.
  Cluster cluster = NewCluster({{1, -1, "p", 5432, "mdw", "/m"},
                                {2, 0, "p", 6000, dashed, "/0"},
                                {3, 1, "p", 6000, "sdw-2", "/1"},
                                {4, 1, "m", 7000, "-m", "/1m"}});
  struct Case {
    const char* label;
    Scope scope;
    CommandGenerator generator;
    std::vector<std::string> refused;  // the refusal's host per command, "" for one that may run
  };
  // The per-host lists expect "-m" to be refused, even with ON_LOCAL, where ssh is not needed. The
  // per-content list does not: content 1 goes by its primary's host "sdw-2", so its mirror's name
  // plays no part.
  const Case cases[] = {
      {"per host over ssh", ON_HOSTS, PerHostText{[](const std::string& h) { return "run " + h; }}, {dashed, "", "-m"}},
      {"per host, all local",
       ON_HOSTS | ON_LOCAL,
       PerHostText{[](const std::string& h) { return "run " + h; }},
       {dashed, "", "-m"}},
      {"per content: the primary's host counts",
       ON_SEGMENTS,
       PerContentText{[](std::int64_t c) { return "run " + std::to_string(c); }},
       {dashed, "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<ShellCommand> commands = cluster.GenerateSSHCommandList(c.scope, c.generator);
    // Fatal on a mismatch, because the loop indexes both lists with the same i.
    ASSERT_EQ(commands.size(), c.refused.size());
    for (std::size_t i = 0; i < commands.size(); ++i) {
      const PreparedProcess& process = commands[i].Command;
      if (c.refused[i].empty()) {
        EXPECT_FALSE(process.Refused);
        EXPECT_FALSE(process.Err.has_value());
        EXPECT_FALSE(process.Path.empty());
      } else {
        EXPECT_TRUE(process.Refused);
        ASSERT_TRUE(process.Err.has_value());
        EXPECT_EQ(process.Err->Text(), RefusalText(c.refused[i]));
        // A refused process carries no program path, so there is nothing to start, while Err keeps
        // the reason.
        EXPECT_TRUE(process.Path.empty());
      }
      // Generating the list records a refusal only in the prepared process; the command's own
      // Stderr and Error are filled in by execution, as the next test checks.
      EXPECT_TRUE(commands[i].Stderr.empty() && !commands[i].Error) << "not run yet";
    }
  }
}

TEST_F(HostRefusalTest, ARefusedCommandIsNotStartedAndTheOthersRun) {
  // Each host's command creates a file named after it, such as "ran-sdw1", so the files left
  // behind tell which commands ran.
  const std::string marker = dir_.Path() + "/ran-";
  Cluster cluster = NewCluster({{1, -1, "p", 5432, "mdw", "/m"},
                                {2, 0, "p", 6000, "sdw1", "/0"},
                                {3, 1, "p", 6000, "-sdw2", "/1"},
                                {4, 2, "p", 6000, "sdw3", "/2"}});
  // Everything runs locally, so no ssh is needed to see which commands ran.
  std::vector<ShellCommand> commands = cluster.GenerateSSHCommandList(
      ON_HOSTS | ON_LOCAL, PerHostText{[&](const std::string& h) { return "touch '" + marker + h + "'"; }});
  RemoteOutput output = cluster.ExecuteClusterCommand(ON_HOSTS | ON_LOCAL, commands);

  // The refusal counts as one ordinary failure among the three hosts.
  EXPECT_EQ(output.NumErrors, 1);
  ASSERT_EQ(output.FailedCommands.size(), 1u);
  const ShellCommand& refused = *output.FailedCommands[0];
  EXPECT_EQ(refused.Host, "-sdw2");
  ASSERT_TRUE(refused.Error.has_value());
  EXPECT_EQ(refused.Error->Text(), RefusalText("-sdw2"));
  EXPECT_EQ(refused.Stderr, RefusalText("-sdw2"));
  EXPECT_EQ(refused.Stdout, "");
  EXPECT_NE(::access((marker + "-sdw2").c_str(), F_OK), 0) << "the refused command ran";
  // The hosts on either side of the refused one still ran, so a refusal does not stop the list.
  EXPECT_EQ(::access((marker + "sdw1").c_str(), F_OK), 0);
  EXPECT_EQ(::access((marker + "sdw3").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace orvel::cluster
