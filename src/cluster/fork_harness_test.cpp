// The forked-child harness the tests run their bodies in
// (tests/support/run.h): a body that went wrong in any way must show as a
// failure, and no child it starts may outlive its test.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/run.h"

namespace orvel::testing {
namespace {

// Signal 0 only asks whether the pid exists. An ended child that nobody has waited for still does,
// so ESRCH shows that it was reaped as well as ended.
bool Gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(ForkHarness, EveryWayAChildEndsIsReported) {
  struct Case {
    const char* name;
    std::function<std::string()> body;
    std::string report;  // InChild's
  } cases[] = {
      {"nothing found", [] { return std::string(); }, ""},
      {"a finding", [] { return std::string("kept 3 bytes"); }, "kept 3 bytes"},
      {"a status of its own", []() -> std::string { ::_exit(14); }, "child ended with status 14; report: "},
      {"a signal", []() -> std::string {
         ::raise(SIGTERM);
         // Reached only if SIGTERM did not end the child; the text then fails the comparison with
         // the expected report.
         return "survived";
       },
       "child ended by signal 15; report: "},
      {"an exception", []() -> std::string { throw std::runtime_error("boom"); },
       "child ended with status 1; report: exception: boom"},
      {"over its time", [] {
         std::this_thread::sleep_for(std::chrono::minutes(5));
         return std::string("woke");
       },
       "child timed out; so far: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The two-second limit holds for each case, but only the five-minute sleeper uses it up.
    EXPECT_EQ(InChild(c.body, std::chrono::seconds(2)), c.report);
  }
}

TEST(ForkHarness, ChildOverItsTimeIsKilledAndReaped) {
  ForkedChild child([] {
    std::this_thread::sleep_for(std::chrono::minutes(5));
    return std::string();
  });
  const pid_t pid = child.Pid();
  const auto start = std::chrono::steady_clock::now();
  const RunResult r = child.Wait(std::chrono::milliseconds(200));
  // Thirty seconds leaves a loaded machine ample room over the 200 ms limit, yet stays far below
  // the child's five-minute sleep, so it holds only if Wait cut the child short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_TRUE(r.TimedOut);
  EXPECT_EQ(r.Signal, SIGKILL);
  EXPECT_TRUE(Gone(pid));
}

TEST(ForkHarness, ChildLeftRunningGoesWithItsObject) {
  pid_t pid = -1;
  {
    ForkedChild child([] {
      ::pause();
      return std::string();
    });
    pid = child.Pid();
    // Shows that the pid is live first, or the check after the block would prove nothing. The
    // child pauses without end, so leaving the block is what has to end it.
    ASSERT_FALSE(Gone(pid));
  }
  EXPECT_TRUE(Gone(pid));
}

TEST(ForkHarness, TerminalIsTheChildsControllingTerminalAndEnoughEndsIt) {
  ForkOptions options;
  options.Terminal = true;
  options.Columns = 100;
  options.Rows = 30;
  ForkedChild child(
      [] {
        winsize size{};
        // tcgetpgrp fails with -1 on a terminal that is not the caller's controlling one, so
        // equality proves both control and being in the foreground group.
        const bool controlling = ::isatty(0) && ::tcgetpgrp(0) == ::getpgrp();
        const bool sized = ::ioctl(1, TIOCGWINSZ, &size) == 0 && size.ws_col == 100 && size.ws_row == 30;
        termios mode{};
        // With OPOST off, the terminal does not turn "\n" into "\r\n", which is why the expected
        // output ends in a bare newline.
        const bool raw = ::tcgetattr(1, &mode) == 0 && (mode.c_oflag & OPOST) == 0;
        const std::string line = std::string(controlling ? "controlling" : "not controlling") +
                                 (sized ? " sized" : " unsized") + (raw ? " raw\n" : " cooked\n");
        (void)!::write(1, line.data(), line.size());
        ::pause();
        return std::string("never");
      },
      options);
  // The predicate ends the wait at the first newline, while the child is still paused. Hence the
  // result shows SIGKILL with TimedOut false: the child was killed because enough had been read,
  // not because the minute ran out.
  const RunResult r = child.Wait(std::chrono::minutes(1), [](const std::string& sofar) {
    return sofar.find('\n') != std::string::npos;
  });
  EXPECT_EQ(r.Stdout, "controlling sized raw\n");
  EXPECT_FALSE(r.TimedOut);
  EXPECT_EQ(r.Signal, SIGKILL);
}

}  // namespace
}  // namespace orvel::testing
