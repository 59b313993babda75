// The built orvel on the master of a sandbox cluster while one host writes
// without end (`exec yes` over real ssh): the tool keeps a bounded prefix of
// that output, every other host's result is reported whole, the log file
// says how much was dropped, and Ctrl-C (SIGINT) ends the run with the
// report and status 130.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "operating/sanitizers.h"
#include "support/run.h"
#include "support/sandbox.h"

namespace orvel::testing {
namespace {

using Clock = std::chrono::steady_clock;

std::string Exe(pid_t pid) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// A number field of a /proc/<pid> file ("VmHWM:" of status, "wchar:" of io);
// -1 when the process or the field is gone.
long long ProcField(pid_t pid, const std::string& file, const std::string& field) {
  std::istringstream in(ReadFileOrEmpty("/proc/" + std::to_string(pid) + "/" + file));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::atoll(line.c_str() + field.size());
  }
  return -1;
}

// The built binary as /proc/<pid>/exe shows it.
std::string Binary() {
  char* resolved = ::realpath(ORVEL_BINARY, nullptr);
  std::string path = resolved != nullptr ? resolved : ORVEL_BINARY;
  std::free(resolved);
  return path;
}

template <class F>
bool Eventually(F&& done, std::chrono::milliseconds bound) {
  const Clock::time_point deadline = Clock::now() + bound;
  while (Clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

TEST(BoundedOutput, EndlessHostIsCutOthersAreWholeAndCtrlCReports) {
  ORVEL_SKIP_UNLESS_SANDBOX();
  Sandbox sb;
  const std::string toolMark = "ORVEL_BOUNDED_RUN=" + sb.Dir();
  const std::string yesMark = "ORVEL_BOUNDED_YES=" + sb.Dir();
  sb.Behave("sdw2", {0, "", "", 0, "exec env '" + yesMark + "' yes"});
  sb.Behave("sdw3", {1, "", "sdw3 trouble\nsecond line\n", 0, ""});

  std::optional<RunResult> result;
  std::thread runner([&] {
    result = sb.Run(sb.Master(), {ORVEL_BINARY, "cluster", "start"}, {{"ORVEL_BOUNDED_RUN", sb.Dir()}}, std::nullopt,
                    std::chrono::minutes(5));
  });
  pid_t tool = -1;
  // Whatever happens below, the tool ends (by its id) and the runner is
  // joined before the sandbox goes.
  struct Stop {
    pid_t& tool;
    std::thread& runner;
    ~Stop() {
      if (tool > 0 && Exe(tool) == Binary()) ::kill(tool, SIGKILL);
      if (runner.joinable()) runner.join();
    }
  } stop{tool, runner};

  const std::string binary = Binary();
  ASSERT_TRUE(Eventually(
      [&] {
        for (pid_t pid : ProcessesWithEnv(toolMark)) {
          if (Exe(pid) == binary) tool = pid;
        }
        return tool > 0;
      },
      std::chrono::minutes(1)))
      << "the tool did not start";

  long long peakKiB = 0;
  auto sample = [&] {
    const long long hwm = ProcField(tool, "status", "VmHWM:");
    if (hwm > peakKiB) peakKiB = hwm;
    return hwm;
  };
  // The other hosts are done when the only ssh of the run left is sdw2's;
  // sdw2's output is past the limit when its `yes` has written far more
  // than 64 MiB (the rest can only be in ssh's buffers, a few MiB).
  auto othersDone = [&] {
    int ssh = 0, sdw2 = 0;
    for (pid_t pid : ProcessesWithEnv(toolMark)) {
      if (pid == tool) continue;
      const std::string cmdline = ReadFileOrEmpty("/proc/" + std::to_string(pid) + "/cmdline");
      if (cmdline.rfind("ssh", 0) != 0) continue;
      ++ssh;
      if (cmdline.find("@sdw2") != std::string::npos) ++sdw2;
    }
    return ssh == 1 && sdw2 == 1;
  };
  auto pastTheLimit = [&] {
    long long written = 0;
    for (pid_t pid : ProcessesWithEnv(yesMark)) written += std::max(0LL, ProcField(pid, "io", "wchar:"));
    return written > (192LL << 20);
  };
  ASSERT_TRUE(Eventually(
      [&] {
        sample();
        return othersDone() && pastTheLimit();
      },
      std::chrono::minutes(2)))
      << "other hosts done: " << othersDone() << ", past the limit: " << pastTheLimit();

  ASSERT_EQ(::kill(tool, SIGINT), 0);
  // Until the tool is gone: its peak includes putting the kept text
  // together after the interrupt.
  ASSERT_TRUE(Eventually([&] { return sample() < 0; }, std::chrono::minutes(1))) << "the tool did not end";
  runner.join();
  ASSERT_TRUE(result.has_value());

  EXPECT_EQ(result->ExitStatus, 130);
  EXPECT_EQ(result->Stdout,
            "Starting ORVEL on 4 segment hosts...\n"
            "ERROR: ORVEL failed to start on 2 out of 4 hosts\n");
  // sdw2's entry: its standard error, or the signal that ended its run.
  EXPECT_TRUE(std::regex_match(result->Stderr, std::regex("sdw2 ==> [^\n]+\n([^\n]*\n)?sdw3 ==> sdw3 trouble\nsecond line\\.\\.\\.\n")))
      << result->Stderr;
  const std::string log = ReadFileOrEmpty(DayLogFile(sb.HomeView(sb.Master())));
  EXPECT_TRUE(std::regex_search(
      log, std::regex("\nsdw2: [1-9][0-9]* bytes of standard output dropped after the first 67108864\n")))
      << log;
  EXPECT_THAT(log, ::testing::HasSubstr("sdw3 ==> sdw3 trouble\nsecond line...\n"));
  // 64 MiB kept, one piece of it more while the text is put together, and
  // the tool's own few MiB; far from the 512 MiB that must never be reached.
#if defined(ORVEL_TSAN)
  // ThreadSanitizer's shadow memory: about four bytes more for each byte the
  // tool writes, so here about 300 MiB for the kept 64, where keeping the
  // 192 MiB written would cost the tool about a GiB.
  constexpr long long kKeptCostKiB = 5 * 64 * 1024;
  constexpr long long kToolOwnKiB = 96 * 1024;
#elif defined(ORVEL_ASAN)
  constexpr long long kKeptCostKiB = 64 * 1024;
  constexpr long long kToolOwnKiB = 96 * 1024;  // the sanitizer's shadow memory and quarantine
#else
  constexpr long long kKeptCostKiB = 64 * 1024;
  constexpr long long kToolOwnKiB = 48 * 1024;
#endif
  EXPECT_GT(peakKiB, 64 * 1024);
  EXPECT_LT(peakKiB, kKeptCostKiB + kToolOwnKiB);
  EXPECT_TRUE(Eventually([&] { return ProcessesWithEnv(toolMark).empty() && ProcessesWithEnv(yesMark).empty(); },
                         std::chrono::seconds(30)))
      << "processes of the run are left";
}

}  // namespace
}  // namespace orvel::testing
