// The built orvel when things go wrong around it: a host whose ssh login
// would ask for a password (real sshd in the sandbox cluster, with and
// without a real terminal, with an askpass program at hand), the tool
// interrupted by each signal that asks it to stop while a hundred hosts hang,
// a straggler that the status line names on a real terminal (tmux) but never
// in redirected output, a host's escape sequences shown safely on that
// terminal but exact in pipes and the log, readers that have gone before the
// tool writes, and answers to the reset prompt that never end.
//
// The many-host cases run on a "fake cluster": the PostgreSQL fixture serves
// the layout, and a stand-in `ssh` first on PATH runs each command text on
// this machine as the host it was given, so that every host's processes are
// real processes that the test can find in the process table.
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/pg_server.h"
#include "support/private_home.h"
#include "support/run.h"
#include "support/sandbox.h"

extern char** environ;

namespace orvel::testing {
namespace {

using Clock = std::chrono::steady_clock;

std::string ShellQuote(const std::string& word) {
  std::string quoted = "'";
  for (char c : word) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// Waits (bounded) until `done` holds; false when it never did.
template <class F>
bool Eventually(F&& done, std::chrono::milliseconds bound = std::chrono::minutes(1)) {
  const Clock::time_point deadline = Clock::now() + bound;
  while (Clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// A program started in the background, so that the test can act on it
// (signal it) while it runs: its outputs in files, or its three standard
// streams on descriptors the test chose (-1: /dev/null). The destructor kills
// its process group if it still runs.
class Background {
 public:
  struct Streams {
    int in = -1;
    int out = -1;
    int err = -1;
  };

  Background(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::string& outFile, const std::string& errFile) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    Spawn(argv, env, actions);
  }

  Background(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const Streams& streams) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const int fds[3] = {streams.in, streams.out, streams.err};
    for (int target = 0; target < 3; ++target) {
      if (fds[target] < 0) {
        posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
      } else {
        posix_spawn_file_actions_adddup2(&actions, fds[target], target);
      }
    }
    Spawn(argv, env, actions);
  }

  ~Background() {
    if (pid_ > 0 && !status_) {
      ::kill(-pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  pid_t Pid() const { return pid_; }
  // The wait status once the program has ended within `bound`. With
  // `memoryGuardKiB`, a program whose peak resident size passes it is
  // killed (its status then shows SIGKILL): a test of bounded memory must
  // not let a program that is not bounded take the machine's.
  std::optional<int> Wait(std::chrono::milliseconds bound, long memoryGuardKiB = 0) {
    Eventually(
        [&] {
          int status = 0;
          rusage usage{};
          if (::wait4(pid_, &status, WNOHANG, &usage) == pid_) {
            status_ = status;
            peakKiB_ = usage.ru_maxrss;
          } else if (memoryGuardKiB > 0 && ResidentPeakKiB(pid_) > memoryGuardKiB) {
            overGuard_ = true;
            ::kill(-pid_, SIGKILL);
          }
          return status_.has_value();
        },
        bound);
    return status_;
  }
  // Once ended: its peak resident size, and whether the guard ended it.
  long PeakKiB() const { return peakKiB_; }
  bool OverGuard() const { return overGuard_; }

 private:
  static long ResidentPeakKiB(pid_t pid) {
    std::istringstream status(ReadFileOrEmpty("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return 0;
  }

  void Spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             posix_spawn_file_actions_t& actions) {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // The test binary may have been started with some of them ignored (a
    // background job ignores SIGINT and SIGQUIT).
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::map<std::string, std::string> all;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string kv = *e;
      const std::size_t eq = kv.find('=');
      if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env) all[k] = v;
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : all) envStrings.push_back(k + "=" + v);
    std::vector<char*> args, envp;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (std::string& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (::posix_spawnp(&pid_, argv[0].c_str(), &actions, &attr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }

  pid_t pid_ = -1;
  std::optional<int> status_;
  long peakKiB_ = 0;
  bool overGuard_ = false;
};

// A pipe whose reading end is already closed: what a reader that has gone
// (`| head -1` after its line) leaves the tool to write to.
class ClosedPipe {
 public:
  ClosedPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      ::close(fds[0]);
      writeEnd_ = fds[1];
    }
  }
  ~ClosedPipe() {
    if (writeEnd_ >= 0) ::close(writeEnd_);
  }
  ClosedPipe(const ClosedPipe&) = delete;
  ClosedPipe& operator=(const ClosedPipe&) = delete;
  int WriteEnd() const { return writeEnd_; }

 private:
  int writeEnd_ = -1;
};

// The master alone on mdw and one primary on each of sdw1..sdwN, served by
// a real PostgreSQL server; every sdw host is reached through the stand-in
// ssh. A host's stand-in control program first sources the file that
// Behave wrote for it, then prints one line. Every process of a run carries
// this cluster's marker in its environment. The tool runs with a private
// home (InPrivateHome, Orvel), whose log file LogFile() names, so its log
// stays out of the real user's home.
class FakeCluster {
 public:
  explicit FakeCluster(int hosts) : hosts_(hosts) {
    std::string rows = "INSERT INTO mz_segment_configuration VALUES (1, -1, 'p', 5432, 'mdw', '/data/master')";
    for (int i = 1; i <= hosts; ++i) {
      rows += ", (" + std::to_string(i + 1) + ", " + std::to_string(i - 1) + ", 'p', 6000, 'sdw" + std::to_string(i) +
              "', '/data/primary/" + std::to_string(i) + "')";
    }
    server_.Exec(
        "CREATE TABLE mz_segment_configuration (dbid smallint, content smallint, role \"char\", port int, hostname "
        "text, datadir text);" +
        rows + ";");
    for (const char* sub : {"/bin", "/orvel_home", "/orvel_home/bin", "/behave", "/started"}) {
      ::mkdir((dir_.Path() + sub).c_str(), 0755);
    }
    WriteFileOrDie(dir_.Path() + "/bin/ssh",
                   "#!/bin/bash\n"
                   "# ssh [options] destination command: runs the command here, as that host.\n"
                   "while [ $# -gt 2 ]; do shift; done\n"
                   "export FAKE_HOST=${1#*@}\n"
                   "exec bash -c \"$2\"\n",
                   0755);
    WriteFileOrDie(dir_.Path() + "/orvel_home/bin/orvel",
                   "#!/bin/bash\n"
                   "b=\"$FAKE_DIR/behave/$FAKE_HOST\"\n"
                   "if [ -f \"$b\" ]; then . \"$b\"; fi\n"
                   "echo \"ORVEL on $FAKE_HOST: $*\"\n",
                   0755);
  }

  ~FakeCluster() {
    // Whatever a failing test left behind, by its id.
    for (pid_t pid : ProcessesWithEnv(Marker())) ::kill(pid, SIGKILL);
  }

  std::string Dir() const { return dir_.Path(); }
  std::string Marker() const { return "ORVEL_FAULTS_RUN=" + dir_.Path(); }
  std::string Host(int i) const { return "sdw" + std::to_string(i); }

  // Shell text that the stand-in control program of `host` runs first.
  void Behave(const std::string& host, const std::string& text) const {
    WriteFileOrDie(dir_.Path() + "/behave/" + host, text + "\n");
  }
  // Behaviour text that first records that the host has started.
  std::string Started() const { return "touch \"$FAKE_DIR/started/$FAKE_HOST\"; "; }
  void ClearStarted() const {
    const std::string started = dir_.Path() + "/started";
    DIR* d = ::opendir(started.c_str());
    if (d == nullptr) return;
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ::unlink((started + "/" + e->d_name).c_str());
    }
    ::closedir(d);
  }
  int StartedCount() const {
    int n = 0;
    DIR* d = ::opendir((dir_.Path() + "/started").c_str());
    if (d == nullptr) return 0;
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
    return n;
  }

  std::map<std::string, std::string> Env() const {
    return {
        {"PATH", dir_.Path() + "/bin:" + std::string(::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin")},
        {"ORVEL_HOME", dir_.Path() + "/orvel_home"},
        {"PGHOST", server_.Host()},
        {"PGPORT", std::to_string(server_.Port())},
        {"PGUSER", PgServer::Superuser()},
        {"PGPASSFILE", "/nonexistent/orvel-faults-pgpass"},
        {"FAKE_DIR", dir_.Path()},
        {Marker().substr(0, Marker().find('=')), Marker().substr(Marker().find('=') + 1)},
    };
  }

  int Hosts() const { return hosts_; }

  // `argv` run with this cluster's private home as its user's home.
  std::vector<std::string> InPrivateHome(const std::vector<std::string>& argv) const { return home_.Command(argv); }
  // `orvel <words>` with the cluster's private home, after `before` (an
  // `env` invocation, say) when given.
  std::vector<std::string> Orvel(const std::vector<std::string>& words,
                                 const std::vector<std::string>& before = {}) const {
    std::vector<std::string> argv = before;
    argv.push_back(ORVEL_BINARY);
    argv.insert(argv.end(), words.begin(), words.end());
    return home_.Command(argv);
  }
  std::string LogFile() const { return home_.LogFile(); }

 private:
  int hosts_;
  PgServer server_;
  TempDir dir_;
  PrivateHome home_;
};

// ---- interruption ------------------------------------------------------------

struct InterruptCase {
  const char* name;
  int signal;
};

// For the test's name in listings (CTest shows the parameter).
void PrintTo(const InterruptCase& c, std::ostream* os) { *os << c.name; }

class InterruptRun : public ::testing::TestWithParam<InterruptCase> {};

TEST_P(InterruptRun, EndsEveryHostReportsAndLeavesNoProcess) {
  ORVEL_SKIP_UNLESS_PRIVATE_HOME();
  // 100 hosts: 10 answer at once, 80 sleep, and 10 ignore SIGTERM (each with
  // a member of its group that ignores it too and holds no output), which
  // only SIGKILL ends.
  FakeCluster cluster(100);
  std::string wantErr;
  for (int i = 1; i <= cluster.Hosts(); ++i) {
    const std::string host = cluster.Host(i);
    if (i <= 10) continue;
    if (i <= 90) {
      cluster.Behave(host, cluster.Started() + "sleep 600");
      wantErr += host + " ==> signal: terminated\n";
    } else {
      cluster.Behave(host, "trap '' TERM; (sleep 600 >/dev/null 2>&1 &); " + cluster.Started() + "sleep 600");
      wantErr += host + " ==> signal: killed\n";
    }
  }
  Background tool(cluster.Orvel({"cluster", "status"}), cluster.Env(), cluster.Dir() + "/out", cluster.Dir() + "/err");
  ASSERT_GT(tool.Pid(), 0);
  ASSERT_TRUE(Eventually([&] { return cluster.StartedCount() == 90; })) << "started: " << cluster.StartedCount() << "\n"
                                                                        << ReadFileOrEmpty(cluster.Dir() + "/err");

  ASSERT_EQ(::kill(tool.Pid(), GetParam().signal), 0);
  // The grace before SIGKILL is 5 s; the bound only catches a hang.
  const std::optional<int> status = tool.Wait(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value()) << "the tool did not end";
  // Never the signal's own end (SIGQUIT's would dump core).
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status)
                                  << (WCOREDUMP(*status) ? " (core dumped)" : "");
  EXPECT_EQ(WEXITSTATUS(*status), 128 + GetParam().signal);
  const std::string wantOut =
      "Checking status of ORVEL servers on 100 segment hosts...\n"
      "ERROR: ORVEL is not running on 90 out of 100 hosts\n";
  EXPECT_EQ(ReadFileOrEmpty(cluster.Dir() + "/out"), wantOut);
  EXPECT_EQ(ReadFileOrEmpty(cluster.Dir() + "/err"), wantErr);
  EXPECT_EQ(ReadFileOrEmpty(cluster.LogFile()), wantOut + wantErr);
  // A killed process may take a moment to leave the table; one that
  // outlived the tool does not.
  EXPECT_TRUE(Eventually([&] { return ProcessesWithEnv(cluster.Marker()).empty(); }, std::chrono::seconds(3)))
      << ProcessesWithEnv(cluster.Marker()).size() << " processes of the run are left";
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptRun,
                         ::testing::Values(InterruptCase{"SIGINT", SIGINT}, InterruptCase{"SIGTERM", SIGTERM},
                                           InterruptCase{"SIGHUP", SIGHUP}, InterruptCase{"SIGQUIT", SIGQUIT}),
                         [](const ::testing::TestParamInfo<InterruptCase>& info) { return info.param.name; });

// ---- readers that have gone ------------------------------------------------

// A descriptor of the test's own, closed when the object goes.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};

int OpenForReading(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }
int OpenForWriting(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

const std::string kResetPrompt =
    "Ensure your ORVEL cluster is stopped before continuing. This is a destructive action. Press y to continue:\n";

TEST(GoneReader, WritesFailQuietlyTheRunGoesOnAndTheStatusStands) {
  ORVEL_SKIP_UNLESS_PRIVATE_HOME();
  // The master alone on mdw, three segment hosts of which sdw2 fails. A
  // reader gone before the run: the tool's first write fails, the hosts must
  // still be run and every record must still reach the log file.
  FakeCluster cluster(3);
  for (const std::string host : {"mdw", "sdw1", "sdw2", "sdw3"}) {
    cluster.Behave(host, cluster.Started() + (host == "sdw2" ? "echo boom >&2; exit 3" : ""));
  }
  std::map<std::string, std::string> env = cluster.Env();
  env["FAKE_HOST"] = "mdw";  // the master's command runs locally, as mdw
  const std::string startLog =
      "Starting ORVEL on 3 segment hosts...\n"
      "ERROR: ORVEL failed to start on 1 out of 3 hosts\n"
      "sdw2 ==> boom\n\n";
  struct Case {
    const char* name;
    std::vector<std::string> words;
    std::string answer;  // standard input
    bool stdoutGone, stderrGone;
    int status;
    std::string log;  // what the log file gains
    int hostsRun;
  };
  const Case cases[] = {
      {"start, standard output gone", {"cluster", "start"}, "", true, false, 1, startLog, 3},
      {"start, standard error gone", {"cluster", "start"}, "", false, true, 1, startLog, 3},
      {"start, both gone", {"cluster", "start"}, "", true, true, 1, startLog, 3},
      // The prompt's own write fails too; the answer still decides.
      {"reset, both gone",
       {"cluster", "reset"},
       "y\n",
       true,
       true,
       1,
       "Resetting ORVEL on master host and 3 segment hosts...\n"
       "ERROR: Failed to reset ORVEL on 1 out of 4 hosts\n"
       "sdw2 ==> boom\n\n",
       4},
      {"version", {"--version"}, "", true, true, 0, "", 0},
      {"help", {"cluster", "--help"}, "", true, true, 0, "", 0},
      {"unknown command", {"bogus"}, "", true, true, 1, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cluster.ClearStarted();
    const std::size_t logBefore = ReadFileOrEmpty(cluster.LogFile()).size();
    WriteFileOrDie(cluster.Dir() + "/answer", c.answer);
    Fd in(OpenForReading(cluster.Dir() + "/answer"));
    Fd out(OpenForWriting(cluster.Dir() + "/out"));
    Fd err(OpenForWriting(cluster.Dir() + "/err"));
    ClosedPipe outGone, errGone;
    ASSERT_GE(outGone.WriteEnd(), 0);
    ASSERT_GE(errGone.WriteEnd(), 0);
    Background::Streams streams{in.Get(), c.stdoutGone ? outGone.WriteEnd() : out.Get(),
                                c.stderrGone ? errGone.WriteEnd() : err.Get()};
    Background tool(cluster.Orvel(c.words), env, streams);
    ASSERT_GT(tool.Pid(), 0);
    const std::optional<int> status = tool.Wait(std::chrono::minutes(2));
    ASSERT_TRUE(status.has_value()) << "the tool did not end";
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
    EXPECT_EQ(WEXITSTATUS(*status), c.status);
    EXPECT_EQ(cluster.StartedCount(), c.hostsRun);
    EXPECT_EQ(ReadFileOrEmpty(cluster.LogFile()).substr(logBefore), c.log);
    // The stream that still had its reader got everything meant for it.
    if (!c.stdoutGone && c.log == startLog) {
      EXPECT_EQ(ReadFileOrEmpty(cluster.Dir() + "/out"),
                "Starting ORVEL on 3 segment hosts...\nERROR: ORVEL failed to start on 1 out of 3 hosts\n");
    }
    if (!c.stderrGone && c.log == startLog) {
      EXPECT_EQ(ReadFileOrEmpty(cluster.Dir() + "/err"), "sdw2 ==> boom\n\n");
    }
  }
}

TEST(GoneReader, FatalStopStillEndsWithStatusTwo) {
  ORVEL_SKIP_UNLESS_PRIVATE_HOME();
  // The log directory's place holds a file: the start-up's fatal stop,
  // whose message goes to a standard error without reader.
  PrivateHome home;
  WriteFileOrDie(home.Home() + "/mzAdminLogs", "not a directory\n");
  ClosedPipe gone;
  ASSERT_GE(gone.WriteEnd(), 0);
  Background tool(home.Command({ORVEL_BINARY, "cluster", "status"}), {}, Background::Streams{-1, -1, gone.WriteEnd()});
  const std::optional<int> status = tool.Wait(std::chrono::minutes(1));
  ASSERT_TRUE(status.has_value()) << "the tool did not end";
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 2);
  EXPECT_EQ(ReadFileOrEmpty(home.Home() + "/mzAdminLogs"), "not a directory\n");
}

// `orvel cluster reset`, answered "y", on a fake cluster of one segment
// host where the master's local bash and the host behind ssh both run
// `probe` (the tool started under the `before` words); the probes fail, so
// each one's entry shows what it wrote. Waits (bounded) for the tool.
struct ProbeRun {
  std::optional<int> status;  // none when the tool did not end
  std::string err;
};
ProbeRun ResetOnMasterAndHost(const std::string& probe, const std::vector<std::string>& before = {}) {
  FakeCluster cluster(1);
  cluster.Behave("mdw", probe);
  cluster.Behave("sdw1", probe);
  std::map<std::string, std::string> env = cluster.Env();
  env["FAKE_HOST"] = "mdw";
  WriteFileOrDie(cluster.Dir() + "/answer", "y\n");
  Fd in(OpenForReading(cluster.Dir() + "/answer"));
  Fd err(OpenForWriting(cluster.Dir() + "/err"));
  Background tool(cluster.Orvel({"cluster", "reset"}, before), env, Background::Streams{in.Get(), -1, err.Get()});
  ProbeRun run;
  run.status = tool.Wait(std::chrono::minutes(2));
  run.err = ReadFileOrEmpty(cluster.Dir() + "/err");
  return run;
}

TEST(HostPrograms, StartWithSigpipeAtItsDefaultAction) {
  ORVEL_SKIP_UNLESS_PRIVATE_HOME();
  // The tool ignores SIGPIPE; its children must not: `yes | head -1` ends
  // yes by SIGPIPE (141) only when the action is the default one. Checked
  // for the master's local bash and for a host behind ssh.
  const ProbeRun run =
      ResetOnMasterAndHost("yes | head -1 >/dev/null; printf 'yes ended with %s' \"${PIPESTATUS[0]}\"; exit 1");
  ASSERT_TRUE(run.status.has_value()) << "the tool did not end";
  ASSERT_TRUE(WIFEXITED(*run.status));
  EXPECT_EQ(WEXITSTATUS(*run.status), 1);
  EXPECT_EQ(run.err, "mdw ==> yes ended with 141\nsdw1 ==> yes ended with 141\n");
}

// ---- what the caller hands the tool ------------------------------------------

TEST(CallerState, IgnoredOrBlockedSignalsFailNoHost) {
  ORVEL_SKIP_UNLESS_PRIVATE_HOME();
  // A parent that ignores SIGCHLD (so that the system reaps its children)
  // passes that on across exec; ignored, the tool's every wait for a host
  // would fail. Blocked or ignored signals of the caller's change nothing
  // either. Each host exits 0.
  FakeCluster cluster(3);
  const std::string ok =
      "Checking status of ORVEL servers on 3 segment hosts...\n"
      "ORVEL is running on 3 out of 3 hosts\n";
  struct Case {
    const char* name;
    std::vector<std::string> env;  // the `env` words before the tool
  };
  const Case cases[] = {
      {"SIGCHLD ignored", {"env", "--ignore-signal=CHLD"}},
      {"SIGCHLD ignored and blocked", {"env", "--ignore-signal=CHLD", "--block-signal=CHLD"}},
      {"every signal blocked", {"env", "--block-signal"}},
      {"every signal ignored", {"env", "--ignore-signal"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t logBefore = ReadFileOrEmpty(cluster.LogFile()).size();
    Background tool(cluster.Orvel({"cluster", "status"}, c.env), cluster.Env(), cluster.Dir() + "/out",
                    cluster.Dir() + "/err");
    const std::optional<int> status = tool.Wait(std::chrono::minutes(2));
    ASSERT_TRUE(status.has_value()) << "the tool did not end";
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_EQ(ReadFileOrEmpty(cluster.Dir() + "/out"), ok);
    EXPECT_EQ(ReadFileOrEmpty(cluster.Dir() + "/err"), "");
    EXPECT_EQ(ReadFileOrEmpty(cluster.LogFile()).substr(logBefore), ok);
  }
}

TEST(CallerState, HostProgramsGetTheCallersSoftLimits) {
  ORVEL_SKIP_UNLESS_PRIVATE_HOME();
  // The tool raises its own soft limits on open files and processes to the
  // hard ones for a run; the programs it starts must get those the caller
  // gave it (a shell's `ulimit -Sn 1024`), locally and behind ssh.
  rlimit files{}, processes{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  ASSERT_EQ(::getrlimit(RLIMIT_NPROC, &processes), 0);
  if (files.rlim_max <= 1024 || processes.rlim_max <= 1000) {
    GTEST_SKIP() << "hard limits too low to be raised above the caller's: " << files.rlim_max << " open files, "
                 << processes.rlim_max << " processes";
  }
  const ProbeRun run =
      ResetOnMasterAndHost("printf 'open files %s, processes %s' \"$(ulimit -Sn)\" \"$(ulimit -Su)\" >&2; exit 1",
                           {"prlimit", "--nofile=1024:", "--nproc=1000:", "--"});
  ASSERT_TRUE(run.status.has_value()) << "the tool did not end";
  ASSERT_TRUE(WIFEXITED(*run.status)) << "ended by signal " << WTERMSIG(*run.status);
  EXPECT_EQ(WEXITSTATUS(*run.status), 1);
  EXPECT_EQ(run.err,
            "mdw ==> open files 1024, processes 1000\n"
            "sdw1 ==> open files 1024, processes 1000\n");
}

// ---- a signal while the report is written ------------------------------------

class SignalDuringReport : public ::testing::TestWithParam<InterruptCase> {};

TEST_P(SignalDuringReport, ReportAndLogAreWholeAndTheStatusSaysTheSignal) {
  ORVEL_SKIP_UNLESS_PRIVATE_HOME();
  // Three hosts fail, each with a 40,000-byte first line: the entries are
  // more than a pipe holds, so the tool is held in writing them to a
  // standard error that nobody reads yet, after every host has ended. The
  // signal comes then; the tool must still write every entry, to the
  // terminal and the log, and end with 128 + N.
  FakeCluster cluster(3);
  const std::string line(40000, 'x');
  std::string wantErr;
  for (int i = 1; i <= cluster.Hosts(); ++i) {
    cluster.Behave(cluster.Host(i), "printf '%s\\n' " + line + " >&2; exit 1");
    // The line feed starts an empty second line.
    wantErr += cluster.Host(i) + " ==> " + line + "\n\n";
  }
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  Fd readEnd(fds[0]);
  std::optional<Fd> writeEnd(std::in_place, fds[1]);
  Fd out(OpenForWriting(cluster.Dir() + "/out"));
  Background tool(cluster.Orvel({"cluster", "status"}), cluster.Env(),
                  Background::Streams{-1, out.Get(), writeEnd->Get()});
  ASSERT_GT(tool.Pid(), 0);
  writeEnd.reset();
  const int capacity = ::fcntl(readEnd.Get(), F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  ASSERT_TRUE(Eventually([&] {
    int queued = 0;
    return ::ioctl(readEnd.Get(), FIONREAD, &queued) == 0 && queued >= capacity;
  })) << "the tool never filled its standard error";
  ASSERT_EQ(::kill(tool.Pid(), GetParam().signal), 0);
  std::string err;
  const Clock::time_point deadline = Clock::now() + std::chrono::minutes(1);
  for (char buf[65536]; Clock::now() < deadline;) {
    pollfd p{readEnd.Get(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t got = ::read(readEnd.Get(), buf, sizeof buf);
    if (got <= 0) break;
    err.append(buf, static_cast<std::size_t>(got));
  }
  const std::optional<int> status = tool.Wait(std::chrono::minutes(1));
  ASSERT_TRUE(status.has_value()) << "the tool did not end";
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 128 + GetParam().signal);
  const std::string wantOut =
      "Checking status of ORVEL servers on 3 segment hosts...\n"
      "ERROR: ORVEL is not running on 3 out of 3 hosts\n";
  EXPECT_EQ(ReadFileOrEmpty(cluster.Dir() + "/out"), wantOut);
  EXPECT_EQ(err.size(), wantErr.size());
  EXPECT_TRUE(err == wantErr) << "standard error differs from the entries";
  const std::string log = ReadFileOrEmpty(cluster.LogFile());
  EXPECT_TRUE(log == wantOut + wantErr) << "the log differs from the report (" << log.size() << " bytes)";
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalDuringReport,
                         ::testing::Values(InterruptCase{"SIGINT", SIGINT}, InterruptCase{"SIGTERM", SIGTERM}),
                         [](const ::testing::TestParamInfo<InterruptCase>& info) { return info.param.name; });

// ---- an allocation that fails ------------------------------------------------

// The environment that makes the tool's main thread fail `count` allocations
// right after its first call of `after` (tests/preload/fail_malloc.c).
std::map<std::string, std::string> FailingAllocation(std::map<std::string, std::string> env, const std::string& after,
                                                     int count = 1) {
  env["LD_PRELOAD"] = ORVEL_FAIL_MALLOC;
  env["FAIL_MALLOC_PROGRAM"] = "orvel";
  env["FAIL_MALLOC_AFTER"] = after;
  env["FAIL_MALLOC_COUNT"] = std::to_string(count);
  return env;
}

#if defined(ORVEL_SANITIZED)
#define ORVEL_SKIP_UNDER_SANITIZERS() GTEST_SKIP() << "the sanitizers' allocator cannot be interposed"
#else
#define ORVEL_SKIP_UNDER_SANITIZERS() \
  do {                                \
  } while (0)
#endif

TEST(UncaughtFailure, AllocationFailingInTheRunIsAFatalStopWithItsRecord) {
  ORVEL_SKIP_UNLESS_PRIVATE_HOME();
  ORVEL_SKIP_UNDER_SANITIZERS();
  // An allocation fails on the main thread as the run begins: no abort
  // (status 134, no record), but the fatal stop, its record in the log, and
  // no host's process left.
  FakeCluster cluster(3);
  for (int i = 1; i <= cluster.Hosts(); ++i) cluster.Behave(cluster.Host(i), "sleep 0.2");
  Background tool(cluster.Orvel({"cluster", "status"}), FailingAllocation(cluster.Env(), "signalfd"),
                  cluster.Dir() + "/out", cluster.Dir() + "/err");
  const std::optional<int> status = tool.Wait(std::chrono::minutes(2));
  ASSERT_TRUE(status.has_value()) << "the tool did not end";
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status)
                                  << (WCOREDUMP(*status) ? " (core dumped)" : "");
  EXPECT_EQ(WEXITSTATUS(*status), 2);
  EXPECT_EQ(ReadFileOrEmpty(cluster.Dir() + "/err"), "unexpected failure: std::bad_alloc\n");
  const std::vector<std::string> log = Lines(ReadFileOrEmpty(cluster.LogFile()));
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0], "Checking status of ORVEL servers on 3 segment hosts...");
  EXPECT_EQ(log[1], "unexpected failure: std::bad_alloc");
  // The record's call sites: a function, then its file and line indented.
  EXPECT_EQ(log[3].rfind('\t', 0), 0u) << log[3];
  EXPECT_TRUE(Eventually([&] { return ProcessesWithEnv(cluster.Marker()).empty(); }, std::chrono::seconds(3)));
}

TEST(UncaughtFailure, AllocationFailingOnTheMainLoopAfterAnInterrupt) {
  ORVEL_SKIP_UNLESS_PRIVATE_HOME();
  ORVEL_SKIP_UNDER_SANITIZERS();
  // Once the run has signalled the hosts' groups, the main loop's next
  // allocation fails while the workers still run: nothing may unwind under
  // them, and nothing needs to. The run still ends every host, reports, and
  // says the signal.
  FakeCluster cluster(3);
  std::string wantErr;
  for (int i = 1; i <= cluster.Hosts(); ++i) {
    cluster.Behave(cluster.Host(i), cluster.Started() + "sleep 600");
    wantErr += cluster.Host(i) + " ==> signal: terminated\n";
  }
  Background tool(cluster.Orvel({"cluster", "status"}), FailingAllocation(cluster.Env(), "kill"),
                  cluster.Dir() + "/out", cluster.Dir() + "/err");
  ASSERT_GT(tool.Pid(), 0);
  ASSERT_TRUE(Eventually([&] { return cluster.StartedCount() == cluster.Hosts(); }));
  ASSERT_EQ(::kill(tool.Pid(), SIGTERM), 0);
  const std::optional<int> status = tool.Wait(std::chrono::minutes(1));
  ASSERT_TRUE(status.has_value()) << "the tool did not end";
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status)
                                  << (WCOREDUMP(*status) ? " (core dumped)" : "");
  EXPECT_TRUE(Eventually([&] { return ProcessesWithEnv(cluster.Marker()).empty(); }, std::chrono::seconds(3)))
      << ProcessesWithEnv(cluster.Marker()).size() << " processes of the run are left";
  EXPECT_EQ(WEXITSTATUS(*status), 128 + SIGTERM);
  const std::string wantOut =
      "Checking status of ORVEL servers on 3 segment hosts...\n"
      "ERROR: ORVEL is not running on 3 out of 3 hosts\n";
  EXPECT_EQ(ReadFileOrEmpty(cluster.Dir() + "/out"), wantOut);
  EXPECT_EQ(ReadFileOrEmpty(cluster.Dir() + "/err"), wantErr);
  EXPECT_EQ(ReadFileOrEmpty(cluster.LogFile()), wantOut + wantErr);
}

TEST(UncaughtFailure, WorkersWithoutMemoryNeverReportAHostAsStarted) {
  ORVEL_SKIP_UNLESS_PRIVATE_HOME();
  ORVEL_SKIP_UNDER_SANITIZERS();
  // Every allocation on the run's worker threads fails (as under a tight
  // ulimit -v, where a new thread's heap cannot be mapped): no host's
  // command can be started, so none may count as started.
  FakeCluster cluster(3);
  for (int i = 1; i <= cluster.Hosts(); ++i) cluster.Behave(cluster.Host(i), cluster.Started() + "exit 0");
  std::map<std::string, std::string> env = cluster.Env();
  env["LD_PRELOAD"] = ORVEL_FAIL_MALLOC;
  env["FAIL_MALLOC_PROGRAM"] = "orvel";
  env["FAIL_MALLOC_AFTER"] = "worker";
  Background tool(cluster.Orvel({"cluster", "start"}), env, cluster.Dir() + "/out", cluster.Dir() + "/err");
  const std::optional<int> status = tool.Wait(std::chrono::minutes(1));
  ASSERT_TRUE(status.has_value()) << "the tool did not end";
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status)
                                  << (WCOREDUMP(*status) ? " (core dumped)" : "");
  EXPECT_EQ(cluster.StartedCount(), 0);
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_EQ(ReadFileOrEmpty(cluster.Dir() + "/out"),
            "Starting ORVEL on 3 segment hosts...\n"
            "ERROR: ORVEL failed to start on 3 out of 3 hosts\n");
  // Each host's entry says something: an entry that is only "sdw1 ==> "
  // names no cause.
  for (const std::string& line : Lines(ReadFileOrEmpty(cluster.Dir() + "/err"))) {
    const std::size_t arrow = line.find(" ==> ");
    if (arrow != std::string::npos) {
      EXPECT_GT(line.size(), arrow + 5) << "an entry without its cause";
    }
  }
}

// ---- the tool's own calls failing while the hosts run -------------------------

// Whether every thread of `pid` is traced.
bool AllThreadsTraced(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(tasks.c_str());
  if (d == nullptr) return false;
  bool all = true, any = false;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    any = true;
    std::istringstream status(ReadFileOrEmpty(tasks + "/" + e->d_name + "/status"));
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("TracerPid:", 0) == 0 && std::atol(line.c_str() + 10) == 0) all = false;
    }
  }
  ::closedir(d);
  return any && all;
}

// Why strace cannot inject faults here (not installed, or no ptrace in this
// container), or nothing when it can.
std::optional<std::string> StraceUnavailable() {
  const RunResult r = Run({"strace", "-f", "-qq", "-o", "/dev/null", "-e", "inject=getppid:error=EIO", "true"});
  if (r.ExitStatus == 0) return std::nullopt;
  return "strace cannot trace here: " + r.Stderr;
}

// The process of the built binary among those that carry `cluster`'s
// marker; -1 when there is none.
pid_t ToolProcess(FakeCluster& cluster) {
  char* resolved = ::realpath(ORVEL_BINARY, nullptr);
  const std::string binary = resolved != nullptr ? resolved : ORVEL_BINARY;
  std::free(resolved);
  for (pid_t p : ProcessesWithEnv(cluster.Marker())) {
    char exe[4096];
    const ssize_t n = ::readlink(("/proc/" + std::to_string(p) + "/exe").c_str(), exe, sizeof exe - 1);
    if (n > 0 && std::string(exe, static_cast<std::size_t>(n)) == binary) return p;
  }
  return -1;
}

// Every host of `cluster` marks itself started, then waits (bounded) until
// the test writes the cluster's "go" file.
void HoldHostsUntilGo(FakeCluster& cluster) {
  for (int i = 1; i <= cluster.Hosts(); ++i) {
    cluster.Behave(cluster.Host(i), cluster.Started() +
                                        "for i in $(seq 2400); do [ -e \"$FAKE_DIR/go\" ] && break; sleep 0.05; done");
  }
}

// The environment of a run that strace attaches to: the leak check of a
// sanitized build cannot run under ptrace; it would stop the tool at its end
// with an error of its own.
std::map<std::string, std::string> TracedRunEnv(FakeCluster& cluster) {
  std::map<std::string, std::string> env = cluster.Env();
  const char* asan = ::getenv("ASAN_OPTIONS");
  env["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
  return env;
}

struct OwnCallCase {
  const char* name;
  const char* inject;  // strace's injection, once the hosts are running
  int status;
  std::string stdoutTail;  // the result line
  std::string cause;       // every host's entry, empty for none
  std::string dropped;     // every host's log record of dropped bytes, after "sdwN: "
};

void PrintTo(const OwnCallCase& c, std::ostream* os) { *os << c.name; }

class OwnCallFault : public ::testing::TestWithParam<OwnCallCase> {};

// The faults go into the workers' calls only: strace attaches once every
// host runs, when the database conversation (whose socket libpq polls too)
// is over. Every host then writes its line and exits 0.
TEST_P(OwnCallFault, EntryNamesTheCauseAndAStreamNotReadWholeNeverSucceeds) {
  ORVEL_SKIP_UNLESS_PRIVATE_HOME();
  if (auto why = StraceUnavailable()) GTEST_SKIP() << *why;
  const OwnCallCase& c = GetParam();
  FakeCluster cluster(3);
  HoldHostsUntilGo(cluster);
  std::map<std::string, std::string> env = TracedRunEnv(cluster);
  Background tool(cluster.Orvel({"cluster", "status"}), env, cluster.Dir() + "/out", cluster.Dir() + "/err");
  ASSERT_GT(tool.Pid(), 0);
  ASSERT_TRUE(Eventually([&] { return cluster.StartedCount() == cluster.Hosts(); }))
      << ReadFileOrEmpty(cluster.Dir() + "/err");
  const pid_t pid = ToolProcess(cluster);
  ASSERT_GT(pid, 0) << "the tool's process was not found";
  Background strace({"strace", "-f", "-qq", "-o", "/dev/null", "-e", c.inject, "-p", std::to_string(pid)}, {},
                    cluster.Dir() + "/strace.out", cluster.Dir() + "/strace.err");
  ASSERT_GT(strace.Pid(), 0);
  ASSERT_TRUE(Eventually([&] { return AllThreadsTraced(pid); })) << ReadFileOrEmpty(cluster.Dir() + "/strace.err");
  WriteFileOrDie(cluster.Dir() + "/go", "");

  const std::optional<int> status = tool.Wait(std::chrono::minutes(2));
  ASSERT_TRUE(status.has_value()) << "the tool did not end";
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), c.status);
  EXPECT_TRUE(strace.Wait(std::chrono::seconds(30)).has_value());
  const std::string wantOut = "Checking status of ORVEL servers on 3 segment hosts...\n" + c.stdoutTail;
  std::string wantErr;
  if (!c.cause.empty()) {
    for (int i = 1; i <= cluster.Hosts(); ++i) wantErr += cluster.Host(i) + " ==> " + c.cause + "\n";
  }
  EXPECT_EQ(ReadFileOrEmpty(cluster.Dir() + "/out"), wantOut);
  EXPECT_EQ(ReadFileOrEmpty(cluster.Dir() + "/err"), wantErr);
  std::string wantLog = "Checking status of ORVEL servers on 3 segment hosts...\n";
  if (!c.dropped.empty()) {
    for (int i = 1; i <= cluster.Hosts(); ++i) wantLog += cluster.Host(i) + ": " + c.dropped + "\n";
  }
  EXPECT_EQ(ReadFileOrEmpty(cluster.LogFile()), wantLog + c.stdoutTail + wantErr);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, OwnCallFault,
    ::testing::Values(
        OwnCallCase{"PollKeepsFailing", "inject=poll:error=ENOMEM", 1,
                    "ERROR: ORVEL is not running on 3 out of 3 hosts\n", "poll: cannot allocate memory"},
        OwnCallCase{"PollFailsForAMoment", "inject=poll:error=ENOMEM:when=1..3", 0,
                    "ORVEL is running on 3 out of 3 hosts\n", ""},
        OwnCallCase{"ReadOfOutputFails", "inject=readv:error=EIO:when=1", 1,
                    "ERROR: ORVEL is not running on 3 out of 3 hosts\n", "read: input/output error",
                    "22 bytes of standard output dropped after the first 0"}),
    [](const ::testing::TestParamInfo<OwnCallCase>& info) { return info.param.name; });

// The signal watch's own poll failing (ENOMEM) while the hosts run: the
// watched signals stay blocked, so a watch that gave up would leave SIGINT
// without effect until every host had ended. strace fails the poll of the
// watch's thread alone, for good; SIGINT must still end the run at once,
// with the report and status 130.
TEST(SignalWatch, WhosePollFailsStillStopsTheRunOnSigint) {
  ORVEL_SKIP_UNLESS_PRIVATE_HOME();
  if (auto why = StraceUnavailable()) GTEST_SKIP() << *why;
  FakeCluster cluster(2);
  HoldHostsUntilGo(cluster);
  std::map<std::string, std::string> env = TracedRunEnv(cluster);
  Background tool(cluster.Orvel({"cluster", "status"}), env, cluster.Dir() + "/out", cluster.Dir() + "/err");
  ASSERT_GT(tool.Pid(), 0);
  ASSERT_TRUE(Eventually([&] { return cluster.StartedCount() == cluster.Hosts(); }))
      << ReadFileOrEmpty(cluster.Dir() + "/err");
  const pid_t pid = ToolProcess(cluster);
  ASSERT_GT(pid, 0) << "the tool's process was not found";
  std::string watch;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = ::opendir(tasks.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      if (ReadFileOrEmpty(tasks + "/" + e->d_name + "/comm") == "orvel-watch\n") watch = e->d_name;
    }
    ::closedir(d);
  }
  ASSERT_FALSE(watch.empty()) << "no thread named orvel-watch";
  // Without -f, strace traces the one thread it is given. The poll it is
  // blocked in when strace attaches goes on as restart_syscall.
  Background strace({"strace", "-qq", "-o", "/dev/null", "-e", "inject=poll,restart_syscall:error=ENOMEM", "-p", watch}, {},
                    cluster.Dir() + "/strace.out", cluster.Dir() + "/strace.err");
  ASSERT_GT(strace.Pid(), 0);
  // Traced, or already gone: a watch that gives up ends its thread at the
  // first failed poll.
  ASSERT_TRUE(Eventually([&] {
    const std::string status = ReadFileOrEmpty(tasks + "/" + watch + "/status");
    return status.find("TracerPid:\t0\n") == std::string::npos;
  })) << ReadFileOrEmpty(cluster.Dir() + "/strace.err");
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  const std::optional<int> status = tool.Wait(std::chrono::seconds(60));
  WriteFileOrDie(cluster.Dir() + "/go", "");
  ASSERT_TRUE(status.has_value()) << "SIGINT did not end the run";
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 130);
  EXPECT_EQ(ReadFileOrEmpty(cluster.Dir() + "/out"),
            "Checking status of ORVEL servers on 2 segment hosts...\n"
            "ERROR: ORVEL is not running on 2 out of 2 hosts\n");
  EXPECT_TRUE(strace.Wait(std::chrono::seconds(30)).has_value());
}

// ---- answers without end -----------------------------------------------------

// The reset prompt on a cluster of one segment host; each answer on standard
// input, the tool's peak memory compared with that of a run declined at once.
class ResetAnswer : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEL_SKIP_UNLESS_PRIVATE_HOME();
    cluster_ = std::make_unique<FakeCluster>(1);
    WriteFileOrDie(cluster_->Dir() + "/answer", "n\n");
    Fd in(OpenForReading(cluster_->Dir() + "/answer"));
    const Outcome baseline = Reset(in.Get());
    ASSERT_EQ(baseline.status, 1);
    baselineKiB_ = baseline.peakKiB;
  }

  struct Outcome {
    int status = -1;  // -1: did not end, or ended by a signal
    std::string out;
    long peakKiB = 0;
  };

  // `orvel cluster reset` reading `in`; a tool that grows past 512 MiB is
  // stopped (unbounded memory is the fault these tests look for).
  Outcome Reset(int in) const {
    Fd out(OpenForWriting(cluster_->Dir() + "/out"));
    Background tool(cluster_->Orvel({"cluster", "reset"}), cluster_->Env(), Background::Streams{in, out.Get(), -1});
    Outcome outcome;
    const std::optional<int> status = tool.Wait(std::chrono::minutes(2), 512 * 1024);
    EXPECT_FALSE(tool.OverGuard()) << "the tool grew past 512 MiB";
    if (status && WIFEXITED(*status)) outcome.status = WEXITSTATUS(*status);
    outcome.out = ReadFileOrEmpty(cluster_->Dir() + "/out");
    outcome.peakKiB = tool.PeakKiB();
    return outcome;
  }

  // Far below any of the inputs below, far above what a few buffers need.
  long BoundKiB() const { return baselineKiB_ + 16 * 1024; }

  std::unique_ptr<FakeCluster> cluster_;
  long baselineKiB_ = 0;
};

const std::string kResetDone =
    "Resetting ORVEL on master host and 1 segment host...\n"
    "ORVEL has been reset on 2 out of 2 hosts\n";
const std::string kResetCancelled = "orvel reset cancelled\n";

TEST_F(ResetAnswer, EndlessInputIsDeclinedInBoundedMemory) {
  {
    SCOPED_TRACE("/dev/zero: neither a line feed nor an end");
    Fd in(OpenForReading("/dev/zero"));
    const Outcome outcome = Reset(in.Get());
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, kResetPrompt + kResetCancelled);
    EXPECT_LE(outcome.peakKiB, BoundKiB());
  }
  {
    SCOPED_TRACE("a line of 100 MB without a line feed, then the end");
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    Fd readEnd(fds[0]);
    std::optional<Fd> writeEnd(std::in_place, fds[1]);
    Background writer({"bash", "-c", "head -c 100000000 /dev/zero | tr '\\0' x"}, {},
                      Background::Streams{-1, writeEnd->Get(), -1});
    ASSERT_GT(writer.Pid(), 0);
    writeEnd.reset();  // the writer holds the only writing end
    const Outcome outcome = Reset(readEnd.Get());
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, kResetPrompt + kResetCancelled);
    EXPECT_LE(outcome.peakKiB, BoundKiB());
  }
}

TEST_F(ResetAnswer, ExactRuleForAnswersOfAnyLength) {
  struct Case {
    const char* name;
    std::string answer;
    bool accepted;
  };
  const Case cases[] = {
      {"y, CR, LF", "y\r\n", true},
      {"Y at the end of the input", "Y", true},
      {"y and a megabyte of CRs", "y" + std::string(1 << 20, '\r') + "\n", true},
      {"y, CRs, no line feed", "y\r\r\r", true},
      {"y, CR, y", "y\ry\n", false},
      {"two megabytes of y", std::string(2 << 20, 'y') + "\n", false},
      {"y after a megabyte of CRs", std::string(1 << 20, '\r') + "y\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFileOrDie(cluster_->Dir() + "/answer", c.answer);
    Fd in(OpenForReading(cluster_->Dir() + "/answer"));
    const Outcome outcome = Reset(in.Get());
    EXPECT_EQ(outcome.status, c.accepted ? 0 : 1);
    EXPECT_EQ(outcome.out, kResetPrompt + (c.accepted ? kResetDone : kResetCancelled));
    EXPECT_LE(outcome.peakKiB, BoundKiB());
  }
}

// ---- askpass -----------------------------------------------------------------

TEST(AskpassEnvironment, SshChildrenNeverAskTheControlProgramKeepsTheUsers) {
  ORVEL_SKIP_UNLESS_PRIVATE_HOME();
  // mdw's command runs through the tool's own bash, sdw1's through (the
  // stand-in of) ssh; each reports the variable as its command saw it.
  FakeCluster cluster(1);
  const std::string probe = "printf 'SSH_ASKPASS_REQUIRE=%s' \"${SSH_ASKPASS_REQUIRE-unset}\"; exit 1";
  cluster.Behave("mdw", probe);
  cluster.Behave("sdw1", probe);
  std::map<std::string, std::string> env = cluster.Env();
  env["FAKE_HOST"] = "mdw";
  struct Case {
    const char* name;
    std::vector<std::string> envCommand;  // how the user's environment has it
    std::string master;
  };
  const Case cases[] = {
      {"unset", {"env", "-u", "SSH_ASKPASS_REQUIRE"}, "unset"},
      {"prefer", {"env", "SSH_ASKPASS_REQUIRE=prefer"}, "prefer"},
      {"force", {"env", "SSH_ASKPASS_REQUIRE=force"}, "force"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFileOrDie(cluster.Dir() + "/answer", "y\n");
    Fd in(OpenForReading(cluster.Dir() + "/answer"));
    Fd err(OpenForWriting(cluster.Dir() + "/err"));
    Background tool(cluster.Orvel({"cluster", "reset"}, c.envCommand), env,
                    Background::Streams{in.Get(), -1, err.Get()});
    const std::optional<int> status = tool.Wait(std::chrono::minutes(2));
    ASSERT_TRUE(status.has_value()) << "the tool did not end";
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    EXPECT_EQ(ReadFileOrEmpty(cluster.Dir() + "/err"),
              "mdw ==> SSH_ASKPASS_REQUIRE=" + c.master + "\nsdw1 ==> SSH_ASKPASS_REQUIRE=never\n");
  }
}

// ---- the status line ---------------------------------------------------------

// A tmux server of the test's own (its own socket), stopped by its id.
class Tmux {
 public:
  explicit Tmux(const std::string& dir) : socket_(dir + "/tmux.sock"), conf_(dir + "/tmux.conf") {
    WriteFileOrDie(conf_, "set -g remain-on-exit on\nset -g status off\n");
  }
  ~Tmux() {
    if (serverPid_ > 0) {
      (void)Command({"kill-server"});
      if (::kill(serverPid_, 0) == 0) ::kill(serverPid_, SIGKILL);
    }
  }
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  // Starts the server with one 120x40 pane that runs `script`.
  bool Start(const std::string& script, const std::map<std::string, std::string>& env) {
    RunOptions options;
    for (const auto& [k, v] : env) options.Env[k] = v;
    options.Env["TERM"] = "xterm";
    options.Env["TMUX"] = std::nullopt;
    RunResult r = Run(
        {"tmux", "-S", socket_, "-f", conf_, "new-session", "-d", "-s", "t", "-x", "120", "-y", "40", script}, options);
    if (r.ExitStatus != 0) return false;
    const std::string pid = Command({"display-message", "-p", "-t", "t", "#{pid}"});
    serverPid_ = pid.empty() ? -1 : std::stoi(pid);
    return serverPid_ > 0;
  }
  // What the pane shows, with the lines scrolled off it (tmux's own "Pane is
  // dead" line scrolls the pane by one).
  std::string Screen() const { return Command({"capture-pane", "-p", "-S", "-", "-t", "t"}); }
  std::string Format(const std::string& format) const { return Command({"display-message", "-p", "-t", "t", format}); }

 private:
  std::string Command(const std::vector<std::string>& words) const {
    std::vector<std::string> argv{"tmux", "-S", socket_};
    argv.insert(argv.end(), words.begin(), words.end());
    RunResult r = Run(argv);
    std::string out = r.Stdout;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  std::string socket_;
  std::string conf_;
  pid_t serverPid_ = -1;
};

TEST(StatusLine, NamesTheStragglerOnATerminalAndIsGoneAfterTheReport) {
  ORVEL_SKIP_UNLESS_PRIVATE_HOME();
  FakeCluster cluster(3);
  cluster.Behave("sdw2", "for i in $(seq 6000); do [ -e \"$FAKE_DIR/go\" ] && break; sleep 0.02; done");
  const std::string script = cluster.Dir() + "/run.sh";
  std::string tool;
  for (const std::string& word : cluster.InPrivateHome({ORVEL_BINARY, "cluster", "status"})) {
    tool += ShellQuote(word) + " ";
  }
  WriteFileOrDie(script, "#!/bin/bash\n" + tool + "\necho $? > \"$FAKE_DIR/status\"\n", 0755);
  Tmux tmux(cluster.Dir());
  ASSERT_TRUE(tmux.Start(script, cluster.Env()));

  std::string screen;
  ASSERT_TRUE(Eventually([&] {
    screen = tmux.Screen();
    return screen.find("Waiting for 1 of 3 hosts: sdw2") != std::string::npos;
  })) << screen;
  WriteFileOrDie(cluster.Dir() + "/go", "");
  ASSERT_TRUE(Eventually([&] { return tmux.Format("#{pane_dead}") == "1"; })) << tmux.Screen();
  EXPECT_EQ(ReadFileOrEmpty(cluster.Dir() + "/status"), "0\n");
  // The report as the user sees it, without tmux's own "Pane is dead" line
  // and the empty rows: no trace of the status line.
  std::istringstream lines(tmux.Screen());
  std::string shown;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.rfind("Pane is dead", 0) != 0) shown += line + "\n";
  }
  EXPECT_EQ(shown,
            "Checking status of ORVEL servers on 3 segment hosts...\n"
            "ORVEL is running on 3 out of 3 hosts\n");
}

TEST(StatusLine, RedirectedStandardErrorHoldsExactlyTheNormalOutput) {
  ORVEL_SKIP_UNLESS_PRIVATE_HOME();
  // The straggler runs past the status line's delay and fails; standard
  // error is a file, standard output a pipe.
  FakeCluster cluster(3);
  cluster.Behave("sdw2", "sleep 3; echo boom >&2; exit 1");
  const std::string errFile = cluster.Dir() + "/stderr";
  RunOptions options;
  for (const auto& [k, v] : cluster.Env()) options.Env[k] = v;
  RunResult r = testing::Run(
      cluster.InPrivateHome({"bash", "-c", "exec \"$0\" cluster status 2>\"$1\"", ORVEL_BINARY, errFile}), options);
  ASSERT_FALSE(r.TimedOut);
  EXPECT_EQ(r.ExitStatus, 1);
  EXPECT_EQ(r.Stdout,
            "Checking status of ORVEL servers on 3 segment hosts...\n"
            "ERROR: ORVEL is not running on 1 out of 3 hosts\n");
  // The entry's second line is the empty one after "boom\n".
  EXPECT_EQ(ReadFileOrEmpty(errFile), "sdw2 ==> boom\n\n");
}

// ---- a host's bytes and the administrator's terminal -------------------------

TEST(HostBytes, ReachATerminalShownSafelyAndAPipeAndTheLogExactly) {
  ORVEL_SKIP_UNLESS_PRIVATE_HOME();
  // sdw1 writes escape sequences that set the window title and clear the
  // screen, and a raw C1 CSI; sdw2 fails as ssh does, with CR LF lines.
  FakeCluster cluster(3);
  cluster.Behave("sdw1", "printf 'evil\\033]0;pwned\\007\\033[2J\\233H' >&2; exit 1");
  cluster.Behave("sdw2",
                 "printf 'Warning: Permanently added sdw2 (ED25519) to the list of known hosts.\\r\\n"
                 "Connection to 10.213.2.35 port 22 timed out\\r\\nmore\\r\\n' >&2; exit 255");
  const std::string entries =
      "sdw1 ==> evil\x1b]0;pwned\x07\x1b[2J\x9bH\n"
      "sdw2 ==> Warning: Permanently added sdw2 (ED25519) to the list of known hosts.\r\n"
      "Connection to 10.213.2.35 port 22 timed out\r...\n";
  const std::string summary =
      "Checking status of ORVEL servers on 3 segment hosts...\n"
      "ERROR: ORVEL is not running on 2 out of 3 hosts\n";

  // On a terminal.
  const std::string script = cluster.Dir() + "/run.sh";
  std::string tool;
  for (const std::string& word : cluster.InPrivateHome({ORVEL_BINARY, "cluster", "status"})) {
    tool += ShellQuote(word) + " ";
  }
  WriteFileOrDie(script, "#!/bin/bash\n" + tool + "\necho $? > \"$FAKE_DIR/status\"\n", 0755);
  Tmux tmux(cluster.Dir());
  ASSERT_TRUE(tmux.Start(script, cluster.Env()));
  ASSERT_TRUE(Eventually([&] { return tmux.Format("#{pane_dead}") == "1"; })) << tmux.Screen();
  EXPECT_EQ(ReadFileOrEmpty(cluster.Dir() + "/status"), "1\n");
  EXPECT_NE(tmux.Format("#{pane_title}"), "pwned");
  std::istringstream lines(tmux.Screen());
  std::string shown;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.rfind("Pane is dead", 0) != 0) shown += line + "\n";
  }
  // Nothing cleared, every control byte one "?", and ssh's line whole with
  // the "..." after it.
  EXPECT_EQ(shown, summary +
                       "sdw1 ==> evil?]0;pwned??[2J?H\n"
                       "sdw2 ==> Warning: Permanently added sdw2 (ED25519) to the list of known hosts.\n"
                       "Connection to 10.213.2.35 port 22 timed out...\n");

  // Into pipes: the exact bytes.
  RunOptions options;
  for (const auto& [k, v] : cluster.Env()) options.Env[k] = v;
  RunResult r = testing::Run(cluster.InPrivateHome({ORVEL_BINARY, "cluster", "status"}), options);
  ASSERT_FALSE(r.TimedOut);
  EXPECT_EQ(r.ExitStatus, 1);
  EXPECT_EQ(r.Stdout, summary);
  EXPECT_EQ(r.Stderr, entries);

  // The log has the exact entries of both runs.
  const std::string log = ReadFileOrEmpty(cluster.LogFile());
  const std::string report = "ERROR: ORVEL is not running on 2 out of 3 hosts\n" + entries;
  std::size_t found = 0;
  for (std::size_t at = log.find(report); at != std::string::npos; at = log.find(report, at + 1)) {
    ++found;
  }
  EXPECT_EQ(found, 2u) << log;
}

// ---- a host that would ask for a password ------------------------------------

class PasswordOnlyHost : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEL_SKIP_UNLESS_SANDBOX();
    SandboxOptions options;
    options.PasswordOnly = {"sdw2"};
    sb_ = std::make_unique<Sandbox>(options);
  }

  // The other segment hosts ran the command; sdw2 ran nothing.
  void ExpectOthersRan(const std::string& word) const {
    for (const char* host : {"sdw1", "sdw3", "sdw4"}) {
      std::vector<StandInCall> calls = sb_->Calls(host);
      ASSERT_EQ(calls.size(), 1u) << host;
      EXPECT_EQ(calls[0].Args, std::vector<std::string>{word}) << host;
      sb_->ClearCalls(host);
    }
    EXPECT_THAT(sb_->Calls("sdw2"), ::testing::IsEmpty());
  }

  std::unique_ptr<Sandbox> sb_;
};

TEST_F(PasswordOnlyHost, FailsAtOnceWithSshsMessageWithoutATerminal) {
  RunResult r = sb_->Run(sb_->Master(), {ORVEL_BINARY, "cluster", "start"});
  ASSERT_FALSE(r.TimedOut) << r.Stdout << r.Stderr;
  EXPECT_EQ(r.ExitStatus, 1);
  EXPECT_EQ(r.Stdout, "Starting ORVEL on 4 segment hosts...\nERROR: ORVEL failed to start on 1 out of 4 hosts\n");
  EXPECT_THAT(r.Stderr, ::testing::StartsWith("sdw2 ==> "));
  EXPECT_THAT(r.Stderr, ::testing::HasSubstr("Permission denied"));
  ExpectOthersRan("start");
}

TEST_F(PasswordOnlyHost, FailsAtOnceWithSshsMessageUnderARealTerminal) {
  // `script` gives the tool a pseudo-terminal as its controlling terminal
  // (run --tty keeps it): an ssh that could reach it would ask there for a
  // password, and the run would never end.
  std::string command = ShellQuote(Sandbox::Script()) + " run " + ShellQuote(sb_->Dir()) + " " + sb_->Master() +
                        " --tty -- " + ShellQuote(ORVEL_BINARY) + " cluster start";
  RunOptions options;
  options.Timeout = std::chrono::minutes(3);
  RunResult r = testing::Run({"script", "-qefc", command, "/dev/null"}, options);
  ASSERT_FALSE(r.TimedOut) << "the run waited for an answer: " << r.Stdout;
  EXPECT_EQ(r.ExitStatus, 1) << r.Stdout << r.Stderr;
  // Both outputs through the terminal, lines ending "\r\n".
  EXPECT_THAT(r.Stdout, ::testing::HasSubstr("ERROR: ORVEL failed to start on 1 out of 4 hosts\r\n"));
  EXPECT_THAT(r.Stdout, ::testing::HasSubstr("sdw2 ==> "));
  EXPECT_THAT(r.Stdout, ::testing::HasSubstr("Permission denied"));
  EXPECT_THAT(r.Stdout, ::testing::Not(::testing::HasSubstr("password:")));
  ExpectOthersRan("start");
}

// An askpass program that records each call, then keeps ssh waiting as a
// dialog nobody sees would.
class Askpass {
 public:
  Askpass() {
    WriteFileOrDie(Program(), "#!/bin/sh\necho \"$*\" >> '" + Calls() + "'\nsleep 10\necho not-the-password\n", 0755);
  }
  std::string Program() const { return dir_.Path() + "/askpass"; }
  std::string Calls() const { return dir_.Path() + "/calls"; }

 private:
  TempDir dir_;
};

TEST_F(PasswordOnlyHost, NeverRunsAnAskpassProgram) {
  Askpass askpass;
  struct Case {
    const char* name;
    EnvChanges env;
  };
  const Case cases[] = {
      // A desktop session, or a login with ssh -X.
      {"DISPLAY and SSH_ASKPASS", {{"DISPLAY", ":0"}, {"SSH_ASKPASS", askpass.Program()}}},
      {"SSH_ASKPASS_REQUIRE=force",
       {{"DISPLAY", std::nullopt}, {"SSH_ASKPASS", askpass.Program()}, {"SSH_ASKPASS_REQUIRE", "force"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = sb_->Run(sb_->Master(), {ORVEL_BINARY, "cluster", "start"}, c.env);
    ASSERT_FALSE(r.TimedOut) << r.Stdout << r.Stderr;
    EXPECT_EQ(r.ExitStatus, 1);
    EXPECT_EQ(r.Stdout, "Starting ORVEL on 4 segment hosts...\nERROR: ORVEL failed to start on 1 out of 4 hosts\n");
    EXPECT_THAT(r.Stderr, ::testing::StartsWith("sdw2 ==> "));
    EXPECT_THAT(r.Stderr, ::testing::HasSubstr("Permission denied"));
    EXPECT_EQ(ReadFileOrEmpty(askpass.Calls()), "") << "askpass was run";
    ExpectOthersRan("start");
  }
}

TEST_F(PasswordOnlyHost, SyncNeverRunsAnAskpassProgram) {
  // sync runs rsync on the master for every host; rsync starts ssh.
  Askpass askpass;
  RunResult r = sb_->Run(sb_->Master(), {ORVEL_BINARY, "cluster", "sync"},
                         {{"DISPLAY", ":0"}, {"SSH_ASKPASS", askpass.Program()}});
  ASSERT_FALSE(r.TimedOut) << r.Stdout << r.Stderr;
  EXPECT_EQ(r.ExitStatus, 1);
  EXPECT_EQ(r.Stdout,
            "Syncing ORVEL configuration files from master host to standby master host and 4 segment hosts...\n"
            "ERROR: ORVEL configs failed to sync on 1 out of 5 hosts\n");
  EXPECT_THAT(r.Stderr, ::testing::StartsWith("sdw2 ==> "));
  EXPECT_THAT(r.Stderr, ::testing::HasSubstr("Permission denied"));
  EXPECT_EQ(ReadFileOrEmpty(askpass.Calls()), "") << "askpass was run";
  for (const char* host : {"smdw", "sdw1", "sdw3", "sdw4"}) {
    struct stat st;
    EXPECT_EQ(::stat((sb_->OrvelConfView(host) + "/conf").c_str(), &st), 0) << host << " was not synced";
  }
}

}  // namespace
}  // namespace orvel::testing
