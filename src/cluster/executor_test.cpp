#include "cluster/executor.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>

#include "support/run.h"

namespace orvel::cluster {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

ShellCommand Bash(const std::string& text) { return NewShellCommand(ON_HOSTS, -2, "localhost", {"bash", "-c", text}); }

// No child of this process is left, running or unreaped.
bool NoChildrenLeft() {
  int status = 0;
  return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

// Runs `body` in a forked child process (for settings that must not leak into
// the test process: resource limits, another user) and returns its report,
// the empty text for success. A child that runs over `timeout` is killed.
std::string InChild(const std::function<std::string()>& body, std::chrono::seconds timeout) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe2 failed";
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(fds[0]);
    std::string report;
    try {
      report = body();
    } catch (const std::exception& e) {
      report = std::string("exception: ") + e.what();
    }
    if (report.empty()) report = "OK";
    std::size_t done = 0;
    while (done < report.size()) {
      ssize_t n = ::write(fds[1], report.data() + done, report.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string report;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timedOut = false;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    report.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut) return "child timed out; so far: " + report;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child ended abnormally; report: " + report;
  return report == "OK" ? std::string() : report;
}

TEST(Executor, EmptyList) {
  MZDBExecutor executor;
  std::vector<ShellCommand> none;
  RemoteOutput out = executor.ExecuteClusterCommand(ON_HOSTS, none);
  EXPECT_EQ(out.Scope, ON_HOSTS);
  EXPECT_EQ(out.NumErrors, 0);
  EXPECT_TRUE(out.Commands.empty());
  EXPECT_THAT(out.FailedCommands, IsEmpty());
}

TEST(Executor, ResultsOfEachKind) {
  MZDBExecutor executor;
  std::vector<ShellCommand> list = {
      Bash("echo out; echo err >&2; exit 3"),
      NewShellCommand(ON_HOSTS, 4, "", {"no-such-program-for-orvel", "x"}),
      Bash("echo warning >&2"),
      Bash("kill -KILL $$"),
      NewShellCommand(ON_HOSTS, -2, "h", {"/nonexistent/program"}),
  };
  RemoteOutput out = executor.ExecuteClusterCommand(INCLUDE_MASTER | ON_LOCAL, list);
  EXPECT_EQ(out.Scope, INCLUDE_MASTER | ON_LOCAL);
  EXPECT_EQ(out.Commands.data(), list.data());  // the caller's list, not a copy
  EXPECT_EQ(out.NumErrors, 4);
  EXPECT_THAT(out.FailedCommands, ElementsAre(&list[0], &list[1], &list[3], &list[4]));

  ASSERT_TRUE(list[0].Error);
  EXPECT_EQ(list[0].Error->Text(), "exit status 3");
  EXPECT_EQ(list[0].Stdout, "out\n");
  EXPECT_EQ(list[0].Stderr, "err\n");

  ASSERT_TRUE(list[1].Error);
  EXPECT_EQ(list[1].Error->Text(), "exec: \"no-such-program-for-orvel\": executable file not found in $PATH");
  EXPECT_EQ(list[1].Stdout, "");
  EXPECT_EQ(list[1].Stderr, "");

  // Exit status 0 is success even with error output, which is kept.
  EXPECT_FALSE(list[2].Error);
  EXPECT_EQ(list[2].Stderr, "warning\n");

  ASSERT_TRUE(list[3].Error);
  EXPECT_EQ(list[3].Error->Text(), "signal: killed");

  ASSERT_TRUE(list[4].Error);
  EXPECT_EQ(list[4].Error->Text(), "fork/exec /nonexistent/program: no such file or directory");
  EXPECT_TRUE(NoChildrenLeft());
}

TEST(Executor, FailedCommandsKeepListOrderWhateverFinishesFirst) {
  testing::TempDir tmp;
  const std::string flag = tmp.Path() + "/third-finished";
  // The second fails only once the third has been collected, so the third
  // surely finishes first.
  std::vector<ShellCommand> list = {
      Bash("exit 0"),
      Bash("for i in $(seq 6000); do [ -e '" + flag + "' ] && exit 4; sleep 0.01; done; exit 99"),
      Bash("echo third >&2; exit 5"),
  };
  std::vector<std::size_t> order;
  RunObserver observer;
  observer.Finished = [&](std::size_t i) {
    order.push_back(i);
    if (i == 2) testing::WriteFileOrDie(flag, "");
  };
  const std::int64_t numErrors = RunInParallel(list, observer);
  ASSERT_EQ(order.size(), 3u);
  EXPECT_LT(std::find(order.begin(), order.end(), 2), std::find(order.begin(), order.end(), 1));
  RemoteOutput out = NewRemoteOutput(ON_HOSTS, numErrors, list);
  EXPECT_EQ(out.NumErrors, 2);
  EXPECT_THAT(out.FailedCommands, ElementsAre(&list[1], &list[2]));
  EXPECT_EQ(list[1].Error->Text(), "exit status 4");
  EXPECT_EQ(list[2].Error->Text(), "exit status 5");
  EXPECT_EQ(list[2].Stderr, "third\n");
}

TEST(Executor, LargeOutputOnBothStreams) {
  // Standard error is filled first: reading one stream after the other would
  // leave the child blocked on a full pipe forever.
  constexpr std::size_t kSize = 50 * 1024 * 1024;
  std::vector<ShellCommand> list = {
      Bash("yes 0123456789abcdef | head -c " + std::to_string(kSize) + " >&2; yes fedcba | head -c " +
           std::to_string(kSize)),
  };
  MZDBExecutor executor;
  RemoteOutput out = executor.ExecuteClusterCommand(ON_HOSTS, list);
  EXPECT_EQ(out.NumErrors, 0);
  ASSERT_EQ(list[0].Stderr.size(), kSize);
  ASSERT_EQ(list[0].Stdout.size(), kSize);
  auto repeated = [](const std::string& line, std::size_t size) {
    std::string text;
    text.reserve(size + line.size());
    while (text.size() < size) text += line;
    text.resize(size);
    return text;
  };
  EXPECT_TRUE(list[0].Stderr == repeated("0123456789abcdef\n", kSize));
  EXPECT_TRUE(list[0].Stdout == repeated("fedcba\n", kSize));
}

TEST(Executor, OutputIsKeptByteForByte) {
  std::string longLine(3 * 1024 * 1024, 'x');
  std::vector<ShellCommand> list = {
      Bash("printf 'a\\0b\\nno final line feed'; printf '\\0\\0' >&2"),
      Bash("head -c " + std::to_string(longLine.size()) + " /dev/zero | tr '\\0' x"),
  };
  MZDBExecutor executor;
  (void)executor.ExecuteClusterCommand(ON_HOSTS, list);
  EXPECT_EQ(list[0].Stdout, std::string("a\0b\nno final line feed", 22));
  EXPECT_EQ(list[0].Stderr, std::string("\0\0", 2));
  EXPECT_EQ(list[1].Stdout, longLine);
}

class BackgroundChild : public ::testing::Test {
 protected:
  void TearDown() override {
    const std::string pid = testing::ReadFileOrEmpty(pidFile_);
    if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
  }
  testing::TempDir tmp_;
  std::string pidFile_ = tmp_.Path() + "/sleeper.pid";
};

TEST_F(BackgroundChild, HoldsOnlyItsOwnCommandOpen) {
  // The first command leaves a background process that keeps the command's
  // output open; the others must not inherit its pipes, nor it theirs, so
  // they all finish while it still runs. It is killed once they have.
  constexpr int kOthers = 50;
  std::vector<ShellCommand> list = {
      Bash("sleep 120 & echo $! > '" + pidFile_ + ".tmp'; mv '" + pidFile_ + ".tmp' '" + pidFile_ + "'; echo started")};
  for (int i = 0; i < kOthers; ++i) {
    list.push_back(Bash("for i in $(seq 3000); do [ -s '" + pidFile_ + "' ] && break; sleep 0.01; done; echo " +
                        std::to_string(i)));
  }
  int othersDone = 0;
  bool sleeperAliveForAll = true;
  std::vector<std::size_t> order;
  RunObserver observer;
  observer.Finished = [&](std::size_t i) {
    order.push_back(i);
    if (i == 0) return;
    const std::string pidText = testing::ReadFileOrEmpty(pidFile_);
    const pid_t pid = pidText.empty() ? -1 : std::stoi(pidText);
    if (pid <= 0 || ::kill(pid, 0) != 0) sleeperAliveForAll = false;
    if (++othersDone == kOthers && pid > 0) ::kill(pid, SIGKILL);
  };
  EXPECT_EQ(RunInParallel(list, observer), 0);
  EXPECT_TRUE(sleeperAliveForAll);
  ASSERT_EQ(order.size(), list.size());
  EXPECT_EQ(order.back(), 0u);
  EXPECT_EQ(list[0].Stdout, "started\n");
  for (int i = 0; i < kOthers; ++i) EXPECT_EQ(list[i + 1].Stdout, std::to_string(i) + "\n");
}

TEST(Executor, TwoThousandCommandsUnderASoftLimitOf1024) {
  constexpr int kCommands = 2000;
  std::string report = InChild(
      [] {
        rlimit limit;
        if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::string("getrlimit failed");
        // Root may widen a tight hard limit, so that the soft one is the
        // limit under test.
        if (limit.rlim_max < 16384) limit.rlim_max = 16384;
        limit.rlim_cur = 1024;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::string("setrlimit failed");
        std::vector<ShellCommand> list;
        for (int i = 0; i < kCommands; ++i) {
          list.push_back(NewShellCommand(
              ON_HOSTS, -2, "", {"sh", "-c", "sleep 2; echo out-$1; echo err-$1 >&2", "sh", std::to_string(i)}));
        }
        MZDBExecutor executor;
        RemoteOutput out = executor.ExecuteClusterCommand(ON_HOSTS, list);
        for (int i = 0; i < kCommands; ++i) {
          const ShellCommand& c = list[i];
          if (c.Error) return "command " + std::to_string(i) + ": " + c.Error->Text();
          if (c.Stdout != "out-" + std::to_string(i) + "\n" || c.Stderr != "err-" + std::to_string(i) + "\n") {
            return "command " + std::to_string(i) + " has output " + c.Stdout + " / " + c.Stderr;
          }
        }
        if (out.NumErrors != 0) return std::string("NumErrors is not 0");
        if (!NoChildrenLeft()) return std::string("children left behind");
        return std::string();
      },
      std::chrono::seconds(600));
  EXPECT_EQ(report, "");
}

TEST(Executor, OpenFileLimitIsRaisedToTheHardLimit) {
  std::string report = InChild(
      [] {
        rlimit limit;
        if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::string("getrlimit failed");
        if (limit.rlim_max < 4096) limit.rlim_max = 4096;
        limit.rlim_cur = 1024;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::string("setrlimit failed");
        RaiseOpenFileLimit();
        rlimit now;
        getrlimit(RLIMIT_NOFILE, &now);
        if (now.rlim_cur != limit.rlim_max || now.rlim_max != limit.rlim_max) {
          return "soft limit " + std::to_string(now.rlim_cur) + ", hard " + std::to_string(now.rlim_max);
        }
        return std::string();
      },
      std::chrono::seconds(60));
  EXPECT_EQ(report, "");
}

TEST(Executor, ProcessLimitFailsSomeCommandsOnly) {
  // Root is not bound by RLIMIT_NPROC, so the run happens as a user id of its
  // own (no other process shares it) with room for a few dozen tasks.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to a throwaway user id";
  const uid_t uid = 200000 + static_cast<uid_t>(::getpid() % 100000);
  std::string report = InChild(
      [uid] {
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) return std::string("setuid");
        rlimit limit{40, 40};
        if (setrlimit(RLIMIT_NPROC, &limit) != 0) return std::string("setrlimit failed");
        std::vector<ShellCommand> list;
        for (int i = 0; i < 100; ++i) list.push_back(NewShellCommand(ON_HOSTS, -2, "", {"sleep", "1"}));
        MZDBExecutor executor;
        RemoteOutput out = executor.ExecuteClusterCommand(ON_HOSTS, list);
        int failed = 0;
        for (const ShellCommand& c : list) {
          if (!c.Error) continue;
          ++failed;
          const std::string& text = c.Error->Text();
          if (text != "start worker thread: resource temporarily unavailable" &&
              text != "fork/exec " + c.Command.Path + ": resource temporarily unavailable") {
            return "unexpected error: " + text;
          }
        }
        if (failed == 0) return std::string("the limit stopped nothing");
        if (failed == 100) return std::string("nothing ran");
        if (out.NumErrors != failed) return std::string("NumErrors does not count the failures");
        if (!NoChildrenLeft()) return std::string("children left behind");
        return std::string();
      },
      std::chrono::seconds(300));
  EXPECT_EQ(report, "");
}

TEST(Executor, ManySmallRunsDoNotHang) {
  std::string report = InChild(
      [] {
        MZDBExecutor executor;
        for (int round = 0; round < 500; ++round) {
          std::vector<ShellCommand> list(64, NewShellCommand(ON_HOSTS, -2, "", {"true"}));
          RemoteOutput out = executor.ExecuteClusterCommand(ON_HOSTS, list);
          if (out.NumErrors != 0) {
            return "round " + std::to_string(round) + ": " + out.FailedCommands[0]->Error->Text();
          }
        }
        return NoChildrenLeft() ? std::string() : std::string("children left behind");
      },
      std::chrono::seconds(600));
  EXPECT_EQ(report, "");
}

TEST(Executor, LocalCommandInterleavesBothStreams) {
  MZDBExecutor executor;
  LocalOutput out = executor.ExecuteLocalCommand("echo one; echo two >&2; echo three; echo four >&2");
  EXPECT_FALSE(out.Error);
  EXPECT_EQ(out.Output, "one\ntwo\nthree\nfour\n");

  out = executor.ExecuteLocalCommand("echo partial; echo oops >&2; exit 7");
  ASSERT_TRUE(out.Error);
  EXPECT_EQ(out.Error->Text(), "exit status 7");
  EXPECT_EQ(out.Output, "partial\noops\n");
}

TEST(Executor, ObserverFailureStillCollectsEveryCommand) {
  std::vector<ShellCommand> list(8, Bash("echo x"));
  RunObserver observer;
  observer.Finished = [](std::size_t) { throw std::runtime_error("observer failed"); };
  EXPECT_THROW(RunInParallel(list, observer), std::runtime_error);
  for (const ShellCommand& c : list) EXPECT_EQ(c.Stdout, "x\n");
  EXPECT_TRUE(NoChildrenLeft());
}

}  // namespace
}  // namespace orvel::cluster
