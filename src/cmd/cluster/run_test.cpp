/*
 * Drives a run from the open connection to the exit status with both outside parties replaced: a
 * counting driver answers for the database and a scripted executor for the hosts. Data joins them
 * to a cluster model, clusterRun is called on it, and the tests compare the commands handed over,
 * the logged text and the number of closes. The exit functions are tested by the status they
 * throw. A second fixture uses a real server, where doSetup reads a configuration table and the
 * server itself tells whether the session has ended.
 */
#include "cmd/cluster/run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cluster/cluster.h"
#include "cmd/orvel/command_table.h"
#include "cmd/root/root.h"
#include "dbconn/dbconn.h"
#include "mzlog/fatal.h"
#include "support/env_guard.h"
#include "support/log_capture.h"
#include "support/segment_rows.h"
#include "support/pg_server.h"
#include "support/system_override.h"

namespace orvel::cmd::run {
namespace {

using cmd::orvel::ClusterData;
using cmd::orvel::command;
using cmd::orvel::messageType;
using cmd::orvel::InitCommand;
using cmd::orvel::ResetCommand;
using cmd::orvel::StartCommand;
using cmd::orvel::StatusCommand;
using cmd::orvel::SyncCommand;
using root::ExitRequest;
using cluster::SegConfig;
using cluster::ShellCommand;

// ---- a database handle that only answers the version query and counts
// how often it was closed ----------------------------------------------------

struct DriverRecord {
  // The driver and its handles write here through references, so the record must outlive them. A
  // test that loops resets it by assignment, which keeps those references valid.
  int opened = 0;
  int closed = 0;
};

class VersionRows final : public dbconn::RowSource {
 public:
  const std::vector<std::string>& Columns() const override { return columns_; }
  // Gives its single row on the first call and false from then on. Every query gets this row,
  // whatever its text, because the handle does not look at the statement.
  bool Next(std::vector<dbconn::Cell>& row) override {
    if (done_) return false;
    done_ = true;
    row = {dbconn::Cell("PostgreSQL 9.4.26 (Marzel Database 6.25.3 build 1) on x86_64")};
    return true;
  }
  MaybeError Err() const override { return std::nullopt; }
  MaybeError Close() override { return std::nullopt; }

 private:
  std::vector<std::string> columns_{"versionstring"};
  bool done_ = false;
};

class CountingHandle final : public dbconn::DBHandle {
 public:
  explicit CountingHandle(DriverRecord& record) : record_(record) {}
  Expected<dbconn::ExecResult> Exec(const std::string&, std::span<const dbconn::Arg>, dbconn::QueryContext*) override {
    return dbconn::ExecResult{};
  }
  Expected<std::unique_ptr<dbconn::RowSource>> Query(const std::string&, std::span<const dbconn::Arg>,
                                                     dbconn::QueryContext*) override {
    return std::unique_ptr<dbconn::RowSource>(std::make_unique<VersionRows>());
  }
  // Fails on purpose: a run that tried to open a transaction would show up as an error in the
  // test.
  Expected<std::unique_ptr<dbconn::Transaction>> Begin() override { return Unexpected(Error("no transactions")); }
  void SetMaxOpenConns(int) override {}
  void SetMaxIdleConns(int) override {}
  MaybeError Close() override {
    // Counts each call, repeated ones included, so an expected value of 1 rules out a second close
    // of the handle as well as a missing one.
    ++record_.closed;
    return std::nullopt;
  }

 private:
  DriverRecord& record_;
};

class CountingDriver final : public dbconn::DBDriver {
 public:
  explicit CountingDriver(DriverRecord& record) : record_(record) {}
  // Ignores the driver and connection strings and hands out a handle that shares this driver's
  // record, so opens and closes are counted in one place.
  Expected<std::unique_ptr<dbconn::DBHandle>> Connect(const std::string&, const std::string&) override {
    ++record_.opened;
    return std::unique_ptr<dbconn::DBHandle>(std::make_unique<CountingHandle>(record_));
  }

 private:
  DriverRecord& record_;
};

// ---- an executor that records what it was handed and answers as told ----

class ScriptedExecutor final : public cluster::Executor {
 public:
  // Fills the results of one command; the default leaves it successful.
  std::function<void(ShellCommand&)> Answer;
  int Runs = 0;
  cluster::Scope SeenScope = 0;
  std::vector<std::string> Seen;  // CommandString of each command, in list order

  // Starts no process. Runs and Seen add up over calls, so a test that loops over cases has to
  // reset the one it checks. The errors are counted after each answer, and the output is built
  // last, when all of them are set.
  cluster::RemoteOutput ExecuteClusterCommand(cluster::Scope scope, std::vector<ShellCommand>& list) override {
    ++Runs;
    SeenScope = scope;
    std::int64_t numErrors = 0;
    for (ShellCommand& command : list) {
      Seen.push_back(command.CommandString);
      if (Answer) Answer(command);
      if (command.Error) ++numErrors;
    }
    return cluster::NewRemoteOutput(scope, numErrors, list);
  }
  // clusterRun asks for no local command, so an empty result is enough.
  cluster::LocalOutput ExecuteLocalCommand(const std::string&) override { return {}; }
};

constexpr auto& Rows = testing::SegmentRows;

// Four hosts, so the scopes can be told apart by the length of the list: init runs on 4, sync on 3
// (all but the master) and start on the 2 segment hosts.
std::vector<SegConfig> StandbyAlone() {
  return Rows(
      {{-1, "p", "mdw"}, {-1, "m", "smdw"}, {0, "p", "sdw1"}, {0, "m", "sdw2"}, {1, "p", "sdw2"}, {1, "m", "sdw1"}});
}

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name given here is the one expected in front of the host in each ssh command,
    // "mzadmin@sdw1", whoever runs the tests.
    system_->CurrentUser = [] { return Expected<operating::User>(operating::User{"1", "1", "mzadmin", "", "/"}); };
    // Short values that can be recognized in the expected commands: ORVEL_HOME gives
    // "/o/bin/orvel" and ORVEL_CONF the "/c" paths of sync.
    env_.SetAll({{"MZHOME", "/mz"}, {"ORVEL_HOME", "/o"}, {"ORVEL_CONF", "/c"}, {"JAVA_HOME", "/j"}});
  }

  // The run's data over `rows`, connected through the counting driver.
  std::unique_ptr<ClusterData> Data(std::vector<SegConfig> rows) {
    auto data = std::make_unique<ClusterData>();
    data->Cluster = std::make_unique<cluster::Cluster>(cluster::NewCluster(std::move(rows)));
    // Shared with the fixture, so that a test can set Answer before the run and read Seen and Runs
    // after it.
    data->Cluster->Executor = executor_;
    data->connection = dbconn::NewDBConn("postgres", "mzadmin", "mdw", 5432);
    // The driver has to be replaced before Connect, which would otherwise try to reach a real
    // server on mdw.
    data->connection->Driver = std::make_shared<CountingDriver>(driver_);
    // ADD_FAILURE and not ASSERT_TRUE, because the ASSERT macros return without a value and this
    // function has one to return.
    if (MaybeError err = data->connection->Connect(1)) ADD_FAILURE() << err->Text();
    return data;
  }

  // Call it while the run's data is still alive: the closes counted so far then come from
  // clusterRun and not from the destruction of the connection.
  void ExpectClosed(const ClusterData& data) {
    EXPECT_EQ(driver_.opened, 1);
    EXPECT_EQ(driver_.closed, 1) << "the run step must close the connection";
    EXPECT_FALSE(data.connection->ConnPool.has_value());
  }

  testing::SystemOverride system_;
  testing::EnvGuard env_;
  testing::LogCapture log_;
  DriverRecord driver_;
  std::shared_ptr<ScriptedExecutor> executor_ = std::make_shared<ScriptedExecutor>();
};

TEST_F(RunTest, RunsEachCommandOverItsScopeAndReports) {
  const std::string ssh = "ssh -o StrictHostKeyChecking=accept-new mzadmin@";
  struct Case {
    const command& cmd;
    std::vector<std::string> seen;
    std::string stdoutText;
  };
  // The first command of init is for the master's host and starts with "bash -c" instead of ssh.
  // All those of sync do too: rsync starts on the master and names the other host in its target.
  const Case cases[] = {
      {StartCommand,
       {ssh + "sdw1 /o/bin/orvel start", ssh + "sdw2 /o/bin/orvel start"},
       "Starting ORVEL on 2 segment hosts...\nORVEL started successfully on 2 out of 2 hosts\n"},
      {InitCommand,
       {"bash -c MZHOME=/mz ORVEL_CONF=/c JAVA_HOME=/j /o/bin/orvel init",
        ssh + "smdw MZHOME=/mz ORVEL_CONF=/c JAVA_HOME=/j /o/bin/orvel init",
        ssh + "sdw1 MZHOME=/mz ORVEL_CONF=/c JAVA_HOME=/j /o/bin/orvel init",
        ssh + "sdw2 MZHOME=/mz ORVEL_CONF=/c JAVA_HOME=/j /o/bin/orvel init"},
       "Initializing ORVEL on master host, standby master host, and 2 segment hosts...\n"
       "ORVEL initialized successfully on 4 out of 4 hosts\n"},
      {SyncCommand,
       {"bash -c rsync -az -e 'ssh -o StrictHostKeyChecking=accept-new' '/c/conf' '/c/lib' '/c/servers' 'smdw:/c'",
        "bash -c rsync -az -e 'ssh -o StrictHostKeyChecking=accept-new' '/c/conf' '/c/lib' '/c/servers' 'sdw1:/c'",
        "bash -c rsync -az -e 'ssh -o StrictHostKeyChecking=accept-new' '/c/conf' '/c/lib' '/c/servers' 'sdw2:/c'"},
       "Syncing ORVEL configuration files from master host to standby master host and 2 segment hosts...\n"
       "ORVEL configs synced successfully on 3 out of 3 hosts\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd.name);
    // A capture for each case, so the text of one case is not compared with that of the next.
    testing::LogCapture log;
    executor_->Seen.clear();
    driver_ = {};
    auto data = Data(StandbyAlone());
    // An empty input is enough: these commands ask no question. Reset, which does, takes an empty
    // input as a refusal.
    std::istringstream input("");
    EXPECT_FALSE(clusterRun(c.cmd, *data, input).has_value());
    EXPECT_EQ(executor_->SeenScope, c.cmd.whereToRun);
    EXPECT_EQ(executor_->Seen, c.seen);
    EXPECT_EQ(data->NumHosts, static_cast<std::int64_t>(c.seen.size()));
    EXPECT_EQ(log.Stdout(), c.stdoutText);
    EXPECT_EQ(log.Stderr(), "");
    ExpectClosed(*data);
  }
}

TEST_F(RunTest, FailedHostsMakeTheRunFail) {
  // One of the two hosts fails, with three lines of text, so the entry is cut after the second:
  // "see the log...".
  executor_->Answer = [](ShellCommand& command) {
    if (command.Host != "sdw2") return;
    command.Stderr = "port 8080 in use\nsee the log\nmore";
    command.Error = Error("exit status 3");
  };
  auto data = Data(StandbyAlone());
  std::istringstream input("");
  MaybeError result = clusterRun(StartCommand, *data, input);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->Text(), "sdw2 ==> port 8080 in use\nsee the log...\n");
  EXPECT_EQ(log_.Stdout(), "Starting ORVEL on 2 segment hosts...\nERROR: ORVEL failed to start on 1 out of 2 hosts\n");
  // The successful host sdw1 has no entry, and the text equals that of the returned error.
  EXPECT_EQ(log_.Stderr(), "sdw2 ==> port 8080 in use\nsee the log...\n");
  ExpectClosed(*data);
}

TEST_F(RunTest, ConfirmationComesFirstAndADeclineRunsNothing) {
  const std::string prompt(ResetCommand.Message(messageType::warning));
  struct Case {
    const char* label;
    std::string answer;
    bool orvelHomeSet;
    std::string stdoutText;  // after the prompt, which is not part of the log
    std::string stderrText;
    std::string error;  // empty: the run succeeds
  };
  // Just "y" and "Y" are seen to accept here, with or without a line feed; "yes" is a refusal. The
  // last two cases fix the order of the checks: with ORVEL_HOME unset, a refusal reports the
  // cancellation and only an accepted prompt gets as far as the missing variable.
  const Case cases[] = {
      {"accepted", "y\n", true,
       "Resetting ORVEL on master host, standby master host, and 2 segment hosts...\n"
       "ORVEL has been reset on 4 out of 4 hosts\n",
       "", ""},
      {"declined", "yes\n", true, "orvel reset cancelled\n", "", "orvel reset cancelled"},
      {"no answer at all", "", true, "orvel reset cancelled\n", "", "orvel reset cancelled"},
      {"declined before the environment is looked at", "n\n", false, "orvel reset cancelled\n", "",
       "orvel reset cancelled"},
      {"accepted, then the environment fails", "Y", false, "", "Error: ORVEL_HOME must be set\n",
       "ORVEL_HOME must be set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::LogCapture log;
    testing::EnvGuard env;
    if (!c.orvelHomeSet) env.Unset("ORVEL_HOME");
    executor_->Runs = 0;
    driver_ = {};
    auto data = Data(StandbyAlone());
    std::istringstream input(c.answer);
    // The prompt goes to the process's standard output, not to the logger.
    MaybeError result = clusterRun(ResetCommand, *data, input);
    // A cancellation is logged at info level and so appears here, while a missing variable goes to
    // standard error. In that case this is empty, because the progress line is written after the
    // environment has been read.
    EXPECT_EQ(log.Stdout(), c.stdoutText);
    EXPECT_EQ(log.Stderr(), c.stderrText);
    EXPECT_EQ(log.File(), c.stdoutText + c.stderrText);
    EXPECT_EQ(log.File().find(prompt), std::string::npos);
    if (c.error.empty()) {
      EXPECT_FALSE(result.has_value());
      EXPECT_EQ(executor_->Runs, 1);
    } else {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(result->Text(), c.error);
      // Neither a refusal nor a missing variable may reach the executor, not even with an empty
      // list.
      EXPECT_EQ(executor_->Runs, 0);
    }
    // The connection is closed after a refusal too, since the closer is set up before the question
    // is asked.
    ExpectClosed(*data);
  }
}

TEST_F(RunTest, MissingVariablesAreReportedAsTheyAre) {
  struct Case {
    const command& cmd;
    // No value unsets the variable and "" sets it to an empty text; the two give different
    // messages, "must be set" and "cannot be blank".
    std::map<std::string, std::optional<std::string>> env;
    std::string stderrText;
  };
  const Case cases[] = {
      {StartCommand, {{"ORVEL_HOME", std::nullopt}}, "Error: ORVEL_HOME must be set\n"},
      {StatusCommand, {{"ORVEL_HOME", ""}}, "Error: ORVEL_HOME cannot be blank\n"},
      {InitCommand, {{"MZHOME", std::nullopt}, {"ORVEL_HOME", std::nullopt}}, "Error: MZHOME must be set\n"},
      {SyncCommand, {{"ORVEL_CONF", std::nullopt}, {"ORVEL_HOME", std::nullopt}}, "Error: ORVEL_CONF must be set\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stderrText);
    testing::LogCapture log;
    testing::EnvGuard env;
    env.SetAll(c.env);
    executor_->Runs = 0;
    driver_ = {};
    auto data = Data(StandbyAlone());
    std::istringstream input("");
    EXPECT_TRUE(clusterRun(c.cmd, *data, input).has_value());
    // No progress line may appear for a run that never starts.
    EXPECT_EQ(log.Stdout(), "");
    EXPECT_EQ(log.Stderr(), c.stderrText);
    EXPECT_EQ(executor_->Runs, 0);
    ExpectClosed(*data);
  }
}

// The master's row is the only one and start leaves it out, so the executor gets an empty list. No
// errors are counted, hence a success with "0 out of 0 hosts" and not an error about a missing
// host.
TEST_F(RunTest, NoHostSelectedIsASuccess) {
  auto data = Data(Rows({{-1, "p", "mdw"}}));
  std::istringstream input("");
  EXPECT_FALSE(clusterRun(StartCommand, *data, input).has_value());
  EXPECT_EQ(data->NumHosts, 0);
  EXPECT_EQ(log_.Stdout(), "Starting ORVEL on 0 segment hosts...\nORVEL started successfully on 0 out of 0 hosts\n");
  ExpectClosed(*data);
}

TEST_F(RunTest, AFatalStopDuringTheRunClosesTheConnection) {
  // Fatal throws FatalStop at the first command, so the exception passes through clusterRun before
  // any result is reported.
  executor_->Answer = [](ShellCommand&) { mzlog::Fatal(Error("the executor gave up"), ""); };
  auto data = Data(StandbyAlone());
  std::istringstream input("");
  EXPECT_THROW((void)clusterRun(StartCommand, *data, input), mzlog::FatalStop);
  // The close comes from the destructor of the connection's guard in clusterRun, which runs while
  // the exception unwinds.
  ExpectClosed(*data);
}

TEST(ExitWithReturnCode, StatusFollowsTheError) {
  struct Case {
    MaybeError err;
    int status;
  };
  const Case cases[] = {{std::nullopt, 0}, {Error("sdw1 ==> failed\n"), 1}};
  for (const Case& c : cases) {
    try {
      exitWithReturnCode(c.err);
      ADD_FAILURE() << "exitWithReturnCode returned";
    } catch (const ExitRequest& exit) {
      EXPECT_EQ(exit.Status, c.status);
    }
  }
}

TEST(ExitAfterRun, AnInterruptedRunEndsWithTheSignalsStatus) {
  struct Case {
    bool ran;
    int signal;
    MaybeError err;
    int status;
  };
  // The status of an interrupted run is 128 plus the signal's number: 130 for SIGINT (2), 143 for
  // SIGTERM (15) and 129 for SIGHUP (1). The signal is looked at before the error, so the last
  // case is not 0 although it has no error.
  const Case cases[] = {
      {false, 0, Error("Error: ORVEL_HOME must be set"), 1},  // nothing ran
      {true, 0, std::nullopt, 0},
      {true, 0, Error("sdw1 ==> failed\n"), 1},
      {true, SIGINT, Error("sdw1 ==> signal: terminated\n"), 130},
      {true, SIGTERM, Error("sdw1 ==> signal: killed\n"), 143},
      {true, SIGHUP, std::nullopt, 129},  // every host had finished
  };
  for (const Case& c : cases) {
    ClusterData data;
    // Without a run Output stays empty, as after a refused prompt, and the status then depends on
    // the error alone.
    if (c.ran) {
      data.Output = cluster::RemoteOutput{};
      data.Output->InterruptSignal = c.signal;
    }
    try {
      exitAfterRun(c.err, data);
      ADD_FAILURE() << "exitAfterRun returned";
    } catch (const ExitRequest& exit) {
      EXPECT_EQ(exit.Status, c.status) << c.signal;
    }
  }
}

// ---- with a real server ------------------------------------------------------

// The run's environment for a real server: the connection parameters through
// the system table, the tool's own variables in the process environment.
class RealServerRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    system_->Getenv = [this](const std::string& name) -> std::string {
      if (name == "PGHOST") return server_.Host();
      // port_ is read at each call, so a test can set it later to send the next connection
      // elsewhere; 0 means the server's own port.
      if (name == "PGPORT") return std::to_string(port_ ? port_ : server_.Port());
      if (name == "PGUSER") return testing::PgServer::Superuser();
      // A path with no file behind it, so that a password file of the user who runs the tests has
      // no influence.
      if (name == "PGPASSFILE") return "/nonexistent/orvel-test-pgpass";
      return operating::real::Getenv(name);
    };
    env_.Set("ORVEL_HOME", "/o");
  }

  // `rows` is SQL text, put after the CREATE TABLE as it stands; it has to be made of complete
  // statements.
  void CreateConfiguration(const std::string& rows) {
    server_.Exec(
        "CREATE TABLE mz_segment_configuration (dbid smallint, content smallint, role \"char\", port int, hostname "
        "text, datadir text);" +
        rows);
  }

  // How many sessions of `pid` the server still has, waited for to reach 0
  // (a backend ends a moment after its client has gone).
  int SessionsAfterWait(const std::string& pid) {
    // Asks up to 600 times with 100 ms between, about a minute in all. After that the 1 says that
    // the session is still there; a process id has no more than one.
    for (int i = 0; i < 600; ++i) {
      if (server_.Exec("SELECT count(*) FROM pg_stat_activity WHERE pid = " + pid) == "0") return 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 1;
  }

  testing::PgServer server_;
  testing::SystemOverride system_;
  testing::EnvGuard env_;
  testing::LogCapture log_;
  int port_ = 0;
};

TEST_F(RealServerRunTest, SetupReadsTheConfigurationAndAFatalStopEndsTheSession) {
  // The segment row is inserted before the standby's, but smdw is expected ahead of sdw1 below, so
  // the host order cannot come from the order of insertion.
  CreateConfiguration(
      "INSERT INTO mz_segment_configuration VALUES (1, -1, 'p', 5432, 'mdw', '/d/m'), (3, 0, 'p', 6000, 'sdw1', "
      "'/d/0'), (2, -1, 'm', 5432, 'smdw', '/d/s');");
  Expected<std::unique_ptr<ClusterData>> data = doSetup();
  ASSERT_TRUE(data.has_value()) << log_.Stderr();
  ClusterData& run = **data;
  EXPECT_EQ(run.Cluster->Hostnames, (std::vector<std::string>{"mdw", "smdw", "sdw1"}));
  // Setup leaves the fields of the run untouched: NumHosts and Output are filled in by clusterRun.
  EXPECT_EQ(run.NumHosts, 0);
  EXPECT_FALSE(run.Output.has_value());

  std::string pid;
  {
    // The backend's process id identifies the tool's own session among those of the server. The
    // rows live in a block of their own, so they are gone before the run uses the connection.
    Expected<dbconn::Rows> rows = run.connection->Query("SELECT pg_backend_pid()");
    ASSERT_TRUE(rows.has_value());
    ASSERT_TRUE(rows->Next());
    ASSERT_FALSE(rows->Scan(pid).has_value());
  }
  // The session must be seen before the run, or the 0 expected after it would prove nothing.
  ASSERT_EQ(server_.Exec("SELECT count(*) FROM pg_stat_activity WHERE pid = " + pid), "1");

  auto executor = std::make_shared<ScriptedExecutor>();
  executor->Answer = [](ShellCommand&) { mzlog::Fatal(Error("the executor gave up"), ""); };
  run.Cluster->Executor = executor;
  std::istringstream input("");
  EXPECT_THROW((void)clusterRun(StartCommand, run, input), mzlog::FatalStop);
  // `data` still owns the connection object here, so the end of the session comes from the close
  // in clusterRun and not from its destructor.
  EXPECT_EQ(SessionsAfterWait(pid), 0) << "the server still sees the tool's session";
}

TEST_F(RealServerRunTest, SetupFailuresAreLoggedAndReturned) {
  // No configuration table.
  {
    // The server answers but has no mz_segment_configuration table, so the connect succeeds and
    // reading the rows fails.
    Expected<std::unique_ptr<ClusterData>> data = doSetup();
    ASSERT_FALSE(data.has_value());
    EXPECT_EQ(log_.Stderr(), "ERROR: Could not retrieve segment information from MZDB.\n" + data.error().Text() + "\n");
    EXPECT_THAT(data.error().Text(), ::testing::HasSubstr("mz_segment_configuration"));
    EXPECT_EQ(log_.Stdout(), "");
  }
  // Nothing listens.
  testing::RefusingPort refusing;
  // Sends the second setup to a port that refuses, so this time the connect itself fails and the
  // other message is logged.
  port_ = refusing.Port();
  // A new capture, since log_ already holds the text of the first failure.
  testing::LogCapture log;
  Expected<std::unique_ptr<ClusterData>> data = doSetup();
  ASSERT_FALSE(data.has_value());
  // The returned error is the bare reason; the lines around it exist just in the log.
  EXPECT_EQ(log.Stderr(), "ERROR: Could not connect to MZDB.\n" + data.error().Text() +
                              "\nPlease make sure that your Marzel database is running and you are on the master "
                              "node.\n");
  EXPECT_THAT(data.error().Text(), ::testing::HasSubstr("Connection refused"));
}

}  // namespace
}  // namespace orvel::cmd::run
