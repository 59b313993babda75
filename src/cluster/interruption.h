// Ending a run early: what the thread that runs a list does once a signal
// asks the tool to stop (InterruptWatch passes it on through the run's
// CompletionQueue). Every child leads a process group of its own
// (ChildGroup), which is what the interruption signals.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <span>
#include <vector>

#include "cluster/child_process.h"
#include "cluster/completion_queue.h"

namespace orvel::cluster {

class Interruption {
 public:
  using Clock = std::chrono::steady_clock;

  // `groups` are the run's, one per command; `abandonFd` (an eventfd, or -1)
  // is made readable when the run stops waiting for outputs; `grace` is how
  // long the groups have between SIGTERM and SIGKILL.
  Interruption(std::span<ChildGroup> groups, int abandonFd, std::chrono::milliseconds grace);

  // The first signal that interrupted the run, 0 while none has.
  int Signal() const { return signal_; }
  // Whether SIGKILL has gone to the groups.
  bool Killed() const { return killed_; }
  // When SIGKILL is due; time_point::max() before the first signal.
  Clock::time_point KillAt() const { return killAt_; }

  // The first signal sends SIGTERM (and SIGCONT) to every group and sets the
  // deadline for SIGKILL; a further one moves that deadline to now.
  void OnSignal(int sig);
  // Once the deadline has passed: SIGKILL to every group whose leader is
  // still unreaped, and the abandon descriptor made readable, so that the
  // workers stop waiting for outputs that a process outside its group may
  // hold. At most once.
  void KillIfDue();

  // After an interrupt, once every worker has posted its index (so every
  // leader has ended and is held): the groups that still have members
  // (started in the background, or slower to act on SIGTERM) get the rest of
  // the grace period, then SIGKILL and a bounded moment more, while further
  // signals from `queue` are acted on; then every held leader is reaped,
  // which frees the groups' ids. `held` must have room for every group
  // (reserved beforehand): this runs while workers still run, where nothing
  // may allocate or throw.
  void EndGroups(CompletionQueue& queue, std::vector<pid_t>& held);

 private:
  std::span<ChildGroup> groups_;
  int abandonFd_;
  std::chrono::milliseconds grace_;
  int signal_ = 0;
  bool killed_ = false;
  Clock::time_point killAt_ = Clock::time_point::max();
};

// Whether a process other than a zombie belongs to one of the process groups
// `groups`, from the process table; true when the table cannot be read, so
// that the caller keeps to its deadline rather than giving up early.
bool AnyGroupMemberAlive(const std::vector<pid_t>& groups);

}  // namespace orvel::cluster
