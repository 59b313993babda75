/*
 * Checks the exact text that a failed command list leaves in the log and on the terminal, and when
 * reporting it ends in a fatal stop. Most cases run no process: the fixture supplies a small
 * cluster and a log capture, a helper builds commands that already carry an error, and
 * NewRemoteOutput gathers them into the output handed to CheckClusterError. Fatal paths are
 * observed by catching mzlog::FatalStop. The last case alone generates a list and executes it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cluster/cluster.h"
#include "mzlog/fatal_stop.h"
#include "support/log_capture.h"

namespace orvel::cluster {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The command is never executed; its words show up again in the "Command was:" line, joined with
// spaces and without quotes.
ShellCommand Failed(std::int64_t content, std::string host, std::string error, std::string stderrText) {
  ShellCommand c = NewShellCommand(ON_HOSTS, content, host, {"bash", "-c", "run on " + host});
  c.Error = Error(std::move(error));
  c.Stderr = std::move(stderrText);
  return c;
}

class ErrorReport : public ::testing::Test {
 protected:
  // Content 1 has two entries, "p" on sdw2 and "m" on sdw1, so a lookup of its host has to choose
  // between them.
  Cluster cluster_ = NewCluster({{1, -1, "p", 5432, "mdw", "/d/m"},
                                 {2, 0, "p", 6000, "sdw1", "/d/0"},
                                 {3, 1, "p", 6001, "sdw2", "/d/1"},
                                 {4, 1, "m", 7001, "sdw1", "/d/1m"}});
  testing::LogCapture log_;
};

TEST_F(ErrorReport, NoErrorsLogsNothingWhateverNoFatalSays) {
  std::vector<ShellCommand> list = {NewShellCommand(ON_HOSTS, -2, "sdw1", {"true"})};
  RemoteOutput out = NewRemoteOutput(ON_HOSTS, 0, list);
  cluster_.CheckClusterError(out, "never shown", MessageFunc{});
  cluster_.CheckClusterError(out, "never shown", MessageFunc{}, false);
  cluster_.CheckClusterError(out, "never shown", MessageFunc{}, true);
  EXPECT_EQ(log_.File(), "");
  EXPECT_EQ(log_.Stderr(), "");
}

TEST_F(ErrorReport, PerHostMessagesInListOrderThenTheErrorLine) {
  // The command between the two failures carries no error, so it must leave no line. The stderr
  // text "boom\n" ends its own line and no blank line follows, while an empty one still gets a
  // line end after "killed: ".
  std::vector<ShellCommand> list = {Failed(-2, "sdw1", "exit status 3", "boom\n"),
                                    NewShellCommand(ON_HOSTS, -2, "mdw", {"true"}),
                                    Failed(-2, "sdw2", "signal: killed", "")};
  RemoteOutput out = NewRemoteOutput(ON_HOSTS, 2, list);
  // The final message is taken as a format string: its lone trailing percent sign comes out as
  // "%!(NOVERB)".
  cluster_.CheckClusterError(out, "Failed to start 100%",
                             PerHostMessage{[](const std::string& h) { return "Could not start on " + h + ";"; }},
                             true);
  EXPECT_EQ(log_.File(),
            "Could not start on sdw1; on host sdw1 with error exit status 3: boom\n"
            "Command was: bash -c run on sdw1\n"
            "Could not start on sdw2; on host sdw2 with error signal: killed: \n"
            "Command was: bash -c run on sdw2\n"
            "Failed to start 100%!(NOVERB)\n");
  // Verbose lines stay in the file; the final line reaches the terminal too.
  EXPECT_EQ(log_.Stdout(), "");
  EXPECT_EQ(log_.Stderr(), "Failed to start 100%!(NOVERB)\n");
}

TEST_F(ErrorReport, PerContentMessagesNameThePrimarysHost) {
  // With Host empty, the expected sdw2 can come only from the cluster's entry for content 1; the
  // command text then ends in "run on ".
  std::vector<ShellCommand> list = {Failed(1, "", "exit status 1", "no space\n")};
  RemoteOutput out = NewRemoteOutput(ON_SEGMENTS, 1, list);
  cluster_.CheckClusterError(
      out, "done", PerContentMessage{[](std::int64_t c) { return "Segment " + std::to_string(c) + " failed"; }}, true);
  EXPECT_EQ(log_.File(),
            "Segment 1 failed on segment 1 on host sdw2 with error exit status 1: no space\n"
            "Command was: bash -c run on \n"
            "done\n");
}

TEST_F(ErrorReport, WithoutAMessageFunctionOnlyTheCommandLine) {
  // The stderr text "x" and the exit status belong to the message lines, so neither is logged
  // here.
  std::vector<ShellCommand> list = {Failed(-2, "sdw1", "exit status 2", "x")};
  cluster_.CheckClusterError(NewRemoteOutput(ON_HOSTS, 1, list), "final", MessageFunc{}, true);
  EXPECT_EQ(log_.File(), "Command was: bash -c run on sdw1\nfinal\n");
}

TEST_F(ErrorReport, FatalUnlessExactlyOneTrueNoFatal) {
  std::vector<ShellCommand> list = {Failed(-2, "sdw1", "exit status 2", ""), Failed(-2, "sdw2", "exit status 2", "")};
  RemoteOutput out = NewRemoteOutput(ON_HOSTS, 2, list);
  const std::string want = "Could not stop on 2 hosts. See " + log_.FilePath() + " for a complete list of errors.";
  const std::vector<std::function<void()>> calls = {
      [&] { cluster_.CheckClusterError(out, "Could not stop", MessageFunc{}); },
      [&] { cluster_.CheckClusterError(out, "Could not stop", MessageFunc{}, false); },
      [&] { cluster_.CheckClusterError(out, "Could not stop", MessageFunc{}, true, true); },
  };
  for (std::size_t i = 0; i < calls.size(); ++i) {
    try {
      calls[i]();
      // A fatal error leaves the call above by an exception, so getting here means that it was
      // treated as non-fatal.
      ADD_FAILURE() << "call " << i << " returned";
    } catch (const mzlog::FatalStop& stop) {
      EXPECT_EQ(stop.Text, want) << "call " << i;
    }
  }
  EXPECT_EQ(log_.Stderr(), "");  // the terminal shows only the stop text, written by the entry point
}

TEST_F(ErrorReport, FatalSummaryWording) {
  struct Case {
    Scope scope;
    std::int64_t numErrors;
    const char* want;
  };
  // The flags act independently: the local one picks "on master for", the hosts one picks the
  // unit. INCLUDE_MASTER changes neither.
  const Case cases[] = {
      {ON_HOSTS, 1, "X on 1 host."},
      {ON_HOSTS | INCLUDE_MASTER, 3, "X on 3 hosts."},
      {ON_SEGMENTS, 2, "X on 2 segments."},
      {ON_SEGMENTS, 1, "X on 1 segment."},
      {ON_LOCAL, 1, "X on master for 1 segment."},
      {ON_LOCAL | ON_HOSTS, 0, "X on master for 0 hosts."},
  };
  for (const Case& tc : cases) {
    try {
      LogFatalClusterError("X", tc.scope, tc.numErrors);
    } catch (const mzlog::FatalStop& stop) {
      EXPECT_EQ(stop.Text, std::string(tc.want) + " See " + log_.FilePath() + " for a complete list of errors.");
    }
  }
  // The record in the file carries the stack, starting at the summary.
  EXPECT_THAT(log_.File(), StartsWith("X on 1 host. See "));
  EXPECT_THAT(log_.File(), HasSubstr("LogFatalClusterError"));
}

TEST_F(ErrorReport, GenerateAndExecuteCommandRunsTheList) {
  RemoteOutput out = cluster_.GenerateAndExecuteCommand(
      "Running %s on all hosts", ON_HOSTS | ON_LOCAL | INCLUDE_MASTER,
      PerHostText{[](const std::string& host) { return host == "sdw2" ? "exit 9" : "echo " + host; }});
  // The message is a format string without arguments, so its %s is reported as missing.
  EXPECT_THAT(log_.File(), StartsWith("Running %!s(MISSING) on all hosts\n"));
  // One command for each of mdw, sdw1 and sdw2, although sdw1 holds two segments.
  ASSERT_EQ(out.Commands.size(), 3u);
  EXPECT_EQ(out.Commands[0].Host, "mdw");
  EXPECT_EQ(out.Commands[0].Stdout, "mdw\n");
  EXPECT_EQ(out.Commands[1].Stdout, "sdw1\n");
  EXPECT_EQ(out.NumErrors, 1);
  // The pointer leads into the list created inside the call, which stays alive through
  // out.OwnedCommands.
  ASSERT_EQ(out.FailedCommands.size(), 1u);
  EXPECT_EQ(out.FailedCommands[0]->Host, "sdw2");
  EXPECT_EQ(out.FailedCommands[0]->Error->Text(), "exit status 9");
}

}  // namespace
}  // namespace orvel::cluster
