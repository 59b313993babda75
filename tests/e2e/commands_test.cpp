// The eight cluster commands as a user runs them: the built orvel on the
// master of a sandbox cluster, real ssh to the other hosts, real rsync, the
// stand-in control program on every host and the master database. Each
// check looks at what the user sees (standard output, standard error, the
// exit status), at what the day's log file gained, and at what the hosts
// received.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/run.h"
#include "support/sandbox.h"

namespace orvel::testing {
namespace {

namespace fs = std::filesystem;

const std::string kSsh = "ssh -o StrictHostKeyChecking=accept-new";
const std::string kResetPrompt =
    "Ensure your ORVEL cluster is stopped before continuing. This is a destructive action. Press y to continue:\n";

struct Outcome {
  RunResult Run;
  std::string Log;  // what the day's log file gained during the run
};

// The stand-in records every variable that is set, so a host's call shows
// the assignments of the command text and, on the master (where the text
// runs through bash in the tool's own environment), the tool's variables too.
using CallEnv = std::map<std::string, std::string>;

class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEL_SKIP_UNLESS_SANDBOX();
    sb_ = std::make_unique<Sandbox>(Options());
  }

  virtual SandboxOptions Options() const { return {}; }

  std::string LogPath() const { return DayLogFile(sb_->HomeView(sb_->Master())); }

  // Runs `orvel cluster <words>` on the master as root.
  Outcome Orvel(const std::vector<std::string>& words, const EnvChanges& env = {},
                const std::optional<std::string>& input = std::nullopt) const {
    const std::string before = LogPath();
    const std::size_t offset = ReadFileOrEmpty(before).size();
    std::vector<std::string> argv{ORVEL_BINARY, "cluster"};
    argv.insert(argv.end(), words.begin(), words.end());
    Outcome outcome{sb_->Run(sb_->Master(), argv, env, input), ""};
    const std::string after = LogPath();
    const std::string log = ReadFileOrEmpty(after);
    // Past midnight the run wrote to the new day's file.
    outcome.Log = after == before && log.size() >= offset ? log.substr(offset) : log;
    return outcome;
  }

  // Every host's recorded calls since the last time, then forgets them.
  std::map<std::string, std::vector<StandInCall>> TakeCalls() const {
    std::map<std::string, std::vector<StandInCall>> calls;
    for (const std::string& host : sb_->Hosts()) {
      std::vector<StandInCall> got = sb_->Calls(host);
      if (!got.empty()) calls[host] = got;
      sb_->ClearCalls(host);
    }
    return calls;
  }

  // The tool's variables as the master's stand-in sees them.
  CallEnv MasterEnv() const {
    CallEnv env;
    for (const char* name : {"MZHOME", "ORVEL_HOME", "ORVEL_CONF", "JAVA_HOME"}) env[name] = sb_->Env().at(name);
    return env;
  }

  CallEnv Prefixes(std::initializer_list<const char*> names) const {
    CallEnv env;
    for (const char* name : names) env[name] = sb_->Env().at(name);
    return env;
  }

  // Relative path -> content of every regular file under `root`.
  static std::map<std::string, std::string> FilesUnder(const std::string& root) {
    std::map<std::string, std::string> files;
    if (!fs::exists(root)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (entry.is_regular_file()) files[fs::relative(entry.path(), root).string()] = ReadFileOrEmpty(entry.path());
    }
    return files;
  }

  std::unique_ptr<Sandbox> sb_;
};

// What the user saw and what the log file gained.
void ExpectOutcome(const Outcome& outcome, int status, const std::string& out, const std::string& err,
                   const std::string& log) {
  EXPECT_EQ(outcome.Run.Stdout, out);
  EXPECT_EQ(outcome.Run.Stderr, err);
  EXPECT_EQ(outcome.Run.ExitStatus, status);
  EXPECT_EQ(outcome.Log, log);
}

// Every command on the layout with the standby master alone on smdw and on
// the one where it shares sdw1, each with the hosts it must reach.
TEST_F(CommandsTest, EveryCommandOnBothStandbyLayouts) {
  const std::vector<std::string> segmentHosts{"sdw1", "sdw2", "sdw3", "sdw4"};
  struct Layout {
    bool standbyShared;
    std::vector<std::string> everyHost;  // the hosts of the configuration
    std::string init, sync, reset, registerLine;
  };
  const Layout layouts[] = {
      {false,
       {"mdw", "smdw", "sdw1", "sdw2", "sdw3", "sdw4"},
       "Initializing ORVEL on master host, standby master host, and 4 segment hosts...\n"
       "ORVEL initialized successfully on 6 out of 6 hosts\n",
       "Syncing ORVEL configuration files from master host to standby master host and 4 segment hosts...\n"
       "ORVEL configs synced successfully on 5 out of 5 hosts\n",
       "Resetting ORVEL on master host, standby master host, and 4 segment hosts...\n"
       "ORVEL has been reset on 6 out of 6 hosts\n",
       "Installing ORVEL extension on master host, standby master host, and 4 segment hosts...\n"
       "ORVEL extension has been installed on 6 out of 6 hosts\n"},
      {true,
       {"mdw", "sdw1", "sdw2", "sdw3", "sdw4"},
       "Initializing ORVEL on master host and 4 segment hosts...\n"
       "ORVEL initialized successfully on 5 out of 5 hosts\n",
       "Syncing ORVEL configuration files from master host to 4 segment hosts...\n"
       "ORVEL configs synced successfully on 4 out of 4 hosts\n",
       "Resetting ORVEL on master host and 4 segment hosts...\n"
       "ORVEL has been reset on 5 out of 5 hosts\n",
       "Installing ORVEL extension on master host and 4 segment hosts...\n"
       "ORVEL extension has been installed on 5 out of 5 hosts\n"},
  };
  const std::string segmentLines = "4 segment hosts...\n";
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.standbyShared ? "standby shares sdw1" : "standby alone on smdw");
    sb_->LayoutDefault(layout.standbyShared);
    // Every host but the master starts without a configuration.
    for (const std::string& host : sb_->Hosts()) {
      if (host == sb_->Master()) continue;
      for (const auto& entry : fs::directory_iterator(sb_->OrvelConfView(host))) fs::remove_all(entry.path());
    }

    struct Step {
      std::vector<std::string> words;
      std::optional<std::string> input;
      std::string prompt;
      std::string out;
      std::vector<std::string> hosts;  // the hosts whose stand-in is called
      std::vector<std::string> args;
      CallEnv remoteEnv;
    };
    const Step steps[] = {
        {{"init"},
         std::nullopt,
         "",
         layout.init,
         layout.everyHost,
         {"init"},
         Prefixes({"MZHOME", "ORVEL_CONF", "JAVA_HOME"})},
        {{"init", "-s"},
         std::nullopt,
         "",
         layout.init,
         layout.everyHost,
         {"init", "--skip-register"},
         Prefixes({"MZHOME", "ORVEL_CONF", "JAVA_HOME"})},
        {{"register"}, std::nullopt, "", layout.registerLine, layout.everyHost, {"register"}, Prefixes({"MZHOME"})},
        {{"start"},
         std::nullopt,
         "",
         "Starting ORVEL on " + segmentLines + "ORVEL started successfully on 4 out of 4 hosts\n",
         segmentHosts,
         {"start"},
         {}},
        {{"status"},
         std::nullopt,
         "",
         "Checking status of ORVEL servers on " + segmentLines + "ORVEL is running on 4 out of 4 hosts\n",
         segmentHosts,
         {"status"},
         {}},
        {{"restart"},
         std::nullopt,
         "",
         "Restarting ORVEL on " + segmentLines + "ORVEL restarted successfully on 4 out of 4 hosts\n",
         segmentHosts,
         {"restart"},
         {}},
        {{"stop"},
         std::nullopt,
         "",
         "Stopping ORVEL on " + segmentLines + "ORVEL stopped successfully on 4 out of 4 hosts\n",
         segmentHosts,
         {"stop"},
         {}},
        {{"reset"}, "y\n", kResetPrompt, layout.reset, layout.everyHost, {"reset", "--force"}, {}},
        {{"sync"}, std::nullopt, "", layout.sync, {}, {}, {}},
    };
    TakeCalls();
    for (const Step& step : steps) {
      SCOPED_TRACE(step.words.size() > 1 ? step.words[0] + " " + step.words[1] : step.words[0]);
      Outcome outcome = Orvel(step.words, {}, step.input);
      // The prompt reaches the terminal but not the log file.
      ExpectOutcome(outcome, 0, step.prompt + step.out, "", step.out);
      std::map<std::string, std::vector<StandInCall>> expected;
      for (const std::string& host : step.hosts) {
        expected[host] = {StandInCall{step.args, host == sb_->Master() ? MasterEnv() : step.remoteEnv}};
      }
      EXPECT_EQ(TakeCalls(), expected);
    }

    // sync reached exactly the hosts of its line, and not the master.
    for (const std::string& host : sb_->Hosts()) {
      if (host == sb_->Master()) continue;
      const bool synced = std::find(layout.everyHost.begin(), layout.everyHost.end(), host) != layout.everyHost.end();
      EXPECT_EQ(fs::exists(sb_->OrvelConfView(host) + "/conf"), synced) << host;
    }
  }
}

TEST_F(CommandsTest, ValuesWithShellCharactersReachTheHostsByteForByte) {
  const std::string mzhome = "/opt/mz home/it's $HOME `id` ;x";
  const std::string java = "/usr/lib/jvm/*";
  Outcome outcome = Orvel({"init"}, {{"MZHOME", mzhome}, {"JAVA_HOME", java}});
  EXPECT_EQ(outcome.Run.ExitStatus, 0) << outcome.Run.Stderr;
  std::map<std::string, std::vector<StandInCall>> calls = TakeCalls();
  ASSERT_EQ(calls.size(), sb_->Hosts().size());
  for (const auto& [host, got] : calls) {
    SCOPED_TRACE(host);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Env.at("MZHOME"), mzhome);
    EXPECT_EQ(got[0].Env.at("JAVA_HOME"), java);
    EXPECT_EQ(got[0].Env.at("ORVEL_CONF"), sb_->OrvelConf());
  }
}

TEST_F(CommandsTest, StartReportsEachFailedHost) {
  struct Run {
    const char* label;
    std::map<std::string, StandInBehaviour> behaviour;
    std::string out;
    std::string err;
  };
  const Run runs[] = {
      {"one, two and three lines of standard error, and standard output only",
       {{"sdw1", {1, "", "connection refused"}},
        {"sdw2", {2, "ignored\n", "first\nsecond"}},
        {"sdw3", {3, "", "first\nsecond\nthird\n"}},
        {"sdw4", {4, "only on standard output\n", ""}}},
       "Starting ORVEL on 4 segment hosts...\nERROR: ORVEL failed to start on 4 out of 4 hosts\n",
       "sdw1 ==> connection refused\n"
       "sdw2 ==> first\nsecond\n"
       "sdw3 ==> first\nsecond...\n"
       "sdw4 ==> only on standard output\n\n"},
      {"one host fails, one succeeds with standard error, a percent sign stays",
       {{"sdw1", {0, "", "a warning only\n"}}, {"sdw3", {1, "", "100% %d %s full"}}},
       "Starting ORVEL on 4 segment hosts...\nERROR: ORVEL failed to start on 1 out of 4 hosts\n",
       "sdw3 ==> 100% %d %s full\n"},
      {"a host that writes nothing",
       {{"sdw2", {5, "", ""}}},
       "Starting ORVEL on 4 segment hosts...\nERROR: ORVEL failed to start on 1 out of 4 hosts\n",
       "sdw2 ==> \n"},
  };
  for (const Run& run : runs) {
    SCOPED_TRACE(run.label);
    for (const std::string& host : sb_->Hosts()) sb_->BehaveBuiltin(host);
    for (const auto& [host, behaviour] : run.behaviour) sb_->Behave(host, behaviour);
    Outcome outcome = Orvel({"start"});
    ExpectOutcome(outcome, 1, run.out, run.err, run.out + run.err);
  }
}

TEST_F(CommandsTest, ResetRunsOnlyWhenConfirmed) {
  const std::string done =
      "Resetting ORVEL on master host, standby master host, and 4 segment hosts...\n"
      "ORVEL has been reset on 6 out of 6 hosts\n";
  const std::string cancelled = "orvel reset cancelled\n";
  struct Case {
    std::string answer;
    bool accepted;
  };
  const Case cases[] = {{"y\n", true},    {"Y\n", true}, {"y\r\n", true}, {"y", true},
                        {"yes\n", false}, {"\n", false}, {"", false},     {" y\n", false}};
  TakeCalls();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.answer));
    Outcome outcome = Orvel({"reset"}, {}, c.answer);
    if (c.accepted) {
      ExpectOutcome(outcome, 0, kResetPrompt + done, "", done);
      EXPECT_EQ(TakeCalls().size(), sb_->Hosts().size());
    } else {
      ExpectOutcome(outcome, 1, kResetPrompt + cancelled, "", cancelled);
      EXPECT_TRUE(TakeCalls().empty());
    }
  }
  // No standard input at all is no answer.
  Outcome outcome = Orvel({"reset"});
  ExpectOutcome(outcome, 1, kResetPrompt + cancelled, "", cancelled);
  EXPECT_TRUE(TakeCalls().empty());
}

// What ends a run before any host is contacted, and a run with no host.
TEST_F(CommandsTest, SetupAndEnvironmentFailuresAndEmptySelections) {
  TakeCalls();
  {
    SCOPED_TRACE("ORVEL_HOME unset and blank");
    Outcome unset = Orvel({"start"}, {{"ORVEL_HOME", std::nullopt}});
    ExpectOutcome(unset, 1, "", "Error: ORVEL_HOME must be set\n", "Error: ORVEL_HOME must be set\n");
    Outcome blank = Orvel({"status"}, {{"ORVEL_HOME", ""}});
    ExpectOutcome(blank, 1, "", "Error: ORVEL_HOME cannot be blank\n", "Error: ORVEL_HOME cannot be blank\n");
    Outcome first = Orvel({"init"}, {{"MZHOME", std::nullopt}, {"ORVEL_HOME", std::nullopt}});
    ExpectOutcome(first, 1, "", "Error: MZHOME must be set\n", "Error: MZHOME must be set\n");
    // sync needs only ORVEL_CONF.
    Outcome sync = Orvel({"sync"}, {{"ORVEL_HOME", std::nullopt}});
    EXPECT_EQ(sync.Run.ExitStatus, 0) << sync.Run.Stderr;
    EXPECT_TRUE(TakeCalls().empty());
  }
  {
    SCOPED_TRACE("the database is down: no prompt");
    Outcome outcome = Orvel({"reset"}, {{"PGPORT", "1"}}, "y\n");
    const std::string err =
        "ERROR: Could not connect to MZDB.\n"
        "could not connect to server: Connection refused\n"
        "\tIs the server running on host \"mdw\" and accepting\n"
        "\tTCP/IP connections on port 1?\n"
        "Please make sure that your Marzel database is running and you are on the master node.\n";
    ExpectOutcome(outcome, 1, "", err, err);
    EXPECT_TRUE(TakeCalls().empty());
  }
  {
    SCOPED_TRACE("no segment configuration");
    RunResult renamed = sb_->Psql("ALTER TABLE mz_segment_configuration RENAME TO mz_segment_configuration_away");
    ASSERT_EQ(renamed.ExitStatus, 0) << renamed.Stderr;
    Outcome outcome = Orvel({"start"});
    EXPECT_EQ(outcome.Run.ExitStatus, 1);
    EXPECT_EQ(outcome.Run.Stdout, "");
    EXPECT_THAT(outcome.Run.Stderr,
                ::testing::StartsWith("ERROR: Could not retrieve segment information from MZDB.\n"));
    EXPECT_THAT(outcome.Run.Stderr, ::testing::HasSubstr("mz_segment_configuration"));
    EXPECT_THAT(outcome.Run.Stderr, ::testing::EndsWith("(SQLSTATE 42P01)\n"));
    EXPECT_EQ(outcome.Log, outcome.Run.Stderr);
    RunResult back = sb_->Psql("ALTER TABLE mz_segment_configuration_away RENAME TO mz_segment_configuration");
    ASSERT_EQ(back.ExitStatus, 0) << back.Stderr;
  }
  {
    SCOPED_TRACE("a layout that selects no host");
    sb_->Layout("1 -1 p " + std::to_string(sb_->PgPort()) + " mdw /data/master/mzseg-1\n");
    const std::string out = "Starting ORVEL on 0 segment hosts...\nORVEL started successfully on 0 out of 0 hosts\n";
    ExpectOutcome(Orvel({"start"}), 0, out, "", out);
    const std::string init =
        "Initializing ORVEL on master host and 0 segment hosts...\nORVEL initialized successfully on 1 out of 1 host\n";
    ExpectOutcome(Orvel({"init"}), 0, init, "", init);
    EXPECT_EQ(TakeCalls().size(), 1u);  // only the master's own host
    sb_->Layout("");
    const std::string none = "Stopping ORVEL on 0 segment hosts...\nORVEL stopped successfully on 0 out of 0 hosts\n";
    ExpectOutcome(Orvel({"stop"}), 0, none, "", none);
    // No master row: no master's host to take off the count.
    const std::string initNone =
        "Initializing ORVEL on master host and 0 segment hosts...\n"
        "ORVEL initialized successfully on 0 out of 0 hosts\n";
    ExpectOutcome(Orvel({"init"}), 0, initNone, "", initNone);
    const std::string registerNone =
        "Installing ORVEL extension on master host and 0 segment hosts...\n"
        "ORVEL extension has been installed on 0 out of 0 hosts\n";
    ExpectOutcome(Orvel({"register"}), 0, registerNone, "", registerNone);
    const std::string resetNone =
        "Resetting ORVEL on master host and 0 segment hosts...\nORVEL has been reset on 0 out of 0 hosts\n";
    ExpectOutcome(Orvel({"reset"}, {}, "y\n"), 0, kResetPrompt + resetNone, "", resetNone);
    EXPECT_TRUE(TakeCalls().empty());
  }
}

// A host named "" is not taken for the host of a standby (or a master) that
// the configuration lacks: it is reached like any other host, fails like an
// unreachable one and is reported, with and without a master row.
TEST_F(CommandsTest, HostWithAnEmptyNameFailsAndIsReported) {
  const std::string segments =
      "2 0 p 6000 sdw1 /data/primary/mzseg0\n"
      "3 1 p 6000 unnamed /data/primary/mzseg1\n"
      "4 2 p 6000 sdw3 /data/primary/mzseg2\n";
  const std::string master = "1 -1 p " + std::to_string(sb_->PgPort()) + " mdw /data/master/mzseg-1\n";
  for (bool withMaster : {true, false}) {
    SCOPED_TRACE(withMaster ? "no standby" : "no master and no standby");
    sb_->Layout((withMaster ? master : "") + segments);
    RunResult renamed = sb_->Psql("UPDATE mz_segment_configuration SET hostname = '' WHERE hostname = 'unnamed'");
    ASSERT_EQ(renamed.ExitStatus, 0) << renamed.Stderr;
    TakeCalls();

    Outcome start = Orvel({"start"});
    EXPECT_EQ(start.Run.ExitStatus, 1);
    EXPECT_EQ(start.Run.Stdout,
              "Starting ORVEL on 3 segment hosts...\nERROR: ORVEL failed to start on 1 out of 3 hosts\n");
    EXPECT_THAT(start.Run.Stderr, ::testing::StartsWith(" ==> "));
    EXPECT_THAT(start.Run.Stderr, ::testing::HasSubstr("Could not resolve hostname"));
    EXPECT_EQ(start.Log, start.Run.Stdout + start.Run.Stderr);
    const std::vector<StandInCall> started{StandInCall{{"start"}, {}}};
    EXPECT_EQ(TakeCalls(), (std::map<std::string, std::vector<StandInCall>>{{"sdw1", started}, {"sdw3", started}}));

    // init includes the master's host: without a master row, the host named
    // "" must not run here through bash either.
    Outcome init = Orvel({"init"});
    EXPECT_EQ(init.Run.ExitStatus, 1);
    EXPECT_EQ(init.Run.Stdout, withMaster ? "Initializing ORVEL on master host and 3 segment hosts...\n"
                                            "ERROR: ORVEL failed to initialize on 1 out of 4 hosts\n"
                                          : "Initializing ORVEL on master host and 3 segment hosts...\n"
                                            "ERROR: ORVEL failed to initialize on 1 out of 3 hosts\n");
    EXPECT_THAT(init.Run.Stderr, ::testing::StartsWith(" ==> "));
    std::map<std::string, std::vector<StandInCall>> calls = TakeCalls();
    EXPECT_EQ(calls.contains("mdw"), withMaster);
    EXPECT_TRUE(calls.contains("sdw1") && calls.contains("sdw3"));
  }
}

// ORVEL_HOME reaches every host byte for byte, however odd the path: the
// program that runs is the one in that very directory (each host's stand-in
// is moved there, and nothing is left at the usual place), and nothing in
// the path runs as a command, on the master or on any host.
TEST_F(CommandsTest, AnyOrvelHomeIsTheDirectoryOfTheProgramThatRuns) {
  const std::string marker = sb_->Dir() + "/pwned";
  const std::vector<std::string> names = {
      "orvel 5", "it's", "$(touch " + marker + ")", "`touch " + marker + "`", "x;touch " + marker + ";", "line\nfeed",
  };
  for (const std::string& host : sb_->Hosts()) {
    const std::string usual = sb_->OrvelHomeView(host) + "/bin/orvel";
    for (const std::string& name : names) {
      const std::string bin = sb_->OrvelHomeView(host) + "/" + name + "/bin";
      fs::create_directories(bin);
      fs::copy_file(usual, bin + "/orvel");
      fs::permissions(bin + "/orvel", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                          fs::perms::others_read | fs::perms::others_exec);
    }
    fs::remove(usual);
  }
  const std::string line =
      "Initializing ORVEL on master host, standby master host, and 4 segment hosts...\n"
      "ORVEL initialized successfully on 6 out of 6 hosts\n";
  TakeCalls();
  for (const std::string& name : names) {
    SCOPED_TRACE(::testing::PrintToString(name));
    const std::string orvelHome = sb_->OrvelHome() + "/" + name;
    ExpectOutcome(Orvel({"init"}, {{"ORVEL_HOME", orvelHome}}), 0, line, "", line);
    // On the master the text runs in the tool's own environment, where the
    // stand-in sees ORVEL_HOME itself.
    CallEnv masterEnv = MasterEnv();
    masterEnv["ORVEL_HOME"] = orvelHome;
    const CallEnv remoteEnv = Prefixes({"MZHOME", "ORVEL_CONF", "JAVA_HOME"});
    std::map<std::string, std::vector<StandInCall>> expected;
    for (const std::string& host : sb_->Hosts()) {
      expected[host] = {StandInCall{{"init"}, host == sb_->Master() ? masterEnv : remoteEnv}};
    }
    EXPECT_EQ(TakeCalls(), expected);
    EXPECT_FALSE(fs::exists(marker)) << "a part of ORVEL_HOME ran as a command";
  }
}

TEST_F(CommandsTest, SyncCopiesTheConfigurationAndDeleteRemovesExtraneousFiles) {
  const std::string master = sb_->OrvelConfView(sb_->Master());
  WriteFileOrDie(master + "/conf/orvel-site.xml", "<site/>\n");
  fs::create_directories(master + "/lib/plugins");
  WriteFileOrDie(master + "/lib/plugins/a.jar", "jar bytes");
  fs::create_directories(master + "/servers/default");
  WriteFileOrDie(master + "/servers/default/server.conf", "port=5888\n");
  WriteFileOrDie(master + "/not-synced", "stays on the master\n");
  std::map<std::string, std::string> wanted;
  for (const auto& [path, content] : FilesUnder(master)) {
    if (path.rfind("conf/", 0) == 0 || path.rfind("lib/", 0) == 0 || path.rfind("servers/", 0) == 0) {
      wanted[path] = content;
    }
  }
  const std::map<std::string, std::string> masterBefore = FilesUnder(master);

  const std::string out =
      "Syncing ORVEL configuration files from master host to standby master host and 4 segment hosts...\n"
      "ORVEL configs synced successfully on 5 out of 5 hosts\n";
  ExpectOutcome(Orvel({"sync"}), 0, out, "", out);
  for (const std::string& host : sb_->Hosts()) {
    if (host == sb_->Master()) continue;
    SCOPED_TRACE(host);
    std::map<std::string, std::string> got = FilesUnder(sb_->OrvelConfView(host));
    EXPECT_EQ(got, wanted);
  }

  // Extraneous files under the three directories, and one beside them.
  const std::string sdw2 = sb_->OrvelConfView("sdw2");
  WriteFileOrDie(sdw2 + "/conf/stale.properties", "old\n");
  WriteFileOrDie(sdw2 + "/lib/plugins/old.jar", "old\n");
  WriteFileOrDie(sdw2 + "/elsewhere", "not ours\n");
  ExpectOutcome(Orvel({"sync"}), 0, out, "", out);
  EXPECT_TRUE(fs::exists(sdw2 + "/conf/stale.properties")) << "sync without -d deleted a file";

  ExpectOutcome(Orvel({"sync", "-d"}), 0, out, "", out);
  EXPECT_FALSE(fs::exists(sdw2 + "/conf/stale.properties"));
  EXPECT_FALSE(fs::exists(sdw2 + "/lib/plugins/old.jar"));
  EXPECT_TRUE(fs::exists(sdw2 + "/elsewhere")) << "only the three directories are synced";
  std::map<std::string, std::string> got = FilesUnder(sdw2);
  got.erase("elsewhere");
  EXPECT_EQ(got, wanted);
  EXPECT_EQ(FilesUnder(master), masterBefore) << "the master's configuration must not change";
}

// Host names come from the database: one with a single quote (and a command
// behind it) and one that ssh and rsync would read as an option must do no
// harm, fail on their own and leave the other hosts alone.
TEST_F(CommandsTest, HostileHostNamesDoNoHarm) {
  const std::string marker = sb_->Dir() + "/pwned";
  const std::string quoted = "sdw9';touch${IFS}" + marker + ";'";
  const std::string dashed = "-oProxyCommand=touch${IFS}" + marker + "2";
  const int port = sb_->PgPort();
  sb_->Layout("1 -1 p " + std::to_string(port) +
              " mdw /data/master/mzseg-1\n"
              "2 0 p 6000 sdw1 /data/primary/mzseg0\n"
              "3 1 p 6000 " +
              quoted +
              " /data/primary/mzseg1\n"
              "4 2 p 6000 " +
              dashed +
              " /data/primary/mzseg2\n"
              "5 3 p 6000 sdw2 /data/primary/mzseg3\n");
  const std::string refused =
      dashed + " ==> refused host name \"" + dashed +
      "\": a host name must not begin with \"-\", which ssh and rsync would take for an option\n";
  for (const char* word : {"sync", "start"}) {
    SCOPED_TRACE(word);
    TakeCalls();
    Outcome outcome = Orvel({word});
    EXPECT_EQ(outcome.Run.ExitStatus, 1);
    const std::string failed = std::string(word) == "sync" ? "ERROR: ORVEL configs failed to sync on 2 out of 4 hosts\n"
                                                           : "ERROR: ORVEL failed to start on 2 out of 4 hosts\n";
    EXPECT_THAT(outcome.Run.Stdout, ::testing::EndsWith(failed));
    // The quoted host fails in ssh (or rsync) itself; the dashed one is refused.
    EXPECT_THAT(outcome.Run.Stderr, ::testing::StartsWith(quoted + " ==> "));
    EXPECT_THAT(outcome.Run.Stderr, ::testing::EndsWith(refused));
    EXPECT_EQ(outcome.Log, outcome.Run.Stdout + outcome.Run.Stderr);
    EXPECT_FALSE(fs::exists(marker)) << "a host name was run as a command";
    EXPECT_FALSE(fs::exists(marker + "2")) << "a host name was read as an option";
  }
  EXPECT_TRUE(fs::exists(sb_->OrvelConfView("sdw1") + "/conf"));
  EXPECT_TRUE(fs::exists(sb_->OrvelConfView("sdw2") + "/conf"));
  std::map<std::string, std::vector<StandInCall>> calls = TakeCalls();
  EXPECT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls.contains("sdw1") && calls.contains("sdw2"));
}

}  // namespace
}  // namespace orvel::testing
