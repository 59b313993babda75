// One child process of the executor with its output pipes: the only place
// that spawns, drains and reaps, so that every path releases the same way.
#pragma once

#include <sys/types.h>

#include <string>

#include "cluster/shell_command.h"
#include "operating/error.h"
#include "operating/unique_fd.h"

namespace orvel::cluster {

class ChildProcess {
 public:
  enum class Output {
    kSeparate,  // standard output and standard error into two texts
    kCombined,  // both into one pipe, so one text in the order written
  };

  // Starts `process` (its Path with its Args, the tool's environment and
  // working directory) with standard input from /dev/null and its outputs
  // into pipes that are close-on-exec from the moment they exist, so no other
  // child can inherit them. SIGPIPE is reset to its default action and no
  // signal is blocked in the child. Errors: "pipe: <reason>" or
  // "fork/exec <path>: <reason>" with the system's error number.
  [[nodiscard]] static Expected<ChildProcess> Start(const PreparedProcess& process, Output output);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A child that Finish has not reaped is killed (SIGKILL) and reaped here.
  ~ChildProcess();

  pid_t Pid() const { return pid_; }

  // Reads both outputs as they come (with poll, so a child that fills one
  // pipe never blocks while the other is read) until both reach end of file,
  // appending standard output to `out` and standard error to `err` (with
  // kCombined everything goes to `out`), then waits for the child. Returns the
  // run's error (WaitStatusError), empty for exit status 0.
  [[nodiscard]] MaybeError Finish(std::string& out, std::string& err);

 private:
  ChildProcess(pid_t pid, operating::UniqueFd out, operating::UniqueFd err)
      : pid_(pid), out_(std::move(out)), err_(std::move(err)) {}
  void KillAndReap();

  pid_t pid_ = -1;
  operating::UniqueFd out_;
  operating::UniqueFd err_;
};

// The error for a wait status: empty for exit status 0, "exit status N", or
// "signal: <description>" with " (core dumped)" when a core was written.
MaybeError WaitStatusError(int status);

// The system's description of a signal with a lower-case first letter
// ("killed", "segmentation fault"), or "signal N" for one it does not know.
std::string SignalDescription(int sig);

}  // namespace orvel::cluster
