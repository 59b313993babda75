#include "cluster/executor.h"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "cluster/status_line.h"
#include "operating/sanitizers.h"
#include "support/log_capture.h"
#include "support/run.h"

namespace orvel::cluster {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::InChild;

ShellCommand Bash(const std::string& text) { return NewShellCommand(ON_HOSTS, -2, "localhost", {"bash", "-c", text}); }

// No child of this process is left, running or unreaped.
bool NoChildrenLeft() {
  int status = 0;
  return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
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
      // One argument longer than the system takes (MAX_ARG_STRLEN, 128 KiB).
      NewShellCommand(ON_HOSTS, -2, "h", {"true", std::string(200000, 'x')}),
      NewShellCommand(ON_HOSTS, -2, "h", {"/etc/passwd"}),
  };
  RemoteOutput out = executor.ExecuteClusterCommand(INCLUDE_MASTER | ON_LOCAL, list);
  EXPECT_EQ(out.Scope, INCLUDE_MASTER | ON_LOCAL);
  EXPECT_EQ(out.Commands.data(), list.data());  // the caller's list, not a copy
  EXPECT_EQ(out.NumErrors, 6);
  EXPECT_THAT(out.FailedCommands, ElementsAre(&list[0], &list[1], &list[3], &list[4], &list[5], &list[6]));

  ASSERT_TRUE(list[0].Error);
  EXPECT_EQ(list[0].Error->Text(), "exit status 3");
  EXPECT_EQ(list[0].Stdout, "out\n");
  EXPECT_EQ(list[0].Stderr, "err\n");

  // A command that could not be started says why in its standard error.
  ASSERT_TRUE(list[1].Error);
  EXPECT_EQ(list[1].Error->Text(), "exec: \"no-such-program-for-orvel\": executable file not found in $PATH");
  EXPECT_EQ(list[1].Stdout, "");
  EXPECT_EQ(list[1].Stderr, list[1].Error->Text());

  // Exit status 0 is success even with error output, which is kept.
  EXPECT_FALSE(list[2].Error);
  EXPECT_EQ(list[2].Stderr, "warning\n");

  ASSERT_TRUE(list[3].Error);
  EXPECT_EQ(list[3].Error->Text(), "signal: killed");

  const std::pair<std::size_t, std::string> unstarted[] = {
      {4, "fork/exec /nonexistent/program: no such file or directory"},
      {5, "fork/exec " + list[5].Command.Path + ": argument list too long"},
      {6, "fork/exec /etc/passwd: permission denied"},
  };
  for (const auto& [i, text] : unstarted) {
    ASSERT_TRUE(list[i].Error) << i;
    EXPECT_EQ(list[i].Error->Text(), text);
    EXPECT_EQ(list[i].Stdout, "");
    EXPECT_EQ(list[i].Stderr, text);
  }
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

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"), -1 when missing.
long StatusKiB(const std::string& field) {
  std::istringstream in(testing::ReadFileOrEmpty("/proc/self/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

TEST(OutputBounds, LateErrorLineIsKeptAfterAFloodUsedUpTheRunBudget) {
  testing::TempDir tmp;
  const std::string flag = tmp.Path() + "/flood-done";
  std::vector<ShellCommand> list = {
      Bash("head -c 1000000 /dev/zero | tr '\\0' f"),
      // Writes only once the flood has been collected, so the budget is
      // surely gone by then.
      Bash("for i in $(seq 6000); do [ -e '" + flag + "' ] && break; sleep 0.01; done; echo 'late error' >&2; exit 1"),
      Bash("echo small"),
  };
  ParallelRunOptions options;
  options.StatusFd = -1;
  options.Limits.StreamLimit = 1 << 20;
  options.Limits.RunBudget = 20000;
  options.Limits.StreamReserve = 1000;  // 6 streams: 6000 reserved, 14000 shared
  options.Observer.Finished = [&](std::size_t i) {
    if (i == 0) testing::WriteFileOrDie(flag, "");
  };
  const ParallelRunResult run = RunCommands(list, options);
  EXPECT_EQ(list[0].Stdout, std::string(15000, 'f'));
  EXPECT_FALSE(list[0].Error);
  EXPECT_EQ(list[1].Stderr, "late error\n");
  ASSERT_TRUE(list[1].Error);
  EXPECT_EQ(list[1].Error->Text(), "exit status 1");
  EXPECT_EQ(list[2].Stdout, "small\n");
  EXPECT_THAT(run.Dropped, ElementsAre(DroppedOutput{0, DroppedOutput::Stream::kStdout, 15000, 1000000 - 15000}));
}

TEST(OutputBounds, PerStreamLimitCutsEachStreamApart) {
  std::vector<ShellCommand> list = {
      Bash("head -c 5000 /dev/zero | tr '\\0' o; head -c 300 /dev/zero | tr '\\0' e >&2; exit 2"),
  };
  ParallelRunOptions options;
  options.StatusFd = -1;
  options.Limits.StreamLimit = 1000;
  const ParallelRunResult run = RunCommands(list, options);
  EXPECT_EQ(list[0].Stdout, std::string(1000, 'o'));
  EXPECT_EQ(list[0].Stderr, std::string(300, 'e'));
  ASSERT_TRUE(list[0].Error);
  EXPECT_EQ(list[0].Error->Text(), "exit status 2");
  EXPECT_THAT(run.Dropped, ElementsAre(DroppedOutput{0, DroppedOutput::Stream::kStdout, 1000, 4000}));
}

TEST(OutputBounds, BytesPastTheLimitAreReadWithoutGrowingMemory) {
  // 512 MiB through the pipe against a limit of 1 MiB: the writer is never
  // blocked (it ends), and the peak resident size of the process that reads
  // grows by about the limit, not by what was written.
  std::string report = InChild(
      [] {
        // Resets VmHWM to the present resident size.
        {
          std::ofstream clear("/proc/self/clear_refs");
          clear << "5";
        }
        const long before = StatusKiB("VmRSS");
        std::vector<ShellCommand> list = {
            NewShellCommand(ON_HOSTS, -2, "", {"head", "-c", "536870912", "/dev/zero"}),
            NewShellCommand(ON_HOSTS, -2, "", {"env", "head", "-c", "536870912", "/dev/zero"}),
            Bash("echo other >&2; exit 3"),
        };
        ParallelRunOptions options;
        options.StatusFd = -1;
        options.Limits.StreamLimit = 1 << 20;
        const ParallelRunResult run = RunCommands(list, options);
        const long grown = StatusKiB("VmHWM") - before;
        for (std::size_t i = 0; i < 2; ++i) {
          if (list[i].Error) return "command " + std::to_string(i) + ": " + list[i].Error->Text();
          if (list[i].Stdout != std::string(1 << 20, '\0')) return "command " + std::to_string(i) + " kept the wrong text";
        }
        if (list[2].Stderr != "other\n") return "the other command's output is " + list[2].Stderr;
        if (run.Dropped.size() != 2 || run.Dropped[0].Dropped != 536870912u - (1u << 20) ||
            run.Dropped[1].Dropped != run.Dropped[0].Dropped) {
          return std::string("dropped bytes not counted");
        }
        // Two kept megabytes, each for a moment twice while its text is put
        // together, and the run's threads: far below the bytes written.
        if (StatusKiB("VmHWM") < 0 || grown > 32 * 1024) return "peak grew by " + std::to_string(grown) + " KiB";
        return std::string();
      },
      std::chrono::seconds(300));
  EXPECT_EQ(report, "");
}

TEST(OutputBounds, KeptOutputCostsAboutItsOwnSize) {
#if defined(ORVEL_ASAN) || defined(ORVEL_TSAN)
  GTEST_SKIP() << "the sanitizer's own allocator and shadow memory make the figures meaningless";
#endif
  // 200 commands writing 100 KiB each, after a warm-up run of as many that
  // write nothing (thread stacks and allocator arenas are then in place):
  // the run's peak grows by the kept bytes, not by text grown in doubling
  // steps or pieces kept beside the finished texts.
  std::string report = InChild(
      [] {
        constexpr int kCommands = 200;
        constexpr std::size_t kEach = 100 * 1024;
        ParallelRunOptions options;
        options.StatusFd = -1;
        std::vector<ShellCommand> warm(kCommands, NewShellCommand(ON_HOSTS, -2, "", {"true"}));
        if (RunCommands(warm, options).NumErrors != 0) return std::string("the warm-up failed");
        {
          std::ofstream clear("/proc/self/clear_refs");
          clear << "5";
        }
        const long before = StatusKiB("VmRSS");
        std::vector<ShellCommand> list(kCommands,
                                       NewShellCommand(ON_HOSTS, -2, "", {"head", "-c", std::to_string(kEach), "/dev/zero"}));
        if (RunCommands(list, options).NumErrors != 0) return std::string("the run failed");
        const long grownKiB = StatusKiB("VmHWM") - before;
        for (const ShellCommand& c : list) {
          if (c.Stdout.size() != kEach) return "kept " + std::to_string(c.Stdout.size()) + " bytes";
        }
        const double keptKiB = kCommands * kEach / 1024.0;
        if (grownKiB > 1.15 * keptKiB) {
          return "peak grew by " + std::to_string(grownKiB) + " KiB for " + std::to_string(keptKiB) + " KiB kept";
        }
        return std::string();
      },
      std::chrono::seconds(300));
  EXPECT_EQ(report, "");
}

TEST(OutputBounds, DroppedOutputTexts) {
  ShellCommand host = Bash("true");
  host.Host = "sdw1";
  ShellCommand content = NewShellCommand(ON_SEGMENTS, 7, "", {"true"});
  ShellCommand local = NewShellCommand(0, -2, "", {"true"});
  using Stream = DroppedOutput::Stream;
  EXPECT_EQ(DroppedOutputText(host, {0, Stream::kStdout, 67108864, 1234}),
            "sdw1: 1234 bytes of standard output dropped after the first 67108864");
  EXPECT_EQ(DroppedOutputText(content, {0, Stream::kStderr, 4096, 1}),
            "content 7: 1 bytes of standard error dropped after the first 4096");
  EXPECT_EQ(DroppedOutputText(local, {0, Stream::kCombined, 10, 20}),
            "local command: 20 bytes of output dropped after the first 10");
}

TEST(OutputBounds, ExecutorLogsWhatItDroppedAndKeepsTheDefaultLimit) {
  testing::LogCapture log(mzlog::LOGINFO, mzlog::LOGDEBUG);
  std::vector<ShellCommand> list = {Bash("head -c 70000000 /dev/zero; echo fine >&2")};
  list[0].Host = "sdw3";
  MZDBExecutor executor;
  RemoteOutput out = executor.ExecuteClusterCommand(ON_HOSTS, list);
  EXPECT_EQ(out.NumErrors, 0);
  EXPECT_EQ(list[0].Stdout.size(), kDefaultStreamLimit);
  EXPECT_EQ(list[0].Stderr, "fine\n");
  EXPECT_EQ(log.File(), "sdw3: " + std::to_string(70000000 - kDefaultStreamLimit) +
                            " bytes of standard output dropped after the first 67108864\n");
  EXPECT_EQ(log.Stdout(), "");
  EXPECT_EQ(log.Stderr(), "");

  LocalOutput local = executor.ExecuteLocalCommand("head -c 67108870 /dev/zero");
  EXPECT_EQ(local.Output.size(), kDefaultStreamLimit);
  EXPECT_EQ(log.File(), "sdw3: " + std::to_string(70000000 - kDefaultStreamLimit) +
                            " bytes of standard output dropped after the first 67108864\n"
                            "local command: 6 bytes of output dropped after the first 67108864\n");
}

// Under a limit on the address space (ulimit -v) that leaves the run
// between 40 and 250 MiB, a host that writes 300 MB and then its error line
// keeps its exit status and that line, its standard output is a prefix that
// the log accounts for, and its command runs to its end: the bounds give
// way to the limit, an allocation that fails is a bound, never the host's
// failure.
TEST(OutputBounds, AddressSpaceLimitCostsNoHostItsResult) {
#if defined(ORVEL_ASAN) || defined(ORVEL_TSAN)
  GTEST_SKIP() << "the sanitizer reserves terabytes of address space: no limit on it can be set";
#endif
  for (const long extraMiB : {250L, 160L, 100L, 40L}) {
    SCOPED_TRACE(std::to_string(extraMiB) + " MiB beyond what the process maps");
    std::string report = InChild(
        [extraMiB] {
          const long sizeKiB = StatusKiB("VmSize");
          if (sizeKiB <= 0) return std::string("no VmSize");
          rlimit space{};
          space.rlim_cur = space.rlim_max = static_cast<rlim_t>(sizeKiB + extraMiB * 1024) * 1024;
          if (::setrlimit(RLIMIT_AS, &space) != 0) return std::string("setrlimit failed");
          constexpr std::uint64_t kWritten = 300000000;
          std::vector<ShellCommand> list = {
              Bash("head -c " + std::to_string(kWritten) + " /dev/zero; echo 'disk full on /data' >&2; exit 3"),
              Bash("echo ok"),
          };
          ParallelRunOptions options;
          options.StatusFd = -1;
          const ParallelRunResult run = RunCommands(list, options);
          std::string problems;
          if (!list[0].Error || list[0].Error->Text() != "exit status 3") {
            problems += "error: " + (list[0].Error ? list[0].Error->Text() : std::string("none")) + "; ";
          }
          if (list[0].Stderr != "disk full on /data\n") problems += "standard error: " + list[0].Stderr.substr(0, 200) + "; ";
          if (list[0].Stdout.empty() || list[0].Stdout.find_first_not_of('\0') != std::string::npos) {
            problems += "standard output of " + std::to_string(list[0].Stdout.size()) + " bytes is not a prefix; ";
          }
          if (run.Dropped.size() != 1 || run.Dropped[0].Index != 0 ||
              run.Dropped[0].Kept != list[0].Stdout.size() || run.Dropped[0].Kept + run.Dropped[0].Dropped != kWritten) {
            problems += "dropped bytes not accounted for; ";
          }
          if (list[1].Error || list[1].Stdout != "ok\n") problems += "the other command did not succeed; ";
          return problems;
        },
        std::chrono::seconds(300));
    EXPECT_EQ(report, "");
  }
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

TEST(Executor, ProcessLimitIsRaisedToTheHardLimit) {
  std::string report = InChild(
      [] {
        rlimit limit;
        if (getrlimit(RLIMIT_NPROC, &limit) != 0) return std::string("getrlimit failed");
        // Lowering the hard limit is allowed to anyone.
        if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max > 2000) limit.rlim_max = 2000;
        limit.rlim_cur = limit.rlim_max / 2;
        if (setrlimit(RLIMIT_NPROC, &limit) != 0) return std::string("setrlimit failed");
        RaiseProcessLimit();
        rlimit now;
        getrlimit(RLIMIT_NPROC, &now);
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
          if (c.Stderr != text) return "standard error of a command not started: " + c.Stderr;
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

TEST(Executor, TooManyOpenFilesNamesTheCause) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' own checks need descriptors, which this test takes away";
#endif
  // The open-file limit leaves room for the run's own few descriptors, not
  // for the commands' pipes: no command runs, and each one says why.
  std::string report = InChild(
      [] {
        // A table with exactly four free places: the run's eventfd, its
        // /dev/null and the interrupt watch's two descriptors take them.
        int highest = 0;
        DIR* dir = ::opendir("/proc/self/fd");
        if (dir == nullptr) return std::string("no /proc/self/fd");
        while (const dirent* e = ::readdir(dir)) highest = std::max(highest, std::atoi(e->d_name));
        ::closedir(dir);
        const rlim_t room = static_cast<rlim_t>(highest + 64);
        rlimit limit{room, room};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::string("setrlimit failed");
        std::vector<int> fillers;
        for (rlim_t i = 0; i < room; ++i) {
          const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
          if (fd < 0) break;
          fillers.push_back(fd);
        }
        if (fillers.size() < 4) return std::string("could not fill the table");
        for (int i = 0; i < 4; ++i) {
          ::close(fillers.back());
          fillers.pop_back();
        }
        std::vector<ShellCommand> list(3, Bash("echo never"));
        ParallelRunOptions options;
        options.StatusFd = -1;
        const ParallelRunResult run = RunCommands(list, options);
        if (run.NumErrors != 3) return "failed commands: " + std::to_string(run.NumErrors);
        for (const ShellCommand& c : list) {
          const std::string text = c.Error->Text();
          if (text.find("too many open files") == std::string::npos) return "error: " + text;
          if (text.rfind("pipe: ", 0) != 0 && text.rfind("fork/exec ", 0) != 0) return "error: " + text;
          if (c.Stderr != text || !c.Stdout.empty()) return "outputs: " + c.Stdout + " / " + c.Stderr;
        }
        return NoChildrenLeft() ? std::string() : std::string("children left behind");
      },
      std::chrono::seconds(60));
  EXPECT_EQ(report, "");
}

TEST(Executor, ManySmallRunsDoNotHang) {
  // Under ThreadSanitizer each child is a full fork of the test process
  // (about 8 ms each): a tenth of the rounds still starts thousands.
#if defined(ORVEL_TSAN)
  constexpr int kRounds = 50;
#else
  constexpr int kRounds = 500;
#endif
  std::string report = InChild(
      [] {
        MZDBExecutor executor;
        for (int round = 0; round < kRounds; ++round) {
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

// Every command of a run, and a local command, reads end of input at once,
// even when the tool's own standard input is a pipe that holds data and
// stays open (a script feeding the tool, or the answer to a prompt): they
// must neither wait on it nor take what is meant for the tool. The standard
// input is replaced in a child process, so the test binary's stays as it is.
TEST(Executor, CommandsReadEndOfInputAndLeaveTheToolsInputAlone) {
  const std::string report = InChild(
      [] {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return std::string("pipe2 failed");
        const std::string pending = "secret\nmore\n";
        if (::write(fds[1], pending.data(), pending.size()) != static_cast<ssize_t>(pending.size()))
          return std::string("write failed");
        if (::dup2(fds[0], STDIN_FILENO) != STDIN_FILENO) return std::string("dup2 failed");
        ::close(fds[0]);
        // The write end stays open: a command that read the pipe would find
        // no end of input and wait out its read's time limit.
        const std::string text = "read -t 10 -r line; echo \"status $? [$line]\"";
        MZDBExecutor executor;
        std::vector<ShellCommand> list(4, Bash(text));
        RemoteOutput out = executor.ExecuteClusterCommand(ON_HOSTS, list);
        std::string problems;
        for (const ShellCommand& c : list) {
          if (c.Stdout != "status 1 []\n") problems += "a listed command saw: " + c.Stdout;
        }
        if (out.NumErrors != 0) problems += "a listed command failed\n";
        LocalOutput local = executor.ExecuteLocalCommand(text);
        if (local.Output != "status 1 []\n") problems += "the local command saw: " + local.Output;
        // What the tool was given is still all there for the tool.
        ::fcntl(STDIN_FILENO, F_SETFL, O_NONBLOCK);
        char buf[64];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        const std::string left = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
        if (left != pending) problems += "the tool's input was taken; left: [" + left + "]\n";
        ::close(fds[1]);
        return problems;
      },
      std::chrono::seconds(120));
  EXPECT_EQ(report, "");
}

TEST(Executor, ObserverFailureStillCollectsEveryCommand) {
  std::vector<ShellCommand> list(8, Bash("echo x"));
  RunObserver observer;
  observer.Finished = [](std::size_t) { throw std::runtime_error("observer failed"); };
  EXPECT_THROW(RunInParallel(list, observer), std::runtime_error);
  for (const ShellCommand& c : list) EXPECT_EQ(c.Stdout, "x\n");
  EXPECT_TRUE(NoChildrenLeft());
}

// The processes (zombies aside) whose environment holds ORVEL_TEST_RUN=<marker>.
std::vector<pid_t> MarkedProcesses(const std::string& marker) {
  const std::string wanted = "ORVEL_TEST_RUN=" + marker;
  std::vector<pid_t> found;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return found;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = testing::ReadFileOrEmpty("/proc/" + name + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
    std::string env = testing::ReadFileOrEmpty("/proc/" + name + "/environ");
    std::istringstream vars(env);
    for (std::string var; std::getline(vars, var, '\0');) {
      if (var == wanted) {
        found.push_back(std::stoi(name));
        break;
      }
    }
  }
  ::closedir(dir);
  return found;
}

bool Blocked(int sig) {
  sigset_t mask;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return sigismember(&mask, sig) == 1;
}

// Runs in a directory of its own; every process of the run carries a marker
// in its environment, so that whatever a failing test leaves is found and
// killed by its id.
class InterruptTest : public ::testing::Test {
 protected:
  // The run watches only signals whose action is the default one; the test
  // binary may have been started with some ignored (a background job).
  void SetUp() override {
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &byDefault, &saved_[i]);
  }
  void TearDown() override {
    for (pid_t pid : MarkedProcesses(marker_)) ::kill(pid, SIGKILL);
    for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &saved_[i], nullptr);
  }
  static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
  struct sigaction saved_[std::size(kSignals)]{};

  ShellCommand Marked(const std::string& host, const std::string& text) const {
    return NewShellCommand(ON_HOSTS, -2, host, {"env", "ORVEL_TEST_RUN=" + marker_, "bash", "-c", text});
  }
  std::string File(const std::string& name) const { return "'" + tmp_.Path() + "/" + name + "'"; }
  // Shell text that waits (bounded) until every named file exists.
  std::string AwaitFiles(std::initializer_list<const char*> names) const {
    std::string test;
    for (const char* name : names) test += (test.empty() ? "[ -e " : " && [ -e ") + File(name) + " ]";
    return "for i in $(seq 6000); do " + test + " && break; sleep 0.01; done; ";
  }

  testing::TempDir tmp_;
  std::string marker_ = std::to_string(::getpid()) + "-" + std::to_string(reinterpret_cast<std::uintptr_t>(this));
};

TEST_F(InterruptTest, SignalEndsEveryRunningGroupAndKeepsFinishedResults) {
  std::vector<ShellCommand> list = {
      Marked("done", "echo done"),
      Marked("sleeping", "touch " + File("s1") + "; sleep 600"),
      Marked("waiting", "sleep 600 & touch " + File("s2") + "; wait"),
      Marked("deaf", "trap '' TERM; touch " + File("s3") + "; sleep 600"),
      // Its leader ends at SIGTERM; the member it left behind ignores it,
      // holds no output open and is only gone once killed.
      Marked("left", "(trap '' TERM; exec sleep 600) >/dev/null 2>&1 & touch " + File("s4") + "; sleep 600"),
      Marked("talked", "echo partial; echo oops >&2; touch " + File("s5") + "; sleep 600"),
      Marked("trigger", AwaitFiles({"s0", "s1", "s2", "s3", "s4", "s5"}) + "kill -INT $PPID"),
  };
  ParallelRunOptions options;
  options.StatusFd = -1;
  options.KillGrace = std::chrono::milliseconds(1000);
  options.Observer.Finished = [&](std::size_t i) {
    if (i == 0) testing::WriteFileOrDie(tmp_.Path() + "/s0", "");
  };
  const ParallelRunResult run = RunCommands(list, options);

  EXPECT_EQ(run.InterruptSignal, SIGINT);
  EXPECT_FALSE(Blocked(SIGINT));
  EXPECT_FALSE(list[0].Error);
  EXPECT_EQ(list[0].Stdout, "done\n");
  struct Want {
    std::size_t index;
    const char* error;
    const char* out;
    const char* err;
  };
  const Want wants[] = {
      {1, "signal: terminated", "", "signal: terminated"}, {2, "signal: terminated", "", "signal: terminated"},
      {3, "signal: killed", "", "signal: killed"},         {4, "signal: terminated", "", "signal: terminated"},
      {5, "signal: terminated", "partial\n", "oops\n"},
  };
  for (const Want& want : wants) {
    SCOPED_TRACE(list[want.index].Host);
    ASSERT_TRUE(list[want.index].Error);
    EXPECT_EQ(list[want.index].Error->Text(), want.error);
    EXPECT_EQ(list[want.index].Stdout, want.out);
    EXPECT_EQ(list[want.index].Stderr, want.err);
  }
  EXPECT_EQ(run.NumErrors, 5 + (list[6].Error ? 1 : 0));
  EXPECT_THAT(MarkedProcesses(marker_), IsEmpty());
  EXPECT_TRUE(NoChildrenLeft());
}

TEST_F(InterruptTest, GroupMemberLeftBehindIsKilledOnceTheGraceIsOver) {
  // Every leader ends at SIGTERM at once; what one of them left in its group
  // ignores SIGTERM and holds no output, so only the process table shows that
  // the group is not yet empty.
  std::vector<ShellCommand> list = {
      Marked("left", "(trap '' TERM; exec sleep 600) >/dev/null 2>&1 & touch " + File("left") + "; sleep 600"),
      Marked("trigger", AwaitFiles({"left"}) + "kill -TERM $PPID; sleep 600"),
  };
  ParallelRunOptions options;
  options.StatusFd = -1;
  options.KillGrace = std::chrono::milliseconds(500);
  const ParallelRunResult run = RunCommands(list, options);
  EXPECT_EQ(run.InterruptSignal, SIGTERM);
  ASSERT_TRUE(list[0].Error);
  EXPECT_EQ(list[0].Error->Text(), "signal: terminated");
  EXPECT_THAT(MarkedProcesses(marker_), IsEmpty());
  EXPECT_TRUE(NoChildrenLeft());
}

TEST_F(InterruptTest, SecondSignalKillsWithoutWaitingOutTheGrace) {
  std::string report = InChild(
      [this] {
        std::vector<ShellCommand> list = {
            Marked("deaf", "trap '' TERM; touch " + File("deaf") + "; sleep 600"),
            // Tells when the run's SIGTERM has arrived.
            Marked("probe",
                   "trap 'touch " + File("terminated") + "; exit' TERM; touch " + File("probe") + "; sleep 600 & wait"),
            // Ignores SIGTERM itself; signals again once the first signal
            // has visibly reached the probe.
            Marked("trigger", "trap '' TERM; " + AwaitFiles({"deaf", "probe"}) + "kill -INT $PPID; " +
                                  AwaitFiles({"terminated"}) + "kill -INT $PPID; sleep 600"),
        };
        ParallelRunOptions options;
        options.StatusFd = -1;
        options.KillGrace = std::chrono::minutes(10);  // far beyond the child's time limit
        const ParallelRunResult run = RunCommands(list, options);
        if (run.InterruptSignal != SIGINT) return "interrupt signal " + std::to_string(run.InterruptSignal);
        if (!list[0].Error || list[0].Error->Text() != "signal: killed") return std::string("deaf host not killed");
        return std::string();
      },
      std::chrono::seconds(120));
  EXPECT_EQ(report, "");
  EXPECT_THAT(MarkedProcesses(marker_), IsEmpty());
}

TEST_F(InterruptTest, SignalThatTheToolIgnoresStaysIgnored) {
  // As under nohup, or for a background job of a script (SIGINT ignored):
  // such a signal must not end the run.
  std::string report = InChild(
      [this] {
        ::signal(SIGINT, SIG_IGN);
        ::signal(SIGHUP, SIG_IGN);
        std::vector<ShellCommand> list = {
            Marked("trigger", "kill -INT $PPID; kill -HUP $PPID; touch " + File("sent")),
            Marked("after", AwaitFiles({"sent"}) + "sleep 0.3; echo finished"),
        };
        ParallelRunOptions options;
        options.StatusFd = -1;
        const ParallelRunResult run = RunCommands(list, options);
        if (run.InterruptSignal != 0) return "interrupted by " + std::to_string(run.InterruptSignal);
        if (run.NumErrors != 0 || list[1].Stdout != "finished\n") return std::string("the run did not complete");
        return std::string();
      },
      std::chrono::seconds(120));
  EXPECT_EQ(report, "");
}

TEST_F(InterruptTest, SignalAfterTheLastCommandIsStillReported) {
  // Nothing is cut short, but the tool was asked to stop: the run says so,
  // and the signal does not fall on the tool once it is unblocked.
  std::vector<ShellCommand> list = {Marked("a", "echo a"), Marked("b", "echo b")};
  std::size_t seen = 0;
  ParallelRunOptions options;
  options.StatusFd = -1;
  options.Observer.Finished = [&](std::size_t) {
    if (++seen == list.size()) ::kill(::getpid(), SIGTERM);
  };
  const ParallelRunResult run = RunCommands(list, options);
  EXPECT_EQ(run.InterruptSignal, SIGTERM);
  EXPECT_EQ(run.NumErrors, 0);
  EXPECT_EQ(list[0].Stdout, "a\n");
  EXPECT_EQ(list[1].Stdout, "b\n");
  EXPECT_FALSE(Blocked(SIGTERM));
}

TEST(Executor, ChildrenStartWithNoSignalBlocked) {
  // The run blocks the interrupting signals in its own threads; a child that
  // inherited that mask would never act on them.
  std::vector<ShellCommand> list = {Bash("grep '^SigBlk:' /proc/$$/status")};
  EXPECT_EQ(RunInParallel(list), 0);
  EXPECT_EQ(list[0].Stdout, "SigBlk:\t0000000000000000\n");
}

TEST(Executor, WaitThatFailsNamesItsCauseInTheEntry) {
  // With SIGCHLD ignored the system reaps each child itself, so the wait for
  // it fails (the tool takes SIGCHLD back at start-up; here it is not). The
  // host's result is then unknown: its standard error must begin with the
  // cause, so that the entry says why instead of showing the host's output
  // as if that were the failure.
  std::string report = InChild(
      [] {
        ::signal(SIGCHLD, SIG_IGN);
        std::vector<ShellCommand> list = {Bash("echo out; echo err >&2"), Bash("echo out")};
        ParallelRunOptions options;
        options.StatusFd = -1;
        const ParallelRunResult run = RunCommands(list, options);
        std::string got;
        for (const ShellCommand& command : list) {
          got += (command.Error ? command.Error->Text() : std::string("no error")) + " | " + command.Stderr + "|";
        }
        const std::string want =
            "wait: no child processes | wait: no child processes\nerr\n|"
            "wait: no child processes | wait: no child processes|";
        if (run.NumErrors != 2 || got != want) return "got: " + got;
        return std::string();
      },
      std::chrono::seconds(60));
  EXPECT_EQ(report, "");
}

TEST(WaitingLineText, FitsTheWidth) {
  const std::vector<std::string> three{"sdw17", "sdw42", "sdw99"};
  struct Case {
    std::size_t waiting, total;
    std::vector<std::string> names;
    std::size_t width;
    const char* want;
  };
  const Case cases[] = {
      {3, 120, three, 80, "Waiting for 3 of 120 hosts: sdw17, sdw42, sdw99"},
      // 47 characters need a width of 48: the last column stays free.
      {3, 120, three, 48, "Waiting for 3 of 120 hosts: sdw17, sdw42, sdw99"},
      {3, 120, three, 47, "Waiting for 3 of 120 hosts: sdw17, sdw42, ..."},
      {3, 120, three, 38, "Waiting for 3 of 120 hosts: ..."},
      // Too narrow even for that: the count, cut after a whole word.
      {3, 120, three, 20, "Waiting for 3 of"},
      {1, 1, {"mdw"}, 80, "Waiting for 1 of 1 host: mdw"},
      {1, 2, {"evil\x1b]0;title\x07\n"}, 80, "Waiting for 1 of 2 hosts: evil?]0;title??"},
      // Every control byte, DEL included, is one "?": none reaches the
      // terminal to erase, move the cursor or start a sequence.
      {1, 1, {"a\x7f-b"}, 80, "Waiting for 1 of 1 host: a?-b"},
      {1, 1, {std::string("\0\x01\x08\t\r\x1b\x1f\x7f", 8)}, 80, "Waiting for 1 of 1 host: ????????"},
      {1, 1, {"x\x1b[2J\x1b[H\x7f\x7f"}, 80, "Waiting for 1 of 1 host: x?[2J?[H??"},
      // C1 controls too, raw (0x9b is CSI) or as UTF-8, and bytes that are
      // no UTF-8: the same rule as the entries on a terminal.
      {1, 1, {"x\x9b" "2J\xc2\x9b" "H\xc2\x85\xc3"}, 80, "Waiting for 1 of 1 host: x?2J?H??"},
      {2, 2, {"\x9b\x9b\x9b\x9b\x9b", "b"}, 37, "Waiting for 2 of 2 hosts: ?????, b"},
      // Each "?" is one column, so a name of control bytes is cut like any.
      {2, 2, {"\x7f\x7f\x7f\x7f\x7f", "b"}, 36, "Waiting for 2 of 2 hosts: ..."},
      {2, 2, {"\x7f\x7f\x7f\x7f\x7f", "b"}, 37, "Waiting for 2 of 2 hosts: ?????, b"},
      // Each byte of a non-ASCII name counts twice: "h\xc3\xa9te" takes 7.
      {2, 2, {"h\xc3\xa9te", "b"}, 38, "Waiting for 2 of 2 hosts: ..."},
      {2, 2, {"h\xc3\xa9te", "b"}, 39, "Waiting for 2 of 2 hosts: h\xc3\xa9te, b"},
  };
  for (const Case& c : cases) {
    const std::string got = WaitingLineText(c.waiting, c.total, c.names, c.width);
    EXPECT_EQ(got, c.want) << "width " << c.width;
  }
}

// Runs `list` with the status line on a real terminal: in a child whose
// controlling terminal is a pty with TERM set to `term`, read here. `watch`
// sees what the terminal received so far, each time more arrives. Returns
// all of it up to the child's "DONE" (or "FAILED" when a command failed).
std::string RunOnTerminal(const char* term, std::vector<ShellCommand> list,
                          const std::function<void(const std::string&)>& watch) {
  testing::ForkOptions terminal;
  terminal.Terminal = true;
  terminal.Columns = 100;
  terminal.Rows = 30;
  testing::ForkedChild child(
      [&] {
        ::setenv("TERM", term, 1);
        ParallelRunOptions options;
        options.StatusFd = 2;
        options.StatusDelay = std::chrono::milliseconds(100);
        options.StatusPeriod = std::chrono::milliseconds(100);
        const ParallelRunResult run = RunCommands(list, options);
        return std::string(run.NumErrors == 0 ? "DONE" : "FAILED");
      },
      terminal);
  return child
      .Wait(std::chrono::minutes(1),
            [&](const std::string& screen) {
              watch(screen);
              return screen.find("DONE") != std::string::npos || screen.find("FAILED") != std::string::npos;
            })
      .Stdout;
}

TEST_F(InterruptTest, StatusLineNamesTheHostsStillRunningAndIsErased) {
  bool named = false;
  const std::string screen = RunOnTerminal(
      "xterm", {Marked("sdw1", "true"), Marked("sdw2", AwaitFiles({"go"}) + "true"), Marked("sdw3", "true")},
      [&](const std::string& sofar) {
        if (!named && sofar.find("Waiting for 1 of 3 hosts: sdw2\x1b[K") != std::string::npos) {
          named = true;
          testing::WriteFileOrDie(tmp_.Path() + "/go", "");
        }
      });
  EXPECT_TRUE(named) << screen;
  // One line, rewritten in place, and erased before the next output.
  const std::size_t done = screen.find("DONE");
  ASSERT_NE(done, std::string::npos) << screen;
  EXPECT_EQ(screen.find('\n'), std::string::npos) << screen;
  EXPECT_EQ(screen.substr(0, 1), "\r");
  EXPECT_EQ(screen.substr(done - 4, 4), "\r\x1b[K") << screen;
}

TEST_F(InterruptTest, NoStatusLineOnATerminalThatCannotEraseIt) {
  const std::string screen = RunOnTerminal("dumb", {Marked("sdw1", "sleep 0.6")}, [](const std::string&) {});
  EXPECT_EQ(screen, "DONE");
}

}  // namespace
}  // namespace orvel::cluster
