// The built orvel when things go wrong around it: a host whose ssh login
// would ask for a password (real sshd in the sandbox cluster, with and
// without a real terminal), the tool interrupted by SIGINT or SIGTERM while a
// hundred hosts hang, and a straggler that the status line names on a real
// terminal (tmux) but never in redirected output.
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
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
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

// The processes (zombies aside) whose environment holds `entry` ("NAME=value").
std::vector<pid_t> ProcessesWithEnv(const std::string& entry) {
  std::vector<pid_t> found;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return found;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadFileOrEmpty("/proc/" + name + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
    std::istringstream vars(ReadFileOrEmpty("/proc/" + name + "/environ"));
    for (std::string var; std::getline(vars, var, '\0');) {
      if (var == entry) {
        found.push_back(std::stoi(name));
        break;
      }
    }
  }
  ::closedir(dir);
  return found;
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

// A program started in the background with its outputs in files, so that
// the test can act on it (signal it) while it runs. The destructor kills its
// process group if it still runs.
class Background {
 public:
  Background(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::string& outFile, const std::string& errFile) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, sig);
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
  // The wait status once the program has ended within `bound`.
  std::optional<int> Wait(std::chrono::milliseconds bound) {
    Eventually(
        [this] {
          int status = 0;
          if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
          return status_.has_value();
        },
        bound);
    return status_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The master alone on mdw and one primary on each of sdw1..sdwN, served by
// a real PostgreSQL server; every sdw host is reached through the stand-in
// ssh. A host's stand-in control program first sources the file that
// Behave wrote for it, then prints one line. Every process of a run carries
// this cluster's marker in its environment. The tool runs with a private
// home (InPrivateHome), so its log stays out of the real user's home.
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
  Background tool(cluster.InPrivateHome({ORVEL_BINARY, "cluster", "status"}), cluster.Env(), cluster.Dir() + "/out",
                  cluster.Dir() + "/err");
  ASSERT_GT(tool.Pid(), 0);
  ASSERT_TRUE(Eventually([&] { return cluster.StartedCount() == 90; })) << "started: " << cluster.StartedCount() << "\n"
                                                                        << ReadFileOrEmpty(cluster.Dir() + "/err");

  ASSERT_EQ(::kill(tool.Pid(), GetParam().signal), 0);
  // The grace before SIGKILL is 5 s; the bound only catches a hang.
  const std::optional<int> status = tool.Wait(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value()) << "the tool did not end";
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 128 + GetParam().signal);
  EXPECT_EQ(ReadFileOrEmpty(cluster.Dir() + "/out"),
            "Checking status of ORVEL servers on 100 segment hosts...\n"
            "ERROR: ORVEL is not running on 90 out of 100 hosts\n");
  EXPECT_EQ(ReadFileOrEmpty(cluster.Dir() + "/err"), wantErr);
  // A killed process may take a moment to leave the table; one that
  // outlived the tool does not.
  EXPECT_TRUE(Eventually([&] { return ProcessesWithEnv(cluster.Marker()).empty(); }, std::chrono::seconds(3)))
      << ProcessesWithEnv(cluster.Marker()).size() << " processes of the run are left";
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptRun,
                         ::testing::Values(InterruptCase{"SIGINT", SIGINT}, InterruptCase{"SIGTERM", SIGTERM}),
                         [](const ::testing::TestParamInfo<InterruptCase>& info) { return info.param.name; });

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

}  // namespace
}  // namespace orvel::testing
