#include "cluster/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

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

}  // namespace
}  // namespace orvel::cluster
