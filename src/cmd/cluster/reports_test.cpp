/*
 * Checks the texts that a cluster run reports, from small hand-written segment rows to the exact
 * bytes on standard output, standard error and in the log file. DataFor turns rows and a command
 * into a ClusterData whose NumHosts is the length of the list for that command's scope, the number
 * from which the progress line starts its count. Failures are made by setting Error on commands
 * before NewRemoteOutput collects them; the tests then compare the entries and where they were
 * written. No host is contacted: the command lists are built but not executed.
 */
#include "cmd/cluster/reports.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cluster/cluster.h"
#include "cmd/orvel/command_table.h"
#include "support/log_capture.h"
#include "support/segment_rows.h"

namespace orvel::cmd::run {
namespace {

using cmd::orvel::ClusterData;
using cmd::orvel::command;
using cmd::orvel::messageType;
using cmd::orvel::InitCommand;
using cmd::orvel::RegisterCommand;
using cmd::orvel::ResetCommand;
using cmd::orvel::RestartCommand;
using cmd::orvel::StartCommand;
using cmd::orvel::StatusCommand;
using cmd::orvel::StopCommand;
using cmd::orvel::SyncCommand;
using cluster::SegConfig;

constexpr auto& Rows = testing::SegmentRows;

// Master alone on mdw, standby alone on smdw, four segment hosts with
// primaries and mirrors.
std::vector<SegConfig> StandbyAlone() {
  // The standby must stay at index 1: the three fixtures below change or erase it by that
  // position.
  return Rows({{-1, "p", "mdw"},
               {-1, "m", "smdw"},
               {0, "p", "sdw1"},
               {0, "m", "sdw2"},
               {1, "p", "sdw2"},
               {1, "m", "sdw3"},
               {2, "p", "sdw3"},
               {2, "m", "sdw4"},
               {3, "p", "sdw4"},
               {3, "m", "sdw1"}});
}

// The same with the standby beside the segments of sdw1.
std::vector<SegConfig> StandbyShared() {
  std::vector<SegConfig> rows = StandbyAlone();
  // sdw1 then carries three rows, of contents -1, 0 and 3, so its content list no longer has
  // exactly one element and the standby does not count as alone.
  rows[1].Hostname = "sdw1";
  return rows;
}

// Erasing the standby leaves a single row of content -1, the master's, so the search for a standby
// finds no row at all. The segment hosts stay the same four.
std::vector<SegConfig> NoStandby() {
  std::vector<SegConfig> rows = StandbyAlone();
  rows.erase(rows.begin() + 1);
  return rows;
}

// Both rows of content -1 are on mdw. They count as two rows of that host although their content
// is the same, so the standby is not alone there, and the host list is one shorter than with a
// standby host of its own.
std::vector<SegConfig> StandbyOnMaster() {
  std::vector<SegConfig> rows = StandbyAlone();
  rows[1].Hostname = "mdw";
  return rows;
}

// The smallest cluster with a segment host: it gives a count of exactly 1, the case in which the
// texts must say "host" and not "hosts".
std::vector<SegConfig> OneSegmentHost() { return Rows({{-1, "p", "mdw"}, {0, "p", "sdw1"}}); }

// For a scope that leaves the master out this gives an empty command list, so NumHosts is 0.
std::vector<SegConfig> MasterOnly() { return Rows({{-1, "p", "mdw"}}); }

// The run's data with NumHosts as the command's own scope gives it.
ClusterData DataFor(std::vector<SegConfig> rows, const command& cmd) {
  ClusterData data;
  data.Cluster = std::make_unique<cluster::Cluster>(cluster::NewCluster(std::move(rows)));
  // The list is never executed in these tests, so the words of its commands do not matter; its
  // hosts, their order and its length do.
  data.CommandList = data.Cluster->GenerateCommandList(
      cmd.whereToRun, cluster::PerHostWords{[](const std::string&) { return std::vector<std::string>{"true"}; }});
  // NumHosts is set the way clusterRun sets it, from the length of the list, so the counts tested
  // here are those of a run.
  data.NumHosts = static_cast<std::int64_t>(data.CommandList.size());
  return data;
}

// The plural follows the number alone: zero and negative numbers take the "s" as well, and just 1
// goes without it.
TEST(Reports, Plurality) {
  for (std::int64_t n : {0, -1, 2, 100}) EXPECT_EQ(handlePlurality(n), "s") << n;
  EXPECT_EQ(handlePlurality(1), "");
}

TEST(Reports, StandbyAloneOnItsHost) {
  struct Case {
    const char* label;
    std::vector<SegConfig> rows;
    bool alone;
  };
  const Case cases[] = {
      {"alone", StandbyAlone(), true},
      {"beside segments", StandbyShared(), false},
      {"on the master's host", StandbyOnMaster(), false},
      {"no standby", NoStandby(), false},
      {"empty configuration", {}, false},
      // Whether there is a standby is told by its row, not by its host's name.
      {"alone on a host named \"\"", Rows({{-1, "p", "mdw"}, {-1, "m", ""}, {0, "p", "sdw1"}}), true},
      {"no standby, a segment host named \"\"", Rows({{-1, "p", "mdw"}, {0, "p", ""}}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Only the cluster model is filled in, as isStandbyAloneOnHost reads nothing else of the run's
    // data.
    ClusterData data;
    data.Cluster = std::make_unique<cluster::Cluster>(cluster::NewCluster(c.rows));
    EXPECT_EQ(isStandbyAloneOnHost(data), c.alone);
  }
}

// Each line is the result of a subtraction. Init with the standby alone runs on 6 hosts; the
// master's host and the standby's are named by the text and taken off, which leaves 4. Sync leaves
// the master out of its scope, so it starts at 5 and takes off just the standby. Start has no text
// for a standby and prints NumHosts as it is. The ending follows the reduced count: register on
// one segment host has 2 commands but says "1 segment host".
TEST(Reports, ProgressLines) {
  struct Case {
    const char* label;
    std::vector<SegConfig> rows;
    const command& cmd;
    std::string line;
  };
  const Case cases[] = {
      {"init, standby alone", StandbyAlone(), InitCommand,
       "Initializing ORVEL on master host, standby master host, and 4 segment hosts...\n"},
      {"sync, standby alone", StandbyAlone(), SyncCommand,
       "Syncing ORVEL configuration files from master host to standby master host and 4 segment hosts...\n"},
      {"reset, standby alone", StandbyAlone(), ResetCommand,
       "Resetting ORVEL on master host, standby master host, and 4 segment hosts...\n"},
      {"register, standby alone", StandbyAlone(), RegisterCommand,
       "Installing ORVEL extension on master host, standby master host, and 4 segment hosts...\n"},
      {"start, standby alone", StandbyAlone(), StartCommand, "Starting ORVEL on 4 segment hosts...\n"},
      {"status, standby alone", StandbyAlone(), StatusCommand,
       "Checking status of ORVEL servers on 4 segment hosts...\n"},
      {"init, standby shared", StandbyShared(), InitCommand,
       "Initializing ORVEL on master host and 4 segment hosts...\n"},
      {"sync, standby shared", StandbyShared(), SyncCommand,
       "Syncing ORVEL configuration files from master host to 4 segment hosts...\n"},
      {"stop, standby shared", StandbyShared(), StopCommand, "Stopping ORVEL on 4 segment hosts...\n"},
      {"reset, no standby", NoStandby(), ResetCommand, "Resetting ORVEL on master host and 4 segment hosts...\n"},
      {"sync, no standby", NoStandby(), SyncCommand,
       "Syncing ORVEL configuration files from master host to 4 segment hosts...\n"},
      // The master's host carries two rows, so every scope selects it.
      {"restart, standby on the master's host", StandbyOnMaster(), RestartCommand,
       "Restarting ORVEL on 5 segment hosts...\n"},
      {"init, standby on the master's host", StandbyOnMaster(), InitCommand,
       "Initializing ORVEL on master host and 4 segment hosts...\n"},
      {"start, one host", OneSegmentHost(), StartCommand, "Starting ORVEL on 1 segment host...\n"},
      {"register, one host", OneSegmentHost(), RegisterCommand,
       "Installing ORVEL extension on master host and 1 segment host...\n"},
      {"start, master only", MasterOnly(), StartCommand, "Starting ORVEL on 0 segment hosts...\n"},
      {"init, master only", MasterOnly(), InitCommand, "Initializing ORVEL on master host and 0 segment hosts...\n"},
      {"sync, master only", MasterOnly(), SyncCommand,
       "Syncing ORVEL configuration files from master host to 0 segment hosts...\n"},
      // No master row: nothing is taken off for the master's host, which the
      // list does not hold, so no count drops below 0.
      {"init, empty configuration", {}, InitCommand, "Initializing ORVEL on master host and 0 segment hosts...\n"},
      {"reset, empty configuration", {}, ResetCommand, "Resetting ORVEL on master host and 0 segment hosts...\n"},
      {"register, empty configuration", {}, RegisterCommand,
       "Installing ORVEL extension on master host and 0 segment hosts...\n"},
      {"sync, empty configuration", {}, SyncCommand,
       "Syncing ORVEL configuration files from master host to 0 segment hosts...\n"},
      {"init, segments without a master row", Rows({{0, "p", "sdw1"}, {1, "p", "sdw2"}}), InitCommand,
       "Initializing ORVEL on master host and 2 segment hosts...\n"},
      {"register, one segment without a master row", Rows({{0, "p", "sdw1"}}), RegisterCommand,
       "Installing ORVEL extension on master host and 1 segment host...\n"},
      // A lone row of content -1 is the one the lookups take for the master.
      {"init, a standby row alone", Rows({{-1, "m", "smdw"}, {0, "p", "sdw1"}}), InitCommand,
       "Initializing ORVEL on master host and 1 segment host...\n"},
      // A host named "" is a segment host like any other, standby or not.
      {"start, a segment host named \"\"", Rows({{-1, "p", "mdw"}, {0, "p", "sdw1"}, {1, "p", ""}, {2, "p", "sdw3"}}),
       StartCommand, "Starting ORVEL on 3 segment hosts...\n"},
      {"init, a host named \"\" without a master row", Rows({{0, "p", "sdw1"}, {1, "p", ""}, {2, "p", "sdw3"}}),
       InitCommand, "Initializing ORVEL on master host and 3 segment hosts...\n"},
      {"init, the standby alone on a host named \"\"", Rows({{-1, "p", "mdw"}, {-1, "m", ""}, {0, "p", "sdw1"}}),
       InitCommand, "Initializing ORVEL on master host, standby master host, and 1 segment host...\n"},
      {"start, the standby alone on a host named \"\"", Rows({{-1, "p", "mdw"}, {-1, "m", ""}, {0, "p", "sdw1"}}),
       StartCommand, "Starting ORVEL on 1 segment host...\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The command is passed along because its scope decides NumHosts: the rows of StandbyAlone
    // give 6 hosts for init, 5 for sync and 4 for start.
    ClusterData data = DataFor(c.rows, c.cmd);
    EXPECT_EQ(statusReportText(c.cmd, data), c.line);
  }
}

// A command that ran and failed. Error is what makes it count as failed, not its output: the
// "nothing written" case below has both outputs empty and still gets an entry.
cluster::ShellCommand Failed(const std::string& host, const std::string& out, const std::string& err) {
  cluster::ShellCommand command;
  command.Host = host;
  command.Stdout = out;
  command.Stderr = err;
  command.Error = Error("exit status 1");
  return command;
}

// The text is cut at its first two line feeds. In "first\nsecond\nthird" the second one adds the
// "...". It does so in "one\ntwo\n" too, although nothing follows it, because the test is for the
// line feed and not for text after it. In "only line\n" the second piece is empty, so the entry
// ends in two line feeds: the one of the text and the one that closes the entry.
TEST(Reports, FailureEntries) {
  struct Case {
    const char* label;
    std::string out;
    std::string err;
    std::string entry;
  };
  const Case cases[] = {
      {"one line", "", "connection refused", "host3 ==> connection refused\n"},
      {"three lines", "", "first\nsecond\nthird", "host3 ==> first\nsecond...\n"},
      {"a final line feed makes an empty second piece", "", "only line\n", "host3 ==> only line\n\n"},
      {"and an empty third one", "", "one\ntwo\n", "host3 ==> one\ntwo...\n"},
      {"two lines", "", "one\ntwo", "host3 ==> one\ntwo\n"},
      {"standard output when standard error is empty", "out line\n", "", "host3 ==> out line\n\n"},
      {"standard error wins", "out", "err", "host3 ==> err\n"},
      {"nothing written", "", "", "host3 ==> \n"},
      {"percent signs stay", "", "100% %d %s", "host3 ==> 100% %d %s\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<cluster::ShellCommand> commands{Failed("host3", c.out, c.err)};
    cluster::RemoteOutput output = cluster::NewRemoteOutput(cluster::ON_HOSTS, 1, commands);
    EXPECT_EQ(failureText(output), c.entry);
  }

  // List order, and an entry that holds no command is skipped.
  std::vector<cluster::ShellCommand> commands{Failed("b", "", "B"), Failed("a", "", "A")};
  // Filled in by hand, since a null entry is wanted between two commands. Its pointers refer into
  // `commands`, which therefore has to outlive it and must not grow meanwhile.
  cluster::RemoteOutput output;
  output.NumErrors = 2;
  output.FailedCommands = {&commands[0], nullptr, &commands[1]};
  // "b" comes before "a": the entries keep the order of the list and are not sorted by host.
  EXPECT_EQ(failureText(output), "b ==> B\na ==> A\n");
}

TEST(Reports, FailureEntriesOnATerminal) {
  // The exact entries (pipes, files, the log) and the same as a terminal
  // shows them: a line that ends in CR (as ssh ends its own) has the "..."
  // after its shown text, not after the CR that would put it over the
  // line's start; other control bytes are "?".
  struct Case {
    const char* label;
    std::string err;
    std::string exact;
    std::string shown;
  };
  const std::string warning = "Warning: Permanently added 'sdw1' (ED25519) to the list of known hosts.";
  const std::string timedOut = "Connection to 10.213.2.35 port 22 timed out";
  // The first case splits into the warning, the time-out line and a rest, and both kept pieces end
  // in CR. The exact form leaves each CR in place, so the "..." comes after it; the shown form
  // drops it. In the third case the CR inside "second\x9b\rline" becomes "?", as does the byte
  // before it, while the two CRs at the end of that line are dropped.
  const Case cases[] = {
      {"ssh's two lines and more", warning + "\r\n" + timedOut + "\r\nthird\r\n",
       "sdw1 ==> " + warning + "\r\n" + timedOut + "\r...\n", "sdw1 ==> " + warning + "\n" + timedOut + "...\n"},
      {"ssh's one line", timedOut + "\r\n", "sdw1 ==> " + timedOut + "\r\n\n", "sdw1 ==> " + timedOut + "\n\n"},
      {"escape sequences", "evil\x1b]0;pwned\x07\x1b[2J\nsecond\x9b\rline\r\r\nthird",
       "sdw1 ==> evil\x1b]0;pwned\x07\x1b[2J\nsecond\x9b\rline\r\r...\n", "sdw1 ==> evil?]0;pwned??[2J\nsecond??line...\n"},
      {"UTF-8 and tabs stay", "h\xc3\xa9te\tdown", "sdw1 ==> h\xc3\xa9te\tdown\n", "sdw1 ==> h\xc3\xa9te\tdown\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<cluster::ShellCommand> commands{Failed("sdw1", "", c.err)};
    cluster::RemoteOutput output = cluster::NewRemoteOutput(cluster::ON_HOSTS, 1, commands);
    EXPECT_EQ(failureText(output), c.exact);
    EXPECT_EQ(failureTextOnTerminal(output), c.shown);
    // Not a terminal: the log and standard error get the exact bytes.
    testing::LogCapture log;
    // GenerateOutput reads just NumHosts and Output, so the cluster model can stay null here.
    ClusterData data;
    data.NumHosts = 1;
    data.Output = output;
    ASSERT_TRUE(GenerateOutput(StartCommand, data).has_value());
    EXPECT_EQ(log.Stderr(), c.exact);
    // The summary is logged at info level and goes to standard output and the file, so the file
    // holds one line more than standard error does.
    EXPECT_EQ(log.File(), "ERROR: ORVEL failed to start on 1 out of 1 host\n" + c.exact);
  }
}

// Follows a result to all its destinations at once: the summary on standard output, the entries on
// standard error, both in the file, and the entries again in the returned error.
TEST(Reports, ResultGoesToItsDestinations) {
  struct Case {
    const char* label;
    std::vector<SegConfig> rows;
    std::vector<std::string> failing;  // hosts whose command failed
    std::string stdoutText;
    std::string stderrText;
  };
  // The failing hosts of the third case are listed as sdw4, sdw1, yet sdw1 is reported first,
  // because the command list sets the order. The last case has no command at all: with no errors
  // counted it is a success, "0 out of 0 hosts".
  const Case cases[] = {
      {"all succeeded", StandbyAlone(), {}, "ORVEL started successfully on 4 out of 4 hosts\n", ""},
      {"one of four failed",
       StandbyAlone(),
       {"sdw3"},
       "ERROR: ORVEL failed to start on 1 out of 4 hosts\n",
       "sdw3 ==> sdw3 said no\n"},
      {"two failed, in list order",
       StandbyAlone(),
       {"sdw4", "sdw1"},
       "ERROR: ORVEL failed to start on 2 out of 4 hosts\n",
       "sdw1 ==> sdw1 said no\nsdw4 ==> sdw4 said no\n"},
      {"the ending follows the number of hosts",
       OneSegmentHost(),
       {"sdw1"},
       "ERROR: ORVEL failed to start on 1 out of 1 host\n",
       "sdw1 ==> sdw1 said no\n"},
      {"one host, succeeded", OneSegmentHost(), {}, "ORVEL started successfully on 1 out of 1 host\n", ""},
      {"no host", MasterOnly(), {}, "ORVEL started successfully on 0 out of 0 hosts\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::LogCapture log;
    ClusterData data = DataFor(c.rows, StartCommand);
    // Counts the commands that were really marked as failed, so a host named in `failing` that the
    // scope does not select would not be counted.
    std::int64_t numErrors = 0;
    for (cluster::ShellCommand& command : data.CommandList) {
      if (std::find(c.failing.begin(), c.failing.end(), command.Host) == c.failing.end()) continue;
      command.Stderr = command.Host + " said no";
      command.Error = Error("exit status 1");
      ++numErrors;
    }
    // This has to come after the loop, when the errors are set, as the failed commands are picked
    // from the list as it is at this moment.
    data.Output = cluster::NewRemoteOutput(cluster::ON_HOSTS, numErrors, data.CommandList);

    MaybeError result = GenerateOutput(StartCommand, data);
    EXPECT_EQ(log.Stdout(), c.stdoutText);
    EXPECT_EQ(log.Stderr(), c.stderrText);
    // The file has the summary before the entries, which is the order in which GenerateOutput logs
    // them.
    EXPECT_EQ(log.File(), c.stdoutText + c.stderrText);
    if (c.failing.empty()) {
      EXPECT_FALSE(result.has_value());
    } else {
      ASSERT_TRUE(result.has_value());
      // The returned error carries the entries alone, without the "ERROR:" summary line.
      EXPECT_EQ(result->Text(), c.stderrText);
    }
  }
}

TEST(Reports, ProgressLineIsLoggedAtInfoLevel) {
  testing::LogCapture log;
  // Sync leaves the master out of its scope and there is no standby to take off, so the 4 of the
  // line is NumHosts unchanged.
  ClusterData data = DataFor(NoStandby(), SyncCommand);
  GenerateStatusReport(SyncCommand, data);
  const std::string line = "Syncing ORVEL configuration files from master host to 4 segment hosts...\n";
  EXPECT_EQ(log.Stdout(), line);
  // Progress must stay off standard error, which is kept for failures.
  EXPECT_EQ(log.Stderr(), "");
  EXPECT_EQ(log.File(), line);
}

}  // namespace
}  // namespace orvel::cmd::run
