/*
 * Checks which commands a cluster builds for a scope and how each would run; none is started. The
 * fixture fixes the current user, so the ssh target is known in advance. The main test runs a
 * table of layouts and scopes through GenerateSSHCommandList and reduces each list to short texts
 * with Summaries, which also checks the fields and environment of the commands. The remaining
 * tests cover the joined command string, generators that return words, the user lookup in
 * ConstructSSHCommand and generators of the wrong kind.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cluster/cluster.h"
#include "mzlog/fatal_stop.h"
#include "support/log_capture.h"
#include "support/system_override.h"

namespace orvel::cluster {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The counter lives as long as the process, so dbids and ports depend on which rows were made
// before. Expectations in these tests must rest on content, role and host instead.
SegConfig Row(std::int64_t content, std::string role, std::string host) {
  static std::int64_t dbid = 0;
  ++dbid;
  return SegConfig{dbid, content, role, 6000 + dbid, host, "/data/" + host};
}

const char* const kUser = "mzadmin";

class CommandListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // ConstructSSHCommand puts this name before the host, as in "mzadmin@sdw1"; without the
    // replacement the expected words would depend on the account running the tests.
    system_->CurrentUser = [] {
      operating::User u;
      u.Username = kUser;
      u.HomeDir = "/home/mzadmin";
      return Expected<operating::User>(u);
    };
  }
  testing::SystemOverride system_;
};

// One line per command: who it is for and how it runs ("mdw local",
// "sdw1 ssh mzadmin@sdw1"), after checking the fields every command of its
// kind must have.
std::vector<std::string> Summaries(const std::vector<ShellCommand>& commands, Scope scope, bool perHost) {
  std::vector<std::string> out;
  for (const ShellCommand& c : commands) {
    EXPECT_EQ(c.Scope, scope);
    // The commands are only built here, so output and error must still be empty.
    EXPECT_TRUE(c.Stdout.empty() && c.Stderr.empty() && !c.Error);
    std::string id;
    if (perHost) {
      // A command made for a host carries -2 in place of a content id, which keeps it apart from
      // the master's -1; one made for a content leaves Host empty.
      EXPECT_EQ(c.Content, -2);
      id = c.Host;
    } else {
      EXPECT_EQ(c.Host, "");
      id = std::to_string(c.Content);
    }
    const std::vector<std::string>& words = c.Command.Args;
    // Must match what the generators in ScopesSelectHostsAndTheWayTheyRun return: "run sdw1" for a
    // host, "run 0" for a content.
    const std::string text = "run " + id;
    // ssh, and every command of an ON_LOCAL list (its rsync starts ssh),
    // must never run an askpass program; a local command of any other list
    // keeps the user's environment.
    const std::vector<std::string> noAskpass{"SSH_ASKPASS_REQUIRE=never"};
    // The whole text has to be the single argument after "-c"; split at its space, the list would
    // have four words and end in the failure branch.
    if (words.size() == 3 && words[0] == "bash" && words[1] == "-c" && words[2] == text) {
      EXPECT_EQ(c.Command.ExtraEnv, scopeIsLocal(scope) ? noAskpass : std::vector<std::string>{}) << id;
      out.push_back(id + " local");
    } else if (words.size() == 5 && words[0] == "ssh" && words[1] == "-o" &&
               words[2] == "StrictHostKeyChecking=accept-new" && words[4] == text) {
      EXPECT_EQ(c.Command.ExtraEnv, noAskpass) << id;
      // The fourth word is the ssh target. Keeping it in the summary shows which host a content's
      // command goes to, since Host is empty there.
      out.push_back(id + " ssh " + words[3]);
    } else {
      // Nothing is added to the result, so the comparison with the wanted list fails as well.
      ADD_FAILURE() << "unexpected words: " << c.CommandString;
    }
  }
  return out;
}

// One table entry: perHost chooses between a generator called with host names and one called with
// content ids, and want holds the summaries in list order.
struct ScopeCase {
  const char* name;
  std::vector<SegConfig> rows;
  Scope scope;
  bool perHost;
  std::vector<std::string> want;
};

TEST_F(CommandListTest, ScopesSelectHostsAndTheWayTheyRun) {
  // The layouts: the master's host carries only the master, or segments too;
  // a standby alone on its host, or sharing one; master and standby on one
  // host; the master's machine recorded under a short and a full name; no
  // master row at all; and a cluster read with mirrors.
  const std::vector<SegConfig> masterAlone = {Row(-1, "p", "mdw"), Row(0, "p", "sdw1"), Row(1, "p", "sdw2")};
  // Host mdw has two rows, -1 and 0, so it stays in a list that excludes the master. Its command
  // runs locally because the host is also the master's.
  const std::vector<SegConfig> masterWithSegments = {Row(-1, "p", "mdw"), Row(0, "p", "mdw"), Row(1, "p", "sdw1")};
  // Host smdw has one row, the standby's, so it is dropped unless the scope has INCLUDE_MIRRORS.
  const std::vector<SegConfig> standbyAlone = {Row(-1, "p", "mdw"), Row(-1, "m", "smdw"), Row(0, "p", "sdw1")};
  // Host sdw1 holds the standby and the primary of content 0. With two rows it is kept even though
  // the scope excludes mirrors.
  const std::vector<SegConfig> standbySharing = {Row(-1, "p", "mdw"), Row(-1, "m", "sdw1"), Row(0, "p", "sdw1"),
                                                 Row(1, "p", "sdw2")};
  // Both rows of -1 are on mdw, so the row count is 2 and neither exclusion applies; ON_HOSTS
  // alone still gives "mdw local".
  const std::vector<SegConfig> masterAndStandby = {Row(-1, "p", "mdw"), Row(-1, "m", "mdw")};
  // Host names are compared as text, so the full name counts as another host and is reached over
  // ssh even if it is the same machine.
  const std::vector<SegConfig> shortAndFull = {Row(-1, "p", "mdw"), Row(0, "p", "mdw.example.com"),
                                               Row(1, "p", "sdw1")};
  // The lookup of content -1 finds no row, so no host here matches the master's name: none is
  // dropped and none is local unless the scope has ON_LOCAL.
  const std::vector<SegConfig> noMaster = {Row(0, "p", "sdw1"), Row(1, "p", "sdw2")};
  // Each content has two rows, so ContentIDs is -1, -1, 0, 0, 1, 1. A list per content that
  // excludes the master skips both entries of -1 and has four commands left.
  const std::vector<SegConfig> mirrored = {Row(-1, "p", "mdw"), Row(-1, "m", "smdw"), Row(0, "p", "sdw1"),
                                           Row(0, "m", "sdw2"), Row(1, "p", "sdw2"),  Row(1, "m", "sdw1")};

  const std::vector<ScopeCase> cases = {
      {"master alone, ON_HOSTS", masterAlone, ON_HOSTS, true, {"sdw1 ssh mzadmin@sdw1", "sdw2 ssh mzadmin@sdw2"}},
      {"master alone, INCLUDE_MASTER",
       masterAlone,
       ON_HOSTS | INCLUDE_MASTER,
       true,
       {"mdw local", "sdw1 ssh mzadmin@sdw1", "sdw2 ssh mzadmin@sdw2"}},
      {"master with segments, ON_HOSTS", masterWithSegments, ON_HOSTS, true, {"mdw local", "sdw1 ssh mzadmin@sdw1"}},
      {"master with segments, ON_SEGMENTS",
       masterWithSegments,
       ON_SEGMENTS,
       true,
       {"mdw local", "sdw1 ssh mzadmin@sdw1"}},
      {"standby alone, no INCLUDE_MIRRORS",
       standbyAlone,
       ON_HOSTS | INCLUDE_MASTER,
       true,
       {"mdw local", "sdw1 ssh mzadmin@sdw1"}},
      {"standby alone, INCLUDE_MIRRORS",
       standbyAlone,
       ON_HOSTS | INCLUDE_MIRRORS,
       true,
       {"smdw ssh mzadmin@smdw", "sdw1 ssh mzadmin@sdw1"}},
      {"standby alone, ON_LOCAL and INCLUDE_MIRRORS",
       standbyAlone,
       ON_HOSTS | ON_LOCAL | INCLUDE_MIRRORS,
       true,
       {"smdw local", "sdw1 local"}},
      {"standby sharing a host", standbySharing, ON_HOSTS, true, {"sdw1 ssh mzadmin@sdw1", "sdw2 ssh mzadmin@sdw2"}},
      {"master and standby on one host", masterAndStandby, ON_HOSTS, true, {"mdw local"}},
      {"short and full host names",
       shortAndFull,
       ON_HOSTS | INCLUDE_MASTER,
       true,
       {"mdw local", "mdw.example.com ssh mzadmin@mdw.example.com", "sdw1 ssh mzadmin@sdw1"}},
      {"no content -1", noMaster, ON_HOSTS, true, {"sdw1 ssh mzadmin@sdw1", "sdw2 ssh mzadmin@sdw2"}},
      {"no content -1, ON_LOCAL", noMaster, ON_HOSTS | ON_LOCAL, true, {"sdw1 local", "sdw2 local"}},
      {"per content, EXCLUDE_MASTER", masterAlone, ON_SEGMENTS, false, {"0 ssh mzadmin@sdw1", "1 ssh mzadmin@sdw2"}},
      {"per content, INCLUDE_MASTER",
       masterAlone,
       INCLUDE_MASTER,
       false,
       {"-1 local", "0 ssh mzadmin@sdw1", "1 ssh mzadmin@sdw2"}},
      // One command per row, each addressed to the primary's host; the
      // standby's row of -1 runs locally like the master's.
      {"per content with mirrors",
       mirrored,
       INCLUDE_MASTER | INCLUDE_MIRRORS,
       false,
       {"-1 local", "-1 local", "0 ssh mzadmin@sdw1", "0 ssh mzadmin@sdw1", "1 ssh mzadmin@sdw2",
        "1 ssh mzadmin@sdw2"}},
      {"per content, ON_LOCAL", mirrored, ON_LOCAL, false, {"0 local", "0 local", "1 local", "1 local"}},
      {"empty cluster", {}, ON_HOSTS | INCLUDE_MASTER | INCLUDE_MIRRORS, true, {}},
  };
  for (const ScopeCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case gets a cluster of its own, built from a copy of the rows, since the layouts are
    // shared between cases.
    Cluster cluster = NewCluster(tc.rows);
    std::vector<ShellCommand> commands;
    if (tc.perHost) {
      // The generator returns only the text; GenerateSSHCommandList adds the bash or ssh words
      // around it.
      commands =
          cluster.GenerateSSHCommandList(tc.scope, PerHostText{[](const std::string& host) { return "run " + host; }});
    } else {
      commands = cluster.GenerateSSHCommandList(
          tc.scope, PerContentText{[](std::int64_t content) { return "run " + std::to_string(content); }});
    }
    // Order counts in this comparison: commands follow Hostnames or ContentIDs, which follow the
    // rows.
    EXPECT_THAT(Summaries(commands, tc.scope, tc.perHost), ElementsAreArray(tc.want));
  }
}

TEST_F(CommandListTest, CommandStringJoinsTheWordsWithoutQuoting) {
  Cluster cluster = NewCluster({Row(-1, "p", "mdw"), Row(0, "p", "sdw1")});
  std::vector<ShellCommand> commands = cluster.GenerateSSHCommandList(
      ON_HOSTS | INCLUDE_MASTER, PerHostText{[](const std::string&) { return "/opt/orvel/bin/orvel start  --x"; }});
  ASSERT_EQ(commands.size(), 2u);
  // The words are joined with one space each, and the two spaces inside the text survive. The
  // joined string therefore does not show where an argument begins or ends; Args does.
  EXPECT_EQ(commands[0].CommandString, "bash -c /opt/orvel/bin/orvel start  --x");
  EXPECT_EQ(commands[1].CommandString,
            "ssh -o StrictHostKeyChecking=accept-new mzadmin@sdw1 /opt/orvel/bin/orvel start  --x");
  // The text stays one argument.
  EXPECT_EQ(commands[1].Command.Args.back(), "/opt/orvel/bin/orvel start  --x");
}

TEST_F(CommandListTest, WordGeneratorsAreUsedAsGiven) {
  // Three rows on two hosts: sdw1 carries contents 0 and 1 but appears once in Hostnames.
  Cluster cluster = NewCluster({Row(-1, "p", "mdw"), Row(0, "p", "sdw1"), Row(1, "p", "sdw1")});
  std::vector<std::string> seen;
  std::vector<ShellCommand> perHost =
      cluster.GenerateCommandList(ON_HOSTS, PerHostWords{[&](const std::string& host) {
                                    seen.push_back(host);
                                    return std::vector<std::string>{"echo", host, "a b"};
                                  }});
  // Host mdw carries only the master and is skipped before the generator is called, so a generator
  // with side effects sees just the selected hosts. Host sdw1 is passed once despite its two rows.
  EXPECT_THAT(seen, ElementsAre("sdw1"));
  ASSERT_EQ(perHost.size(), 1u);
  // The words reach Args unchanged: no bash or ssh is put in front, and "a b" stays one word.
  EXPECT_THAT(perHost[0].Command.Args, ElementsAre("echo", "sdw1", "a b"));
  EXPECT_EQ(perHost[0].CommandString, "echo sdw1 a b");

  std::vector<ShellCommand> perContent =
      cluster.GenerateCommandList(INCLUDE_MASTER, PerContentWords{[](std::int64_t c) {
                                    return std::vector<std::string>{"echo", std::to_string(c)};
                                  }});
  // One command per row, including the master's, because the scope has INCLUDE_MASTER; index 2 is
  // therefore content 1.
  ASSERT_EQ(perContent.size(), 3u);
  EXPECT_EQ(perContent[0].Content, -1);
  EXPECT_EQ(perContent[2].CommandString, "echo 1");
}

TEST_F(CommandListTest, SshUserIsAskedAtEveryCall) {
  EXPECT_THAT(ConstructSSHCommand(false, "sdw1", "true"),
              ElementsAre("ssh", "-o", "StrictHostKeyChecking=accept-new", "mzadmin@sdw1", "true"));
  // Replacing the lookup between two calls shows that the name is not remembered: the next target
  // is "other@sdw1", not "mzadmin@sdw1".
  system_->CurrentUser = [] {
    operating::User u;
    u.Username = "other";
    return Expected<operating::User>(u);
  };
  EXPECT_EQ(ConstructSSHCommand(false, "sdw1", "true")[3], "other@sdw1");
  // An unknown user leaves the choice to ssh, which uses the same local user.
  system_->CurrentUser = [] { return Expected<operating::User>(Unexpected(Error("user: unknown userid 4242"))); };
  // A failed user lookup is not reported; the target is the bare host name without "@".
  EXPECT_EQ(ConstructSSHCommand(false, "sdw1", "true")[3], "sdw1");
  // The local form does not use the host, and quotes in the text pass through untouched for bash
  // to interpret.
  EXPECT_THAT(ConstructSSHCommand(true, "sdw1", "echo 'a b'"), ElementsAre("bash", "-c", "echo 'a b'"));
}

// The two list builders treat a generator of the wrong kind differently: GenerateSSHCommandList
// returns an empty list, while GenerateCommandList takes the fatal path. A caller of the first
// must not read an empty list as proof that the scope selected nothing.
TEST_F(CommandListTest, UnsupportedGenerators) {
  Cluster cluster = NewCluster({Row(-1, "p", "mdw"), Row(0, "p", "sdw1")});
  bool called = false;
  // A word generator is not a text generator: an empty list, nothing called.
  EXPECT_THAT(cluster.GenerateSSHCommandList(ON_HOSTS, PerHostWords{[&](const std::string&) {
                                               called = true;
                                               return std::vector<std::string>{"true"};
                                             }}),
              IsEmpty());
  // An empty CommandGenerator matches neither text kind and ends in the same empty list.
  EXPECT_THAT(cluster.GenerateSSHCommandList(ON_HOSTS, CommandGenerator{}), IsEmpty());
  EXPECT_FALSE(called);

  // PerHostText suits GenerateSSHCommandList, which wraps it into words first; handed directly to
  // GenerateCommandList it is as invalid as the empty generator.
  for (const CommandGenerator& generator : {CommandGenerator{}, CommandGenerator{PerHostText{[&](const std::string&) {
                                              called = true;
                                              return std::string("true");
                                            }}}}) {
    // Has to exist before the call, since the message is logged on the way to the stop.
    testing::LogCapture log;
    try {
      (void)cluster.GenerateCommandList(ON_HOSTS, generator);
      // Reached only if the fatal path was not taken; in these tests that path shows up as a
      // FatalStop exception, so the test can go on after it.
      ADD_FAILURE() << "GenerateCommandList returned";
    } catch (const mzlog::FatalStop& stop) {
      EXPECT_EQ(stop.Text, "Generator function passed to GenerateCommandList had an invalid function header.");
    }
    EXPECT_THAT(log.File(), ::testing::StartsWith(
                                "Generator function passed to GenerateCommandList had an invalid function header."));
  }
  // Covers both rounds of the loop: the kind of generator is checked before any function in it
  // runs.
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace orvel::cluster
