// One child process of the executor with its output pipes: the only place
// that spawns, drains and reaps, so that every path releases the same way.
#pragma once

#include <sys/types.h>

#include <string>

#include "cluster/output_capture.h"
#include "cluster/shell_command.h"
#include "operating/error.h"
#include "operating/owning_lock.h"
#include "operating/unique_fd.h"

namespace orvel::cluster {

// The process group of one child, shared by the worker that runs the child
// and a thread that may end the run early. Every child leads a session, and
// so a process group, of its own; the group is signalled only while its
// leader is unreaped, so its id cannot have passed to an unrelated process.
// That is why the leader is attached, reaped, held and forgotten here alone,
// each under the group's lock: no signal can be on its way to the group while
// its id is released.
class ChildGroup {
 public:
  ChildGroup() = default;
  ChildGroup(const ChildGroup&) = delete;
  ChildGroup& operator=(const ChildGroup&) = delete;

  // Ends the group's run: sends `sig`, then SIGCONT (a stopped process only
  // acts on it once continued), to the group while its leader is unreaped,
  // and records `sig`, so that a child started in this group afterwards gets
  // it at once and its worker knows the run was cut short. From any thread.
  void Interrupt(int sig);
  // The last signal given to Interrupt, 0 for none.
  int Interrupted() const;
  // The group id of a leader that ended after an interrupt and is kept
  // unreaped, so that its group can still be checked and signalled safely;
  // 0 when there is none.
  pid_t HeldLeader() const;
  // Reaps the held leader, if any.
  void ReapHeldLeader();

  // The operations of the worker's ChildProcess on its leader.
  //
  // Attaches `leader`, just started; it gets the group's signal at once if
  // the group was interrupted already.
  void Attach(pid_t leader);
  // Reaps the leader at once if it has ended and the group was not
  // interrupted: returns its pid with its wait status in `*status`, 0 when it
  // is still running or the group was interrupted (nothing done), or -1 with
  // the wait's error number in `*waitErr` (the leader is then forgotten).
  pid_t ReapIfEnded(int* status, int* waitErr);
  // For a leader known to have ended (waited for without reaping): when the
  // group was interrupted, holds the leader for ReapHeldLeader and returns
  // the group's signal; otherwise reaps it into `*status` and returns 0.
  int ReapOrHold(int* status);
  // Forgets the leader after a wait for it failed: the group is no longer
  // signalled.
  void Forget();
  // SIGKILL to the group of the unreaped leader, which is then reaped.
  void KillAndReap();

 private:
  struct State {
    pid_t pid = 0;      // the leader while it is unreaped
    bool held = false;  // the leader has ended and waits for ReapHeldLeader
    int sig = 0;
  };
  mutable operating::OwningLock<State> state_;
};

class ChildProcess {
 public:
  enum class Output {
    kSeparate,  // standard output and standard error into two texts
    kCombined,  // both into one pipe, so one text in the order written
  };

  // Starts `process` (its Path with its Args, the tool's environment with
  // its ExtraEnv in place, the tool's working directory) with standard input from /dev/null and its outputs
  // into pipes that are close-on-exec from the moment they exist, so no other
  // child can inherit them. The child leads a new session without a
  // controlling terminal: nothing it starts can stop to ask on the tool's
  // terminal (ssh then fails at once where it would prompt for a password),
  // and the terminal's signals reach the tool alone. The child gets what the
  // caller gave the tool (Caller(), once recorded): its ignored signals, its
  // signal mask and its soft limits on open files and processes, with
  // SIGPIPE at its default action whatever the caller did. With `group`, the
  // child is attached to it (and gets its signal at once if the group was
  // interrupted already). Errors: "pipe: <reason>" or
  // "fork/exec <path>: <reason>" with the system's error number.
  [[nodiscard]] static Expected<ChildProcess> Start(const PreparedProcess& process, Output output,
                                                    ChildGroup* group = nullptr);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A child that Finish has not reaped is killed (SIGKILL to its group) and
  // reaped here.
  ~ChildProcess();

  pid_t Pid() const { return pid_; }

  // Reads both outputs as they come (with poll, so a child that fills one
  // pipe never blocks while the other is read) until both reach end of file,
  // standard output into `out` and standard error into `err` (with kCombined
  // everything goes to `out`), each keeping what its bounds allow and
  // dropping the rest, then waits for the child. Returns the run's error
  // (WaitStatusError), empty for exit status 0.
  //
  // The tool's own calls may fail meanwhile. A poll that fails with ENOMEM,
  // EAGAIN or EINTR is tried again, a few times and after a growing pause;
  // one that keeps failing, or fails otherwise, ends the wait: the child is
  // killed and reaped (unread, its pipes would keep it waiting) and the
  // error is "poll: <reason>". A read of a stream that fails (the capture
  // then drains it by dropping) makes the error "read: <reason>" whatever
  // the child's exit, since its output is not whole. Either way ToolFailed
  // is then true: the error is the tool's, not the command's.
  //
  // `abandonFd`, when not -1, is watched with the pipes: once it is
  // readable, whatever the pipes hold is read and they are closed without
  // waiting for end of file (a process that left the child's group may keep
  // them open for ever). With a group that was interrupted before the child
  // was reaped, the ended leader is left to the group (HeldLeader) instead of
  // being reaped here, and InterruptedBy reports the group's signal.
  [[nodiscard]] MaybeError Finish(StreamCapture& out, StreamCapture& err, int abandonFd = -1);
  // Finish keeping everything, appended to `out` and `err`.
  [[nodiscard]] MaybeError Finish(std::string& out, std::string& err, int abandonFd = -1);

  // The group's signal when the group was interrupted while this child was
  // running (its result is then that of a run cut short), else 0. Set by
  // Finish.
  int InterruptedBy() const { return interruptedBy_; }
  // Whether Finish's error is a failure of the tool's own calls (poll, read)
  // rather than the child's result.
  bool ToolFailed() const { return toolFailed_; }

 private:
  ChildProcess(pid_t pid, operating::UniqueFd out, operating::UniqueFd err, ChildGroup* group)
      : pid_(pid), out_(std::move(out)), err_(std::move(err)), group_(group) {}
  void KillAndReap();
  void Drain(StreamCapture& out, StreamCapture& err, int abandonFd, MaybeError& failure);
  [[nodiscard]] MaybeError Reap();

  pid_t pid_ = -1;
  operating::UniqueFd out_;
  operating::UniqueFd err_;
  ChildGroup* group_ = nullptr;
  int interruptedBy_ = 0;
  bool toolFailed_ = false;
};

// The error for a wait status: empty for exit status 0, "exit status N", or
// "signal: <description>" with " (core dumped)" when a core was written.
MaybeError WaitStatusError(int status);

// The system's description of a signal with a lower-case first letter
// ("killed", "segmentation fault") unless it begins with an abbreviation
// ("CPU time limit exceeded"), or "signal N" for one it does not know.
std::string SignalDescription(int sig);

}  // namespace orvel::cluster
