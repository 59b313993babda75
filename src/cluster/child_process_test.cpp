#include "cluster/child_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cluster/caller_state.h"
#include "support/run.h"

namespace orvel::cluster {
namespace {

PreparedProcess Prepared(std::vector<std::string> words) {
  ShellCommand command = NewShellCommand(0, -2, "", words);
  EXPECT_FALSE(command.Command.Err) << command.Command.Err->Text();
  return command.Command;
}

TEST(WaitStatusError, Texts) {
  struct Case {
    int status;
    const char* want;  // nullptr: no error
  };
  const Case cases[] = {
      {0, nullptr},
      {3 << 8, "exit status 3"},
      {255 << 8, "exit status 255"},
      {SIGKILL, "signal: killed"},
      {SIGTERM, "signal: terminated"},
      {SIGSEGV | WCOREFLAG, "signal: segmentation fault (core dumped)"},
      {SIGABRT | WCOREFLAG, "signal: aborted (core dumped)"},
      {SIGSEGV, "signal: segmentation fault"},
  };
  for (const Case& tc : cases) {
    MaybeError got = WaitStatusError(tc.status);
    if (tc.want == nullptr) {
      EXPECT_FALSE(got) << tc.status;
    } else {
      ASSERT_TRUE(got) << tc.status;
      EXPECT_EQ(got->Text(), tc.want);
    }
  }
}

TEST(SignalDescription, LowerCaseSystemNames) {
  const std::pair<int, const char*> cases[] = {
      {SIGKILL, "killed"},
      {SIGTERM, "terminated"},
      {SIGSEGV, "segmentation fault"},
      {SIGINT, "interrupt"},
      {SIGHUP, "hangup"},
      {SIGPIPE, "broken pipe"},
      {SIGABRT, "aborted"},
      {SIGUSR1, "user defined signal 1"},
      {SIGQUIT, "quit"},
      {SIGXCPU, "CPU time limit exceeded"},
      {SIGIO, "I/O possible"},
      {1000, "signal 1000"},
  };
  for (const auto& [sig, want] : cases) EXPECT_EQ(SignalDescription(sig), want) << sig;
}

TEST(ChildProcess, RealSignals) {
  // `exec` makes the signalled process the child itself; no core is written.
  const std::pair<const char*, const char*> cases[] = {
      {"KILL", "signal: killed"},
      {"TERM", "signal: terminated"},
      {"SEGV", "signal: segmentation fault"},
  };
  for (const auto& [name, want] : cases) {
    Expected<ChildProcess> child =
        ChildProcess::Start(Prepared({"bash", "-c", std::string("ulimit -c 0; exec sh -c 'kill -") + name + " $$'"}),
                            ChildProcess::Output::kSeparate);
    ASSERT_TRUE(child) << child.error().Text();
    std::string out, err;
    MaybeError got = child->Finish(out, err);
    ASSERT_TRUE(got) << name;
    EXPECT_EQ(got->Text(), want);
  }
}

TEST(ChildProcess, StartFailuresCarryTheSystemError) {
  PreparedProcess missing{"/nonexistent/prog", {"/nonexistent/prog"}, std::nullopt};
  Expected<ChildProcess> child = ChildProcess::Start(missing, ChildProcess::Output::kSeparate);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().Text(), "fork/exec /nonexistent/prog: no such file or directory");
  EXPECT_EQ(child.error().Errno(), ENOENT);

  PreparedProcess notExecutable{"/etc/passwd", {"passwd"}, std::nullopt};
  Expected<ChildProcess> denied = ChildProcess::Start(notExecutable, ChildProcess::Output::kSeparate);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().Text(), "fork/exec /etc/passwd: permission denied");
}

TEST(ChildProcess, AbandonedChildIsKilledAndReaped) {
  pid_t pid = -1;
  {
    Expected<ChildProcess> child = ChildProcess::Start(Prepared({"sleep", "600"}), ChildProcess::Output::kSeparate);
    ASSERT_TRUE(child) << child.error().Text();
    pid = child->Pid();
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, WNOHANG), 0);  // still running
  }
  // Gone and reaped: no zombie remains to be waited for.
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ChildProcess, StandardInputReadsEndOfFile) {
  Expected<ChildProcess> child =
      ChildProcess::Start(Prepared({"bash", "-c", "cat; echo done"}), ChildProcess::Output::kSeparate);
  ASSERT_TRUE(child);
  std::string out, err;
  EXPECT_FALSE(child->Finish(out, err));
  EXPECT_EQ(out, "done\n");
}

// The hexadecimal mask of a "Sig...:" line of /proc/self/status, as text.
std::string StatusMask(const std::string& status, const std::string& field) {
  const std::size_t at = status.find(field + ":\t");
  if (at == std::string::npos) return "missing";
  return status.substr(at + field.size() + 2, 16);
}

TEST(ChildProcess, StartsWithItsThreeStreamsAloneAndTheSignalsAsAShellWouldGiveThem) {
  // In a forked child of the test: the tool ignores SIGPIPE (and, started
  // under nohup, SIGHUP), handles SIGUSR1 and blocks SIGUSR2 in the thread
  // that starts the child. The child must see SIGPIPE at its default action,
  // SIGHUP still ignored, no signal blocked, and no descriptor but its three
  // standard streams.
  const testing::RunResult child = testing::InFork([]() -> std::string {
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGHUP, SIG_IGN);
    ::signal(SIGUSR1, [](int) {});
    sigset_t usr2;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    ::pthread_sigmask(SIG_BLOCK, &usr2, nullptr);
    // The programs read their own state, as the tool left it to them.
    auto run = [](std::vector<std::string> words) -> std::optional<std::string> {
      Expected<ChildProcess> child = ChildProcess::Start(Prepared(std::move(words)), ChildProcess::Output::kSeparate);
      if (!child) return std::nullopt;
      std::string out, err;
      if (child->Finish(out, err)) return std::nullopt;
      return out;
    };
    const std::optional<std::string> status = run({"grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status"});
    const std::optional<std::string> fds = run({"ls", "-1", "/proc/self/fd"});
    if (!status || !fds) ::_exit(10);
    if (StatusMask(*status, "SigBlk") != "0000000000000000") ::_exit(12);
    // SIGHUP is bit 0.
    if (StatusMask(*status, "SigIgn") != "0000000000000001") ::_exit(13);
    // Beside the three streams: the one ls reads the directory through, and
    // whatever the test itself was started with that is not close-on-exec.
    auto Inheritable = [] {
      std::set<int> fds{0, 1, 2};
      DIR* dir = ::opendir("/proc/self/fd");
      if (dir == nullptr) return std::string("no /proc/self/fd");
      const int own = ::dirfd(dir);
      while (const dirent* e = ::readdir(dir)) {
        const int fd = std::atoi(e->d_name);
        if (e->d_name[0] == '.' || fd <= 2 || fd == own) continue;
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && (flags & FD_CLOEXEC) == 0) fds.insert(fd);
      }
      ::closedir(dir);
      int lsOwn = 3;
      while (fds.count(lsOwn) != 0) ++lsOwn;
      fds.insert(lsOwn);
      std::vector<std::string> names;
      for (int fd : fds) names.push_back(std::to_string(fd));
      std::sort(names.begin(), names.end());  // as ls lists them
      std::string text;
      for (const std::string& name : names) text += name + "\n";
      return text;
    };
    if (*fds != Inheritable()) ::_exit(14);
    return {};
  }, std::chrono::minutes(1));
  ASSERT_FALSE(child.TimedOut);
  ASSERT_EQ(child.Signal, 0);
  EXPECT_EQ(child.ExitStatus, 0) << "10: not run, 12: signals blocked, 13: wrong signals ignored, "
                                    "14: other descriptors open";
}

TEST(ChildProcess, GetsTheCallersSignalsMaskAndSoftLimitsNotTheTools) {
  // In a forked child of the test, the caller's state: SIGCHLD and SIGHUP
  // ignored, SIGUSR1 blocked, a soft limit of 1000 open files. After the
  // take-over the tool has SIGCHLD at its default action and nothing
  // blocked; it then ignores SIGPIPE, blocks SIGUSR2 and raises its own
  // open-file limit, as a run does. The child must get the caller's state
  // back, with SIGPIPE at its default action.
  const testing::RunResult child = testing::InFork([]() -> std::string {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_max <= 1000) ::_exit(9);
    ::signal(SIGCHLD, SIG_IGN);
    ::signal(SIGHUP, SIG_IGN);
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
    files.rlim_cur = 1000;
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0) ::_exit(9);

    TakeOverCallerState();
    struct sigaction chld {};
    ::sigaction(SIGCHLD, nullptr, &chld);
    sigset_t mask;
    ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    if (chld.sa_handler != SIG_DFL || sigismember(&mask, SIGUSR1) == 1) ::_exit(11);

    ::signal(SIGPIPE, SIG_IGN);
    sigset_t usr2;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    ::pthread_sigmask(SIG_BLOCK, &usr2, nullptr);
    files.rlim_cur = files.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0) ::_exit(9);

    auto run = [](std::vector<std::string> words) -> std::optional<std::string> {
      Expected<ChildProcess> child = ChildProcess::Start(Prepared(std::move(words)), ChildProcess::Output::kSeparate);
      if (!child) return std::nullopt;
      std::string out, err;
      if (child->Finish(out, err)) return std::nullopt;
      return out;
    };
    const std::optional<std::string> status = run({"grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status"});
    const std::optional<std::string> limit = run({"bash", "-c", "ulimit -Sn"});
    if (!status || !limit) ::_exit(10);
    // SIGUSR1 is bit 9; SIGHUP bit 0 and SIGCHLD bit 16.
    if (StatusMask(*status, "SigBlk") != "0000000000000200") ::_exit(12);
    if (StatusMask(*status, "SigIgn") != "0000000000010001") ::_exit(13);
    if (*limit != "1000\n") ::_exit(14);
    return {};
  }, std::chrono::minutes(1));
  ASSERT_FALSE(child.TimedOut);
  ASSERT_EQ(child.Signal, 0);
  EXPECT_EQ(child.ExitStatus, 0) << "9: no limit to lower, 10: not run, 11: the tool kept the caller's SIGCHLD or "
                                    "mask, 12: wrong signals blocked, 13: wrong signals ignored, 14: wrong limit";
}

TEST(ChildProcess, ExtraEnvironmentReplacesAndAddsToTheTools) {
  ASSERT_NE(::getenv("PATH"), nullptr);
  PreparedProcess process = Prepared({"env"});
  process.ExtraEnv = {"HOME=/extra/home", "ORVEL_CHILD_EXTRA=a=b"};
  Expected<ChildProcess> child = ChildProcess::Start(process, ChildProcess::Output::kSeparate);
  ASSERT_TRUE(child);
  std::string out, err;
  EXPECT_FALSE(child->Finish(out, err));
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(out.substr(start, end - start));
  }
  auto count = [&](const std::string& prefix) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  };
  EXPECT_EQ(count("HOME="), 1) << out;
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "HOME=/extra/home"), 1) << out;
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "ORVEL_CHILD_EXTRA=a=b"), 1) << out;
  // The rest is the tool's own.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string("PATH=") + ::getenv("PATH")), 1) << out;
}

TEST(ChildProcess, StandardStreamsClosedInTheTool) {
  // With the tool's own standard input closed, a new pipe may be numbered 0;
  // the child's redirections must still get the right ends.
  const int saved = ::dup(0);
  ASSERT_GE(saved, 0);
  ::close(0);
  Expected<ChildProcess> child =
      ChildProcess::Start(Prepared({"bash", "-c", "echo out; echo err >&2"}), ChildProcess::Output::kSeparate);
  ::dup2(saved, 0);
  ::close(saved);
  ASSERT_TRUE(child) << child.error().Text();
  std::string out, err;
  EXPECT_FALSE(child->Finish(out, err));
  EXPECT_EQ(out, "out\n");
  EXPECT_EQ(err, "err\n");
}

// Runs `body` in a child process that has a terminal of its own as its
// controlling terminal (forkpty), and returns what it reports (its standard
// output, which is that terminal). A child that runs over a minute is killed.
std::string WithControllingTerminal(const std::function<std::string()>& body) {
  testing::ForkOptions terminal;
  terminal.Terminal = true;
  testing::ForkedChild child([&] { return body() + "\n"; }, terminal);
  const std::string got =
      child.Wait(std::chrono::minutes(1), [](const std::string& sofar) { return sofar.find('\n') != std::string::npos; })
          .Stdout;
  const std::size_t end = got.find_last_not_of("\r\n");
  return end == std::string::npos ? got : got.substr(0, end + 1);
}

TEST(ChildProcess, LeadsASessionWithoutTheToolsTerminal) {
  // The tool runs on a terminal; its child must not be able to open it (ssh
  // would ask for a password there), and must lead its own session and
  // group (the terminal's signals then reach the tool alone).
  const std::string report = WithControllingTerminal([] {
    if (::open("/dev/tty", O_RDWR | O_CLOEXEC) < 0) return std::string("the tool has no terminal");
    Expected<ChildProcess> child = ChildProcess::Start(
        Prepared({"bash", "-c",
                  "if { exec 3</dev/tty; } 2>/dev/null; then echo terminal; else echo no-terminal; fi; "
                  "read -r -a f < /proc/$$/stat; echo $$ ${f[4]} ${f[5]} ${f[6]}"}),
        ChildProcess::Output::kSeparate);
    if (!child) return child.error().Text();
    const pid_t pid = child->Pid();
    std::string out, err;
    MaybeError result = child->Finish(out, err);
    if (result) return result->Text() + ": " + err;
    // pid, group, session, terminal number
    const std::string p = std::to_string(pid);
    return out == "no-terminal\n" + p + " " + p + " " + p + " 0\n" ? std::string("OK") : "child saw: " + out;
  });
  EXPECT_EQ(report, "OK");
}

// A group in a fixture, so that a held leader is reaped whatever the test's
// outcome.
class ChildGroupTest : public ::testing::Test {
 protected:
  void TearDown() override { group_.ReapHeldLeader(); }
  ChildGroup group_;
};

TEST_F(ChildGroupTest, InterruptBeforeStartReachesTheChildAtOnceAndHoldsItsLeader) {
  group_.Interrupt(SIGTERM);
  Expected<ChildProcess> child =
      ChildProcess::Start(Prepared({"sleep", "600"}), ChildProcess::Output::kSeparate, &group_);
  ASSERT_TRUE(child) << child.error().Text();
  const pid_t pid = child->Pid();
  std::string out, err;
  MaybeError result = child->Finish(out, err);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->Text(), "signal: terminated");
  EXPECT_EQ(child->InterruptedBy(), SIGTERM);
  // Ended but unreaped: the group id stays reserved until the group is let go.
  EXPECT_EQ(group_.HeldLeader(), pid);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT), 0);
  EXPECT_EQ(info.si_pid, pid);
  group_.ReapHeldLeader();
  EXPECT_EQ(group_.HeldLeader(), 0);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1);
}

TEST_F(ChildGroupTest, InterruptReachesTheWholeGroupAndAStoppedChild) {
  testing::TempDir tmp;
  const std::string ready = tmp.Path() + "/ready";
  // The leader stops itself; the background sleep is a member of its group.
  Expected<ChildProcess> child =
      ChildProcess::Start(Prepared({"bash", "-c", "sleep 600 & touch '" + ready + "'; kill -STOP $$; wait"}),
                          ChildProcess::Output::kSeparate, &group_);
  ASSERT_TRUE(child) << child.error().Text();
  for (int i = 0; i < 6000 && ::access(ready.c_str(), F_OK) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  group_.Interrupt(SIGTERM);
  std::string out, err;
  MaybeError result = child->Finish(out, err);  // end of file only once the sleep has gone too
  ASSERT_TRUE(result);
  EXPECT_EQ(result->Text(), "signal: terminated");
  EXPECT_EQ(child->InterruptedBy(), SIGTERM);
}

TEST_F(ChildGroupTest, RunThatEndedBeforeTheInterruptKeepsItsResult) {
  Expected<ChildProcess> child =
      ChildProcess::Start(Prepared({"bash", "-c", "echo done; exit 3"}), ChildProcess::Output::kSeparate, &group_);
  ASSERT_TRUE(child);
  std::string out, err;
  MaybeError result = child->Finish(out, err);
  group_.Interrupt(SIGTERM);  // too late: nothing to signal, nothing held
  ASSERT_TRUE(result);
  EXPECT_EQ(result->Text(), "exit status 3");
  EXPECT_EQ(child->InterruptedBy(), 0);
  EXPECT_EQ(group_.HeldLeader(), 0);
  EXPECT_EQ(out, "done\n");
}

TEST(ChildProcess, AbandonedDrainKeepsWhatThePipesHeld) {
  // A process that leaves the child's session keeps the child's output open
  // for ever; once told to abandon, Finish reads what is there and returns.
  testing::TempDir tmp;
  const std::string pidFile = tmp.Path() + "/escaped.pid";
  Expected<ChildProcess> child =
      ChildProcess::Start(Prepared({"bash", "-c",
                                    "echo before; echo warn >&2; setsid sleep 600 & echo $! > '" + pidFile +
                                        ".tmp'; mv '" + pidFile + ".tmp' '" + pidFile + "'"}),
                          ChildProcess::Output::kSeparate);
  ASSERT_TRUE(child) << child.error().Text();
  for (int i = 0; i < 6000 && testing::ReadFileOrEmpty(pidFile).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string escaped = testing::ReadFileOrEmpty(pidFile);
  ASSERT_FALSE(escaped.empty());
  operating::UniqueFd abandon(::eventfd(1, EFD_CLOEXEC));
  ASSERT_TRUE(abandon.Valid());
  std::string out, err;
  MaybeError result = child->Finish(out, err, abandon.Get());
  ::kill(std::stoi(escaped), SIGKILL);
  EXPECT_FALSE(result) << result->Text();
  EXPECT_EQ(out, "before\n");
  EXPECT_EQ(err, "warn\n");
}

}  // namespace
}  // namespace orvel::cluster
