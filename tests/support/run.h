// Running a program, or a test body in a forked child, as a separate
// process from a test: what it wrote captured, a bounded wait (the process
// is killed by its id when it runs over), and how it ended.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvel::testing {

struct RunResult {
  std::string Stdout;
  std::string Stderr;
  int ExitStatus = -1;  // -1 when ended by a signal
  int Signal = 0;
  bool TimedOut = false;
};

struct RunOptions {
  // Variables to set (a value) or to remove (std::nullopt) in the child.
  std::map<std::string, std::optional<std::string>> Env;
  // Standard input text; without it the child reads /dev/null.
  std::optional<std::string> Stdin;
  std::chrono::milliseconds Timeout{60000};
  std::string WorkDir;
};

// Runs a program: argument vector, environment changes, standard input
// text, both outputs captured apart. Its process group is killed when it
// runs over the timeout.
RunResult Run(const std::vector<std::string>& argv, const RunOptions& options = {});

struct ForkOptions {
  // A terminal of its own (forkpty) as the child's controlling terminal
  // and standard streams, in raw mode, of this size (0 x 0, as a new
  // terminal, unless set). Without it the child keeps the test's streams.
  bool Terminal = false;
  unsigned short Columns = 0;
  unsigned short Rows = 0;
};

// A test body run in a forked child process: for settings that must not
// leak into the test process (resource limits, signal dispositions, an
// address-space limit, a controlling terminal), or a process that the test
// ends itself. The body's returned text is handed to the test (on a
// terminal, written there after whatever the child wrote) and the child
// ends with status 0; an exception ends it with status 1 and the text
// "exception: <what>". The body may also end the child itself (_exit).
// A child still there when the object goes is killed by its id and reaped.
class ForkedChild {
 public:
  explicit ForkedChild(const std::function<std::string()>& body, const ForkOptions& options = {});
  ~ForkedChild();
  ForkedChild(const ForkedChild&) = delete;
  ForkedChild& operator=(const ForkedChild&) = delete;

  pid_t Pid() const { return pid_; }

  // Reads what the child hands over (Stdout: the returned text, or on a
  // terminal all that the terminal received) until its end, until
  // `enough`, given all read so far, is true, or until `timeout` has
  // passed (TimedOut), and reaps the child, waiting for it within the same
  // bound. A child cut short by `enough` or the timeout is killed (SIGKILL)
  // first. Once only.
  RunResult Wait(std::chrono::milliseconds timeout,
                 const std::function<bool(const std::string&)>& enough = nullptr);

  // Kills the child (SIGKILL) and reaps it.
  RunResult Kill();

 private:
  pid_t pid_ = -1;
  int fd_ = -1;  // the read end of the child's report pipe, or its terminal
};

// Runs `body` in a forked child and waits for it (ForkedChild::Wait).
RunResult InFork(const std::function<std::string()>& body, std::chrono::milliseconds timeout,
                 const ForkOptions& options = {});

// The form for a body that reports what it found wrong: the empty text
// when the body returned the empty text and its child ended with status 0;
// else the body's text, or how the child ended and what it had said.
std::string InChild(const std::function<std::string()>& body,
                    std::chrono::seconds timeout = std::chrono::seconds(300));

// A directory removed (with its contents) when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

std::string ReadFileOrEmpty(const std::string& path);

// The lines of `text`, without their line feeds.
std::vector<std::string> Lines(const std::string& text);

// The processes (zombies aside) whose environment holds `entry`
// ("NAME=value"): what a test marks its own runs with, so that it can find
// and stop, by their ids, whatever they left running.
std::vector<pid_t> ProcessesWithEnv(const std::string& entry);

// The tool's log file of the day of `t` (local time) under `home`:
// <home>/mzAdminLogs/orvel_cli_YYYYMMDD.log.
std::string DayLogFile(const std::string& home, std::time_t t = std::time(nullptr));
void WriteFileOrDie(const std::string& path, const std::string& content, int mode = 0644);

}  // namespace orvel::testing
