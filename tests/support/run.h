// Running a program as a separate process from a test: argument vector,
// environment changes, standard input text, both outputs captured apart,
// a bounded wait (the child's process group is killed when it runs over).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <ctime>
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

RunResult Run(const std::vector<std::string>& argv, const RunOptions& options = {});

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
